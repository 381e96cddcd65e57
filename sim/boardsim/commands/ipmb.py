"""bmcsim ipmb DIR [request NETFN CMD [HEX] | hold | release]: the IPMB link
(libsidebus): hand a request from the other side to every program that
listens, hold or release the node manager's answers, and show who listens
and what they answered (see sim/boardsim/hw/ipmb.py)."""

import json

from ..hw import HardwareError, ipmb
from ..hw.cli import board_root, guarded
from ..hw.power import parse_hex_bytes
from ..hw.state import number


def _show_record(entry):
    what = {"handler": "handled", "obmc_NMSendResponse": "answered"}.get(entry.get("call"),
                                                                        entry.get("call"))
    return f"pid {entry.get('pid')} {what} request {entry.get('seq')}: " + json.dumps(
        {k: v for k, v in entry.items() if k not in ("call", "pid", "seq")})


@guarded
def cmd_ipmb(args):
    root = board_root(args)
    if args.action == "request":
        if args.netfn is None or args.cmd is None:
            raise HardwareError("ipmb request needs NETFN and CMD")
        data = parse_hex_bytes(args.data, "request data") if args.data else b""
        seq, pids = ipmb.request(root, number(args.netfn, 0, 0x3F, "network function"),
                                 number(args.cmd, 0, 0xFF, "command"), data,
                                 number(args.lun, 0, 3, "LUN"))
        if not pids:
            raise HardwareError(f"request {seq}: no program listens")
        print(f"request {seq} to pid {' '.join(str(p) for p in pids)}")
        if args.wait:
            for entry in ipmb.wait_handled(root, seq, pids):
                print(_show_record(entry))
        return 0
    if args.action in ("hold", "release"):
        ipmb.set_hold(root, args.action == "hold")
    elif args.action is not None:
        raise HardwareError(f"ipmb: no action {args.action!r} (request, hold or release)")
    listening = ipmb.clients(root)
    print("listening: " + (" ".join(f"pid {p}" for p in listening) if listening else "none"))
    print("node manager answers " + ("held" if ipmb.held(root) else "as its state says"))
    for entry in ipmb.read_calls(root):
        print(_show_record(entry))
    return 0


def register(subparsers):
    p = subparsers.add_parser("ipmb", help="the IPMB link: requests from the other side, "
                                           "holding the node manager's answers")
    p.add_argument("dir", help="board root")
    p.add_argument("action", nargs="?", help="request, hold or release")
    p.add_argument("netfn", nargs="?", help="request: network function (0-0x3f)")
    p.add_argument("cmd", nargs="?", help="request: command (0-0xff)")
    p.add_argument("data", nargs="?", help="request: data bytes in hex")
    p.add_argument("--lun", default="0", help="request: LUN (0-3)")
    p.add_argument("--wait", action="store_true",
                   help="request: wait until every program's handler has run, and show it")
    p.set_defaults(func=cmd_ipmb)

"""bmcsim debugcap DIR issue CAP [--expired] [--host H] [--name N] [--serial S] [--mac M],
bmcsim debugcap DIR status, bmcsim debugcap DIR result CALL CODE|none:
the board's debug capability signer and what the certificate library keeps
and did (see sim/boardsim/hw/debugcap.py).

`issue` plays the signer answering the board's last unblock request: a
certificate granting CAP to the request's board over its window (--expired:
one that ended yesterday), put on the TFTP server H (default the board's
192.0.2.10) as N (default CAP.pem), where servicegate's tftpGet fetches it.
`result` makes the library's call return CODE without doing anything."""

from ..hw import HardwareError, debugcap, tftp
from ..hw.cli import board_root, guarded

SERVICE = ("xyz.openbmc_project.DebugCap.Kqd /xyz/openbmc_project/debugcap/kqd "
           "xyz.openbmc_project.DebugCap.Kqd")


@guarded
def cmd_debugcap(args):
    root = board_root(args)
    if args.verb == "issue":
        if not args.args:
            raise HardwareError("debugcap issue CAP: the capability is missing")
        capability = args.args[0]
        name = args.name or f"{capability}.pem"
        pem, what = debugcap.issue_for_request(root, capability, expired=args.expired,
                                               serial=args.serial, mac=args.mac)
        tftp.put(root, args.host, name, pem)
        print(f"issued {name} on TFTP server {args.host}: {what}")
        print("fetch and upload it on the board:")
        print(f"  busctl call {SERVICE} tftpGet ss {name} {args.host}")
        print(f"  busctl call {SERVICE} certUploaded s {name}")
        return 0
    if args.verb == "result":
        if len(args.args) != 2:
            raise HardwareError("debugcap result CALL CODE|none: two arguments")
        call, code = args.args
        debugcap.set_result(root, call, None if code == "none" else code)
    elif args.args:
        raise HardwareError("debugcap status takes no arguments")
    for line in debugcap.show(root):
        print(line)
    return 0


def register(subparsers):
    p = subparsers.add_parser("debugcap", help="the debug capability signer, the kept "
                                               "certificates and the library's calls")
    p.add_argument("dir", help="board root")
    p.add_argument("verb", choices=["issue", "status", "result"])
    p.add_argument("args", nargs="*", help="issue: CAP; result: CALL (" +
                   ", ".join(debugcap.CALLS) + ") and CODE or none")
    p.add_argument("--expired", action="store_true", help="issue: a certificate that ended "
                                                          "yesterday")
    p.add_argument("--host", default=tftp.DEFAULT_HOST, help="issue: the TFTP server")
    p.add_argument("--name", help="issue: the file name on the server (default CAP.pem)")
    p.add_argument("--serial", help="issue: another board's serial number")
    p.add_argument("--mac", help="issue: another board's MAC address")
    p.set_defaults(func=cmd_debugcap)


def prepare_board(root):
    debugcap.ensure_signer(root)

"""bmcsim sel DIR and bmcsim events DIR: the SEL log and the Redfish event log.

bmcsim events DIR                      print the Redfish event log
bmcsim events DIR add MESSAGEID [ARG...] append one entry, as libevtrecord writes it
bmcsim events DIR rotate               redfish.N to redfish.N+1, redfish to redfish.1
bmcsim events DIR clear                remove the event log files
"""

import argparse

from ..hw import HardwareError, logs
from ..hw.cli import board_root, guarded


def prepare_board(root):
    """The log directory is there on a controller from its first boot."""
    (root / logs.REDFISH_LOG.parent).mkdir(parents=True, exist_ok=True)


@guarded
def cmd_sel(args):
    for e in logs.sel_entries(board_root(args)):
        r = e["record"]
        kind = "deassertion" if r[12] & 0x80 else "assertion"
        print(f"{e['name']} {e['path']}: {kind} of offset {r[13] & 0x0F}, sensor type "
              f"0x{r[10]:02x}, event type 0x{r[12] & 0x7F:02x}, generator "
              f"0x{r[7] | r[8] << 8:04x}, data {r[13]:02x} {r[14]:02x} {r[15]:02x} "
              f"[{r.hex()}]")
    return 0


@guarded
def cmd_events(args):
    root = board_root(args)
    if args.action is None:
        if args.words:
            raise HardwareError(f"unexpected {' '.join(args.words)!r} (add, rotate or clear)")
        for e in logs.events(root):
            print(e["line"])
    elif args.action == "add":
        if not args.words:
            raise HardwareError("events add needs a MessageId, e.g. Quor.1.0.SWC9021")
        print(logs.add_event(root, args.words[0], args.words[1:]))
    elif args.words:
        raise HardwareError(f"events {args.action} takes no arguments")
    elif args.action == "rotate":
        for old, new in logs.rotate_events(root):
            print(f"{old} -> {new}")
    else:
        for name in logs.clear_events(root):
            print(f"removed {name}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("sel", help="print the SEL log")
    p.add_argument("dir", help="board root")
    p.set_defaults(func=cmd_sel)
    p = subparsers.add_parser("events", help="print, add to, rotate or clear the Redfish event log",
                              description=__doc__.split("\n\n", 1)[1],
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dir", help="board root")
    p.add_argument("action", nargs="?", choices=["add", "rotate", "clear"])
    p.add_argument("words", nargs=argparse.REMAINDER, metavar="MESSAGEID [ARG...]")
    p.set_defaults(func=cmd_events)

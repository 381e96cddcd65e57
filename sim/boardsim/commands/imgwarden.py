"""bmcsim imgwarden DIR [pass|fail|busy|N] [--delay S]: the outcome of the
board's host firmware check (the BIOS/ME root-of-trust driver's back end)
and the runs it recorded (see sim/boardsim/hw/imgwarden.py)."""

from ..hw import imgwarden
from ..hw.cli import board_root, guarded


@guarded
def cmd_imgwarden(args):
    root = board_root(args)
    if args.outcome is not None:
        imgwarden.set_outcome(root, args.outcome, args.delay)
    for line in imgwarden.show(root):
        print(line)
    return 0


def register(subparsers):
    p = subparsers.add_parser("imgwarden", help="the outcome of the host firmware check "
                                                "(/usr/bin/imgwarden) and its runs")
    p.add_argument("dir", help="board root")
    p.add_argument("outcome", nargs="?",
                   help="pass (0), fail (1), busy (3) or an exit code N of the next runs")
    p.add_argument("--delay", default="0", help="seconds each run waits before it exits")
    p.set_defaults(func=cmd_imgwarden)

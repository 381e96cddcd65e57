"""bmcsim imgcheck DIR list|calls|fail register|deregister [N]: the board's
image validation (platform/libimgcheck): the components registered with
their updaters, the calls made, and refusals of the next calls."""

import json
import sys

from ..hw import imgcheck
from ..hw.cli import board_root, guarded


@guarded
def cmd_imgcheck(args):
    root = board_root(args)
    if args.action == "fail":
        if args.kind is None:
            print("bmcsim: imgcheck fail needs register or deregister", file=sys.stderr)
            return 2
        imgcheck.set_failure(root, args.kind, args.count)
    elif args.kind is not None:
        print(f"bmcsim: imgcheck {args.action} takes no further argument", file=sys.stderr)
        return 2
    if args.action == "calls":
        for entry in imgcheck.calls(root):
            print(json.dumps(entry))
        return 0
    for line in imgcheck.show(root):
        print(line)
    return 0


def register(subparsers):
    p = subparsers.add_parser("imgcheck", help="the image validation's component registrations "
                                               "and refusals")
    p.add_argument("dir", help="board root")
    p.add_argument("action", choices=("list", "calls", "fail"),
                   help="list the registrations, print every call, or refuse the next calls")
    p.add_argument("kind", nargs="?", choices=imgcheck.KINDS,
                   help="fail: which calls refuse (with std::logic_error)")
    p.add_argument("count", nargs="?", default="1",
                   help="fail: how many (default 1; -1 every call, 0 none)")
    p.set_defaults(func=cmd_imgcheck)

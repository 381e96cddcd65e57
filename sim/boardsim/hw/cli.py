"""What the bmcsim commands of the simulated hardware share."""

import functools
import sys
from pathlib import Path

from . import HardwareError
from .state import number


def guarded(handler):
    """Turns a HardwareError of the handler into a message and exit status 1."""
    @functools.wraps(handler)
    def run(args):
        try:
            return handler(args)
        except HardwareError as e:
            print(f"bmcsim: {e}", file=sys.stderr)
            return 1
    return run


def board_root(args):
    root = Path(args.dir)
    if not root.is_dir():
        raise HardwareError(f"{root} is not a directory (lay a board out with 'bmcsim up')")
    return root


def integer(text, low, high, what):
    return number(text, low, high, what)


def add_fail_options(parser, what):
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--fail", dest="fail", action="store_const", const=True,
                       help=f"make every access to the {what} fail")
    group.add_argument("--no-fail", dest="fail", action="store_const", const=False,
                       help=f"let the {what} answer again")

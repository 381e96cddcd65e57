"""bmcsim led DIR: the health-fault LED, as the LED manager last set it."""

from ..fakes import ledmanager
from ..hw.cli import board_root, guarded


@guarded
def cmd_led(args):
    print(f"health-fault LED: {ledmanager.describe(ledmanager.health_fault(board_root(args)))}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("led", help="print the health-fault LED (the last SetHealthFault)")
    p.add_argument("dir", help="board root")
    p.set_defaults(func=cmd_led)

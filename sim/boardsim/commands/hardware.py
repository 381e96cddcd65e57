"""bmcsim hardware DIR FILE...: applies hardware descriptions to a board; and
the start state of the simulated hardware when `bmcsim up` lays a board out
(sim/board/hardware/*.json)."""

from pathlib import Path

from ..hw import board
from ..hw.cli import board_root, guarded

HARDWARE_DIR = Path(__file__).resolve().parents[2] / "board" / "hardware"


def prepare_board(root):
    board.prepare(root, HARDWARE_DIR)


@guarded
def cmd_hardware(args):
    root = board_root(args)
    for f in args.files:
        board.apply_file(root, f)
    return 0


def register(subparsers):
    p = subparsers.add_parser("hardware", help="apply hardware description files to a board")
    p.add_argument("dir", help="board root")
    p.add_argument("files", nargs="+", metavar="FILE", help="hardware description (JSON)")
    p.set_defaults(func=cmd_hardware)

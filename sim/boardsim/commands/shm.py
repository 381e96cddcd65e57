"""bmcsim shm DIR SEGMENT OFFSET [HEXBYTES]: a shared-memory segment's bytes."""

from ..hw import HardwareError, shm
from ..hw.cli import board_root, guarded, integer


@guarded
def cmd_shm(args):
    root = board_root(args)
    segment = integer(args.segment, 0, 1 << 16, "segment")
    if args.fail is not None:
        shm.set_failing(root, segment, args.fail in ("read", "both"),
                        args.fail in ("write", "both"))
    offset = integer(args.offset, 0, 1 << 24, "offset")
    if args.hexbytes is None:
        length = integer(args.length, 1, 1 << 24, "length")
        print(shm.read(root, segment, offset, length).hex())
        return 0
    try:
        data = bytes.fromhex(args.hexbytes)
    except ValueError:
        raise HardwareError(f"{args.hexbytes!r} is not hex bytes (such as 01ff)") from None
    if not data:
        raise HardwareError("no bytes to write")
    shm.write(root, segment, offset, data)
    return 0


def register(subparsers):
    p = subparsers.add_parser("shm", help="print or write bytes of a shared-memory segment")
    p.add_argument("dir", help="board root")
    p.add_argument("segment", help="segment number (2, 3, 5, 6, 14, 16, 20, 25, 33)")
    p.add_argument("offset", help="byte offset in the segment")
    p.add_argument("hexbytes", nargs="?", help="bytes to write, in hex (such as 0028)")
    p.add_argument("--length", default="16", help="bytes to print (default 16)")
    p.add_argument("--fail", choices=("read", "write", "both", "none"),
                   help="make the programs' reads, writes or both of the segment fail "
                        "(none: answer again)")
    p.set_defaults(func=cmd_shm)

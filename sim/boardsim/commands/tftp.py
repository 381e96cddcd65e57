"""bmcsim tftp DIR HOST ls|put FILE [--name N]|get NAME [--out FILE]: the
board's TFTP servers, each a directory that the TFTP client /usr/bin/tftp
(platform/tftp) reaches; `put` makes the server when it is missing (see
sim/boardsim/hw/tftp.py). A host without files answers nobody."""

import sys
from pathlib import Path

from ..hw import HardwareError, tftp
from ..hw.cli import board_root, guarded


@guarded
def cmd_tftp(args):
    root = board_root(args)
    if args.verb == "ls":
        if args.file:
            raise HardwareError("tftp ls takes no file")
        for name, size in tftp.files(root, args.host):
            print(f"{name} {size}")
        return 0
    if not args.file:
        raise HardwareError(f"tftp {args.verb}: the file is missing")
    if args.verb == "put":
        source = Path(args.file)
        try:
            data = source.read_bytes()
        except OSError as e:
            raise HardwareError(f"cannot read {source}: {e.strerror}") from None
        name = args.name or source.name
        tftp.put(root, args.host, name, data)
        print(f"{args.host}: {name} {len(data)}")
        return 0
    data = tftp.get(root, args.host, args.file)
    if args.out:
        Path(args.out).write_bytes(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


def register(subparsers):
    p = subparsers.add_parser("tftp", help="the board's TFTP servers and their files")
    p.add_argument("dir", help="board root")
    p.add_argument("host", help="the server's host name or address")
    p.add_argument("verb", choices=["ls", "put", "get"])
    p.add_argument("file", nargs="?", help="put: the local file; get: the server's file")
    p.add_argument("--name", help="put: the name on the server (default the file's)")
    p.add_argument("--out", help="get: write to this file instead of standard output")
    p.set_defaults(func=cmd_tftp)


def prepare_board(root):
    tftp.prepare_board(root)

"""bmcsim cpld-payload DIR pri|sec OUT [--version V] [--count N] [--level L]
[--type T] [--jed F | --zip F] [--size N] [--tamper]: a signed CPLD update payload
file at OUT on the board (e.g. /media/hostfw/cpldupdate/V1/payload/
pri_x7r.jbcplus), as the updater stages it for the CPLD update service
(layout in sim/boardsim/hw/cpld_payload.py):

- pri: the primary CPLD's current image, 524288 bytes in all;
- sec: a zipped JED file: F, or the board's secondary CPLD as it is now;
  --zip F carries the archive F as it is.

--version V (default the board's revision groups plus one maintenance step),
--count N (CPLD count, default 1), --level L and --type T (default "pri"
"jbc", "sec" "zip") fill the head; --size N makes the file N bytes (cut or
zero-padded before it is signed); --tamper flips one bit of the image after
signing.

The board's /usr/bin/unzip, which the service extracts the archive with, is
the machine's (linked at every layout)."""

import os
from pathlib import Path

from ..hw import HardwareError, cpld_image, cpld_payload
from ..hw.cli import board_root, guarded, integer

UNZIP = Path("usr/bin/unzip")


def _version(text):
    if text is None:
        return None
    return integer(text, -(1 << 31), (1 << 31) - 1, "CPLD version")


@guarded
def cmd_payload(args):
    root = board_root(args)
    version = _version(args.version)
    if version is None:
        version = cpld_payload.board_version(root) + 1
    jed_text = archive = None
    if args.jed is not None or args.zip is not None:
        if args.kind != "sec":
            raise HardwareError("--jed and --zip go with a 'sec' payload")
        if args.jed is not None and args.zip is not None:
            raise HardwareError("a payload carries --jed or --zip, not both")
        try:
            if args.jed is not None:
                jed_text = Path(args.jed).read_text()
            else:
                archive = Path(args.zip).read_bytes()
        except OSError as e:
            raise HardwareError(f"{args.jed or args.zip}: {e.strerror}") from None
    size = integer(args.size, cpld_image.SIGNATURE_BYTES + 1, 1 << 26, "file size") \
        if args.size is not None else None
    data = cpld_payload.make(root, args.kind, version,
                             integer(args.count, -(1 << 31), (1 << 31) - 1, "CPLD count"),
                             args.level, args.type, jed_text, size, args.tamper, archive)
    path = cpld_payload.write(root, args.out, data)
    level, version, count, file_type = cpld_payload.parse_head(data)
    print(f"{args.out}: {len(data)} bytes, level {level!r}, version 0x{version & 0xFFFFFFFF:03x}, "
          f"count {count}, type {file_type!r}{', tampered' if args.tamper else ''}")
    print(f"on the machine: {path}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("cpld-payload", help="a signed CPLD update payload file on the "
                                                   "board")
    p.add_argument("dir", help="board root")
    p.add_argument("kind", choices=("pri", "sec"), help="primary image or zipped JED")
    p.add_argument("out", help="the file's path on the board")
    p.add_argument("--version", help="CPLD version in the head (major << 8 | minor << 4 | maint)")
    p.add_argument("--count", default="1", help="CPLD count in the head (default 1)")
    p.add_argument("--level", help="CPLD level text (default pri or sec)")
    p.add_argument("--type", help="file type text (default jbc or zip)")
    p.add_argument("--jed", help="the JED file a 'sec' payload carries (default: the secondary "
                                 "CPLD's contents)")
    p.add_argument("--zip", help="the archive a 'sec' payload carries, as it is")
    p.add_argument("--size", help="file size in bytes, signature included")
    p.add_argument("--tamper", action="store_true", help="flip one bit after signing")
    p.set_defaults(func=cmd_payload)


def prepare_board(root):
    """The machine's unzip as the board's /usr/bin/unzip."""
    link = Path(root) / UNZIP
    if link.exists() or link.is_symlink() or not Path("/usr/bin/unzip").exists():
        return
    link.parent.mkdir(parents=True, exist_ok=True)
    os.symlink("/usr/bin/unzip", link)

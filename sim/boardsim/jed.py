"""JED files (JEDEC fuse maps) for the secondary CPLD behind the SPI bridge,
as a CPLD update payload carries them in its zipped ".jedplus" file.

A made file holds the configuration (CFG) from fuse address 0, one line of
128 fuse bits ('0'/'1', the page's bytes most significant bit first) per
16-byte page, then "NOTE END CONFIG DATA", "NOTE TAG DATA" and the user
flash (UFM) section from the fuse address of its first page (page × 128;
the page counts on from the configuration's pages), 32 lines by default:
the last 32 pages of the user flash, where the CPLD's signature lies. Then
"NOTE User Electronic Signature Data" and the usercode as "UH" and eight
hexadecimal digits.

    make(cfg, ufm, ufm_page, usercode, ...)   the text (keywords below)
    from_secondary(root)                      the text of the board's
                                              secondary CPLD as it is now

From the command line (the tests' generator):

    python3 sim/boardsim/jed.py OUT [--board DIR | --device ID [--seed N]]
        [--cfg-pages N] [--ufm-pages N] [--cfg-lines N] [--ufm-lines N]
        [--ufm-page P] [--usercode HEX] [--blank-line K] [--line-length K:N]
        [--line-bits K:N] [--ufm-first] [--summary FILE]

writes the JED to OUT and, with --summary, a JSON object of what it holds:
the configuration and user flash bytes in hex ("cfg", "ufm"), "ufm_page",
"usercode", the device's "cfg_pages" and "ufm_pages" (--cfg-pages and
--ufm-pages stand for a device of another size). The odd shapes number the
data lines from 0, the configuration's first, on into the user flash's:
--blank-line K puts an empty line before data line K; --line-length K:N
makes it N characters long (its 128 bits, then '1's); --line-bits K:N
gives it only its first N bits; --ufm-first puts the user flash section
before the configuration.
"""

import argparse
import json
import random
import sys
from pathlib import Path

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    from boardsim.hw import cpld_image  # noqa: E402
else:
    from .hw import cpld_image

PAGE_BYTES = 16
FUSES_PER_PAGE = PAGE_BYTES * 8
SIGNATURE_PAGES = 32
DEFAULT_USERCODE = "0021000B"


def bits(page):
    return "".join(format(b, "08b") for b in page)


def pages(data):
    return [data[i:i + PAGE_BYTES] for i in range(0, len(data), PAGE_BYTES)]


def make(cfg, ufm, ufm_page, usercode=DEFAULT_USERCODE, blank_line=None, line_length=None,
         line_bits=None, ufm_first=False):
    """The JED text of configuration bytes `cfg` and user flash bytes `ufm`
    (whole pages each), the user flash from page `ufm_page` on (counted on
    from the configuration's first page), the usercode as hexadecimal text.
    The odd shapes take a data line number (the configuration's lines
    first, then the user flash's): blank_line K, and line_length /
    line_bits (K, N); ufm_first puts the user flash section (with its tag)
    before the configuration, the fuse addresses unchanged."""
    counter = iter(range(1 << 30))

    def data_lines(data):
        out = []
        for page in pages(data):
            k = next(counter)
            if blank_line == k:
                out.append("")
            text = bits(page)
            if line_length and line_length[0] == k:
                text = (text + "1" * line_length[1])[:line_length[1]]
            if line_bits and line_bits[0] == k:
                text = text[:line_bits[1]]
            out.append(text)
        return out

    cfg_lines = ["L000000"] + data_lines(cfg) + ["*", "NOTE END CONFIG DATA*"]
    ufm_lines = ["NOTE TAG DATA*", f"L{ufm_page * FUSES_PER_PAGE:06d}"] + data_lines(ufm) + ["*"]
    lines = ["\x02*", "QF0*", "F0*", "NOTE made by bmcsim for the secondary CPLD*"]
    lines += ufm_lines + cfg_lines if ufm_first else cfg_lines + ufm_lines
    lines += ["NOTE User Electronic Signature Data*", f"UH{usercode}*", "C0000*", "\x030000"]
    return "\n".join(lines) + "\n"


def from_secondary(root):
    """The JED of the board's secondary CPLD as it is now: its
    configuration, the last 32 pages of its user flash (the signature) and
    its usercode."""
    cfg = cpld_image.pem_path(root, "cfg").read_bytes()
    ufm = cpld_image.pem_path(root, "ufm").read_bytes()
    usercode = cpld_image.pem_path(root, "usercode").read_bytes()[:4].ljust(4, b"\0")
    cfg_pages = len(cfg) // PAGE_BYTES
    ufm_pages = len(ufm) // PAGE_BYTES
    tail = min(SIGNATURE_PAGES, ufm_pages)
    return make(cfg, ufm[(ufm_pages - tail) * PAGE_BYTES:], cfg_pages + ufm_pages - tail,
                usercode.hex().upper())


def _pair(text):
    k, _, n = text.partition(":")
    return int(k), int(n)


def main(argv=None):
    p = argparse.ArgumentParser(description="write a JED file for the secondary CPLD")
    p.add_argument("out")
    p.add_argument("--board", help="take the contents of this board's secondary CPLD")
    p.add_argument("--device", default=hex(cpld_image.DEFAULT_SECONDARY))
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--cfg-pages", type=int, help="the device's configuration pages")
    p.add_argument("--ufm-pages", type=int, help="the device's user flash pages")
    p.add_argument("--cfg-lines", type=int, help="configuration lines (default: the device's pages)")
    p.add_argument("--ufm-lines", type=int, default=SIGNATURE_PAGES)
    p.add_argument("--ufm-page", type=int, help="first user flash page (default: the last 32)")
    p.add_argument("--usercode", default=DEFAULT_USERCODE)
    p.add_argument("--blank-line", type=int)
    p.add_argument("--line-length", type=_pair)
    p.add_argument("--line-bits", type=_pair)
    p.add_argument("--ufm-first", action="store_true",
                   help="the user flash section before the configuration")
    p.add_argument("--summary")
    args = p.parse_args(argv)

    device = int(args.device, 0)
    _, cfg_pages, ufm_pages = cpld_image.DEVICES.get(device, (0, 0, 0))
    cfg_pages = cfg_pages if args.cfg_pages is None else args.cfg_pages
    ufm_pages = ufm_pages if args.ufm_pages is None else args.ufm_pages
    if args.board:
        root = Path(args.board)
        cfg = cpld_image.pem_path(root, "cfg").read_bytes()
        ufm_all = cpld_image.pem_path(root, "ufm").read_bytes()
        cfg_pages, ufm_pages = len(cfg) // PAGE_BYTES, len(ufm_all) // PAGE_BYTES
        ufm = ufm_all[(ufm_pages - args.ufm_lines) * PAGE_BYTES:]
        usercode = cpld_image.pem_path(root, "usercode").read_bytes()[:4].hex().upper()
    else:
        rng = random.Random(args.seed)
        lines = cfg_pages if args.cfg_lines is None else args.cfg_lines
        cfg = rng.randbytes(lines * PAGE_BYTES)
        ufm = rng.randbytes(args.ufm_lines * PAGE_BYTES)
        usercode = args.usercode
    if args.cfg_lines is not None and args.board:
        cfg = cfg[:args.cfg_lines * PAGE_BYTES]
    ufm_page = args.ufm_page if args.ufm_page is not None else \
        cfg_pages + ufm_pages - args.ufm_lines
    Path(args.out).write_text(make(cfg, ufm, ufm_page, usercode, args.blank_line,
                                   args.line_length, args.line_bits, args.ufm_first))
    if args.summary:
        Path(args.summary).write_text(json.dumps({
            "cfg": cfg.hex(), "ufm": ufm.hex(), "ufm_page": ufm_page, "usercode": usercode,
            "cfg_pages": cfg_pages, "ufm_pages": ufm_pages}))
    return 0


if __name__ == "__main__":
    sys.exit(main())

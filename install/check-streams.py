#!/usr/bin/python3
"""Fails when a source of the daemons includes a C++ stream header.

    check-streams.py [--except FILE]... DIR...

The first C++ stream a program constructs (std::cout, a string or file
stream; <iostream> alone sets up the standard streams at start-up) builds
the C++ locale, about half a megabyte resident in every daemon that does
(bench/README.md). The daemons write through bmc::out() and bmc::err()
(base/lineout) and read files with read(2) instead. Every C or C++ file
under each DIR is checked, except in folders named test, testing or fuzz
(what only the tests and the fuzz targets build) and the files given with
--except (a stream measured and kept, each with its reason in its row).
"""

import argparse
import re
import sys
from pathlib import Path

HEADERS = ("iostream", "sstream", "fstream")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](%s)[>"]' % "|".join(HEADERS), re.M)
SKIPPED = {"test", "testing", "fuzz"}
SUFFIXES = {".c", ".cpp", ".h", ".hpp"}


def sources(top):
    for path in sorted(top.rglob("*")):
        if path.suffix in SUFFIXES and path.is_file() and \
                not SKIPPED.intersection(path.relative_to(top).parts[:-1]):
            yield path


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--except", dest="allowed", action="append", default=[],
                        metavar="FILE", help="a file allowed to use a stream")
    parser.add_argument("dirs", nargs="+", metavar="DIR")
    args = parser.parse_args(argv)
    allowed = {Path(f).resolve() for f in args.allowed}
    found = []
    checked = 0
    for top in map(Path, args.dirs):
        if not top.is_dir():
            parser.error(f"not a directory: {top}")
        for path in sources(top):
            checked += 1
            if path.resolve() in allowed:
                continue
            text = path.read_text(errors="replace")
            for m in INCLUDE.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                found.append(f"{path}:{line}: includes <{m.group(1)}>")
    for f in found:
        print(f)
    if found:
        print("The daemons use no C++ stream: they write with bmc::out() and bmc::err() "
              "(base/lineout) and read whole files with read(2).")
        return 1
    if checked == 0:
        print("no source found under " + " ".join(args.dirs))
        return 1
    print(f"{checked} files, no C++ stream header")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

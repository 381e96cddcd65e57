#!/usr/bin/python3
"""Generates the compiled-in CPLD name table from cpld_names.txt.

The data file holds one row per line, line n + 1 being row n: "start", the
1764 CPLD pin names, "end", "start", the 130 CPLD group names, "end". The
row index of a name is the number the CPLD register library knows it by.
The file is checked before anything is written, so a damaged table fails
the build instead of shifting every number after the damage.
"""

import re
import sys

ROWS = 1898
WIDTH = 64
MARKERS = {0: "start", 1765: "end", 1766: "start", 1897: "end"}
NAME = re.compile(r"MM_[A-Za-z0-9_]+")


def fail(message):
    sys.stderr.write("cpld name table: %s\n" % message)
    sys.exit(1)


def read_rows(path):
    with open(path, encoding="ascii") as f:
        rows = f.read().split("\n")
    if rows and rows[-1] == "":
        rows.pop()
    if len(rows) != ROWS:
        fail("%d rows, expected %d" % (len(rows), ROWS))
    for index, name in enumerate(rows):
        if index in MARKERS:
            if name != MARKERS[index]:
                fail("row %d is %r, expected %r" % (index, name, MARKERS[index]))
        elif not NAME.fullmatch(name):
            fail("row %d: %r is not a CPLD name" % (index, name))
        if len(name) >= WIDTH:
            fail("row %d: %r does not fit %d bytes" % (index, name, WIDTH))
    return rows


def main():
    if len(sys.argv) != 3:
        fail("usage: gen_cpld_name_table.py cpld_names.txt output.cpp")
    rows = read_rows(sys.argv[1])
    with open(sys.argv[2], "w", encoding="ascii") as out:
        out.write("// Generated from cpld_names.txt by gen_cpld_name_table.py; do not edit.\n")
        out.write('#include "cpld_name_table.hpp"\n\n')
        out.write("extern const char cpld_name_table[pinmap::cpldNameRows][pinmap::cpldNameWidth] = {\n")
        for index, name in enumerate(rows):
            out.write('    "%s", // %d\n' % (name, index))
        out.write("};\n")


if __name__ == "__main__":
    main()

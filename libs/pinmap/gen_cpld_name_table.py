#!/usr/bin/python3
"""Generates the compiled-in CPLD name table from cpld_names.txt.

The data file holds one row per line, line n + 1 being row n: "start", the
1764 CPLD pin names, "end", "start", the 130 CPLD group names, "end". The
row index of a name is the number the CPLD register library knows it by.
The file is checked before anything is written, so a damaged table fails
the build instead of shifting every number after the damage.

    gen_cpld_name_table.py cpld_names.txt output.cpp          rows of 64 bytes
    gen_cpld_name_table.py --packed cpld_names.txt output.cpp the names packed

The rows form (`cpld_name_table`, a 64-byte slot a name) is the tools' own
copy; the packed form (`bmc::pinmap::cpldNamePool`, the names one after the
other with their ends, and `bmc::pinmap::cpldNameStarts`, where each row's name
begins) is the pin access library's, a third of the size: every process that
loads the pin map reads every row of it.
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


def write_rows(out, rows):
    out.write("extern const char cpld_name_table[bmc::pinmap::cpldNameRows]"
              "[bmc::pinmap::cpldNameWidth] = {\n")
    for index, name in enumerate(rows):
        out.write('    "%s", // %d\n' % (name, index))
    out.write("};\n")


def write_packed(out, rows):
    starts = []
    at = 0
    for name in rows:
        starts.append(at)
        at += len(name) + 1
    starts.append(at)
    if at > 0xFFFF:
        fail("%d bytes of names do not fit 16-bit starts" % at)
    out.write("namespace bmc::pinmap {\n\n")
    out.write("extern const char cpldNamePool[%d] = {\n" % (at + 1))
    for index, name in enumerate(rows):
        out.write('    "%s\\0" // %d\n' % (name, index))
    out.write("};\n\n")
    out.write("extern const uint16_t cpldNameStarts[cpldNameRows + 1] = {\n")
    for index in range(0, len(starts), 12):
        out.write("    " + ", ".join(str(v) for v in starts[index:index + 12]) + ",\n")
    out.write("};\n\n} // namespace bmc::pinmap\n")


def main():
    args = sys.argv[1:]
    packed = bool(args) and args[0] == "--packed"
    if packed:
        args = args[1:]
    if len(args) != 2:
        fail("usage: gen_cpld_name_table.py [--packed] cpld_names.txt output.cpp")
    rows = read_rows(args[0])
    with open(args[1], "w", encoding="ascii") as out:
        out.write("// Generated from cpld_names.txt by gen_cpld_name_table.py; do not edit.\n")
        out.write('#include "cpld_name_table.hpp"\n\n')
        if packed:
            write_packed(out, rows)
        else:
            write_rows(out, rows)


if __name__ == "__main__":
    main()

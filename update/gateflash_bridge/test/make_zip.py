#!/usr/bin/python3
"""A zip archive for the tests, entries as given, in this order:

    make_zip.py OUT NAME=FILE...    an entry NAME holding FILE's bytes
    make_zip.py OUT NAME@TARGET...  an entry NAME that is a symbolic link to TARGET

Names are taken as they are ("../x.jed" included)."""

import stat
import sys
import zipfile


def main(out, *entries):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for entry in entries:
            if "@" in entry:
                name, target = entry.split("@", 1)
                info = zipfile.ZipInfo(name)
                info.create_system = 3  # Unix: the mode below is read
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, target)
            else:
                name, path = entry.split("=", 1)
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = (stat.S_IFREG | 0o644) << 16
                with open(path, "rb") as f:
                    z.writestr(info, f.read())
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

"""Signed CPLD update payload files, as the outside updater stages them
under /media/hostfw/cpldupdate/<version>/payload/ for the CPLD update
service.

A payload file is a 512-byte head, the image and a 512-byte signature of
everything before it by the board's CPLD key (RSASSA-PKCS1-v1_5, SHA-256).
The head:

| offset | size | field |
|---|---|---|
| 0 | 16 | CPLD level, text, zero-padded ("pri ..." for the primary CPLD) |
| 16 | 20 | five 32-bit integers, zero |
| 36 | 4 | CPLD version, signed 32-bit little-endian: major << 8 | minor << 4 | maintenance |
| 40 | 4 | CPLD count, signed 32-bit little-endian |
| 44 | 4 | zero |
| 48 | 8 | file type, text, zero-padded ("zip": a zipped JED archive) |

- "pri": the primary CPLD's image as its stand-in presents it (id,
  configuration, feature row, the CPLD's own signature) after the head,
  zero-padded so that the file is 524288 bytes: the raw copy the boot
  loader programs from (it skips the head and takes the version, hw/boot.py).
- "sec": a zip archive of one JED file after the head (the secondary CPLD's
  contents by default, sim/boardsim/jed.py).
"""

import io
import struct
import zipfile

from . import HardwareError, cpld, cpld_image
from .state import replace_file

HEAD_BYTES = 512
SIGNATURE_BYTES = cpld_image.SIGNATURE_BYTES
RAW_SIZE = 524288
LEVEL_BYTES = 16
TYPE_BYTES = 8
VERSION_AT = 36
COUNT_AT = 40
TYPE_AT = 48

# The board's revision groups, in the pin map's numbering.
MAJOR_REV, MINOR_REV, MAINT_REV = 1767, 1768, 1769

KINDS = {"pri": ("pri", "jbc"), "sec": ("sec", "zip")}


def head(level, version, count, file_type):
    """The 512-byte head."""
    level_bytes = level.encode()
    type_bytes = file_type.encode()
    if len(level_bytes) > LEVEL_BYTES:
        raise HardwareError(f"a CPLD level has at most {LEVEL_BYTES} bytes: {level!r}")
    if len(type_bytes) > TYPE_BYTES:
        raise HardwareError(f"a file type has at most {TYPE_BYTES} bytes: {file_type!r}")
    data = bytearray(HEAD_BYTES)
    data[:len(level_bytes)] = level_bytes
    struct.pack_into("<ii", data, VERSION_AT, version, count)
    data[TYPE_AT:TYPE_AT + len(type_bytes)] = type_bytes
    return bytes(data)


def parse_head(data):
    """(level, version, count, type) of a head, texts cut at their first
    zero byte."""
    if len(data) < HEAD_BYTES:
        return None
    level = data[:LEVEL_BYTES].split(b"\0", 1)[0].decode(errors="replace")
    version, count = struct.unpack_from("<ii", data, VERSION_AT)
    file_type = data[TYPE_AT:TYPE_AT + TYPE_BYTES].split(b"\0", 1)[0].decode(errors="replace")
    return level, version, count, file_type


def version_groups(version):
    """The revision groups' values of a version."""
    return version >> 8 & 0xFFFF, version >> 4 & 0x0F, version & 0x0F


def board_version(root):
    """The board's current version from its revision groups."""
    major, minor, maint = (cpld.read_number(root, n) for n in (MAJOR_REV, MINOR_REV, MAINT_REV))
    return major << 8 | minor << 4 | maint


def set_board_version(root, version):
    for number, value in zip((MAJOR_REV, MINOR_REV, MAINT_REV), version_groups(version)):
        cpld.write_number(root, number, value)


def zipped_jed(jed_text, name="pem.jed"):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, jed_text)
    return out.getvalue()


def make(root, kind, version, count=1, level=None, file_type=None, jed_text=None, size=None,
         tamper=False, archive=None):
    """The bytes of a signed payload file of `kind` "pri" or "sec" (a
    "sec" one carries `archive` as it is, else `jed_text` zipped, else the
    secondary CPLD's JED)."""
    if kind not in KINDS:
        raise HardwareError(f"a payload is 'pri' or 'sec', not {kind!r}")
    default_level, default_type = KINDS[kind]
    top = head(level if level is not None else default_level, version, count,
               file_type if file_type is not None else default_type)
    if kind == "pri":
        body = top + cpld_image.read_image(root)
        total = RAW_SIZE if size is None else size
    else:
        if archive is None:
            if jed_text is None:
                from .. import jed
                jed_text = jed.from_secondary(root)
            archive = zipped_jed(jed_text)
        body = top + archive
        total = len(body) + SIGNATURE_BYTES if size is None else size
    if total <= SIGNATURE_BYTES:
        raise HardwareError(f"a payload of {total} bytes has no room for its "
                            f"{SIGNATURE_BYTES}-byte signature")
    body = body[:total - SIGNATURE_BYTES].ljust(total - SIGNATURE_BYTES, b"\0")
    data = bytearray(body + cpld_image.sign(root, body))
    if tamper:
        # A bit of the image, after the head: the head still reads.
        at = HEAD_BYTES + (len(body) - HEAD_BYTES) // 2 if len(body) > HEAD_BYTES else 0
        data[at] ^= 0x01
    return bytes(data)


def write(root, out, data):
    """The payload at board path `out` (directories made as needed)."""
    path = root / out.lstrip("/")
    path.parent.mkdir(parents=True, exist_ok=True)
    replace_file(path, data)
    return path

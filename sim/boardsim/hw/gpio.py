"""The simulated GPIO controller (libbmcgpiosim): chips 0-7 of 32 lines. A line is
named by its global number N (chip N / 32, line N % 32), as the pin map
numbers GPIO lines."""

import errno
import os
import struct
import time

from . import HardwareError
from .state import locked, opened, read_at, state_path, write_at

CHIPS = 8
LINES_PER_CHIP = 32
RECORD = struct.Struct("<BBBBI32s64s24x")  # level, direction, type, flags, pid, consumer, name
EVENT = struct.Struct("<qqII")
INPUT, OUTPUT = 1, 2
FALLING_EDGE, RISING_EDGE, BOTH_EDGES = 4, 5, 6
RISING, FALLING = 1, 2
ACTIVE_LOW = 4
REQUEST_TYPES = {0: "free", 1: "as-is", 2: "input", 3: "output", 4: "falling edges",
                 5: "rising edges", 6: "both edges"}


def split(line):
    if not 0 <= line < CHIPS * LINES_PER_CHIP:
        raise HardwareError(f"GPIO line {line} does not exist (0-{CHIPS * LINES_PER_CHIP - 1})")
    return divmod(line, LINES_PER_CHIP)


def _init_chip(content):
    for i in range(LINES_PER_CHIP):
        content[i * RECORD.size + 1] = INPUT


def _chip(root, chip):
    return opened(state_path(root, "gpio", f"chip{chip}"), LINES_PER_CHIP * RECORD.size,
                  _init_chip)


def _alive(pid):
    if pid == 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _text(raw):
    return raw.split(b"\0", 1)[0].decode(errors="replace")


def info(root, line):
    """What is known of the line: level, direction, holder, name."""
    chip, offset = split(line)
    with _chip(root, chip) as fd, locked(fd, exclusive=False):
        level, direction, rtype, flags, pid, consumer, name = RECORD.unpack(
            read_at(fd, offset * RECORD.size, RECORD.size))
    held = rtype != 0 and _alive(pid)
    return {
        "line": line, "chip": chip, "offset": offset, "level": level,
        "direction": "output" if direction == OUTPUT else "input",
        "request": REQUEST_TYPES.get(rtype, str(rtype)) if held else "free",
        "active_low": bool(flags & ACTIVE_LOW) if held else False,
        "holder": {"pid": pid, "consumer": _text(consumer)} if held else None,
        "name": _text(name),
    }


def _deliver(root, chip, offset, rtype, edge):
    admitted = rtype == BOTH_EDGES or (rtype == RISING_EDGE and edge == RISING) or \
        (rtype == FALLING_EDGE and edge == FALLING)
    if not admitted:
        return False
    fifo = state_path(root, "gpio", "events", f"{chip}.{offset}")
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno in (errno.ENXIO, errno.ENOENT):
            return False  # nobody waits
        raise
    try:
        ns = time.monotonic_ns()
        os.write(fd, EVENT.pack(ns // 1_000_000_000, ns % 1_000_000_000, edge, 0))
    except BlockingIOError:
        return False
    finally:
        os.close(fd)
    return True


def drive(root, line, level):
    """Sets the level on the line as a board signal would. Returns True when
    the holder of the line got an edge event."""
    chip, offset = split(line)
    new = 1 if level else 0
    with _chip(root, chip) as fd, locked(fd, exclusive=True):
        at = offset * RECORD.size
        record = bytearray(read_at(fd, at, RECORD.size))
        if record[0] == new:
            return False
        record[0] = new
        write_at(fd, at, bytes(record))
        _, _, rtype, flags, pid, _, _ = RECORD.unpack(bytes(record))
        if rtype in (FALLING_EDGE, RISING_EDGE, BOTH_EDGES) and _alive(pid):
            rising = bool(new) != bool(flags & ACTIVE_LOW)
            return _deliver(root, chip, offset, rtype, RISING if rising else FALLING)
    return False


def set_name(root, line, name):
    chip, offset = split(line)
    raw = name.encode()
    if len(raw) > 63:
        raise HardwareError(f"line name {name!r} is longer than 63 bytes")
    with _chip(root, chip) as fd, locked(fd, exclusive=True):
        write_at(fd, offset * RECORD.size + 40, raw.ljust(64, b"\0"))


def prepare(root):
    for chip in range(CHIPS):
        with _chip(root, chip):
            pass

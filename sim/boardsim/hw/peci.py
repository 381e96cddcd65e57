"""The CPUs' PECI energy counters as libpeci sees them
(DIR/run/bmcsim/peci/0x<target>, layout in platform/README.md): each counter
stands at a value set at a moment of CLOCK_MONOTONIC and runs from there at
a set wattage, 16384 units per joule, wrapping at 2^32; reads can be made to
fail or to answer with another completion code."""

import math
import os
import struct
import time

from . import HardwareError
from .state import locked, opened, state_path

RECORD = 32
SIZE = 2 * RECORD
UNITS_PER_JOULE = 16384
COUNTERS = {"package": 0, "dram": 1}  # index 3 and index 4
CC_SUCCESS = 0x40
FIRST, LAST = 0x30, 0x37
MAX_WATTS = 100000.0
_FORMAT = "<IBBxxqd8x"


def path(root, target):
    return state_path(root, "peci", f"0x{target:02x}")


def _check(target, counter):
    if not FIRST <= target <= LAST:
        raise HardwareError(f"PECI address 0x{target:02x} is not a CPU (0x{FIRST:02x}-0x{LAST:02x})")
    if counter not in COUNTERS:
        raise HardwareError(f"no counter {counter!r} (have: {', '.join(COUNTERS)})")
    return COUNTERS[counter] * RECORD


def _value(record, now):
    counter, _, _, set_time, watts = record
    watts = watts if math.isfinite(watts) and watts > 0 else 0.0
    elapsed = max(now - set_time, 0) / 1e9
    return (counter + int(math.floor(watts * UNITS_PER_JOULE * elapsed)) % (1 << 32)) % (1 << 32)


def read(root, target, counter):
    """{counter, watts, fail, cc}: what a read gives now."""
    offset = _check(target, counter)
    with opened(path(root, target), SIZE) as fd, locked(fd, exclusive=False):
        raw = _pread(fd, RECORD, offset)
    record = struct.unpack(_FORMAT, raw)
    return {"counter": _value(record, time.monotonic_ns()), "watts": record[4],
            "fail": bool(record[1]), "cc": record[2] or CC_SUCCESS}


def change(root, target, counter, value=None, watts=None, fail=None, cc=None):
    """Sets the counter's value now (`value`, else where it stands now), its
    wattage from now on, and its failure: `fail` True makes reads time out,
    `cc` is the completion code reads answer with (0x40: a good answer)."""
    offset = _check(target, counter)
    if value is not None and not 0 <= value < (1 << 32):
        raise HardwareError(f"counter {value} is outside 0-{(1 << 32) - 1}")
    if watts is not None and (not math.isfinite(watts) or not 0 <= watts <= MAX_WATTS):
        raise HardwareError(f"{watts} W is not a power of 0-{MAX_WATTS:g} W")
    if cc is not None and not 0 <= cc <= 0xFF:
        raise HardwareError(f"completion code {cc} is not a byte")
    with opened(path(root, target), SIZE) as fd, locked(fd, exclusive=True):
        record = list(struct.unpack(_FORMAT, _pread(fd, RECORD, offset)))
        now = time.monotonic_ns()
        record[0] = _value(record, now) if value is None else value
        record[3] = now
        if watts is not None:
            record[4] = float(watts)
        if fail is not None:
            record[1] = 1 if fail else 0
        if cc is not None:
            record[2] = 0 if cc == CC_SUCCESS else cc
        os.pwrite(fd, struct.pack(_FORMAT, *record), offset)


def _pread(fd, length, offset):
    raw = os.pread(fd, length, offset)
    if len(raw) != length:
        raise HardwareError("the PECI state file is short")
    return raw

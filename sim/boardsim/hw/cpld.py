"""The board CPLD (libgatectl): pins 1-1764 (a byte each, the bit is bit 0),
groups 1767-1896 (16 bits), raw registers 0-255, failure injection, and the
slot controllers on Tallywire links 1-32.

The pins' and groups' values are kept by cpld_values, which the ADC
multiplexer reads its select pins from; a write here also moves the
multiplexer, as libgatectl's writes do."""

from . import HardwareError, adc
from .cpld_values import GROUPS, PINS, SLOTS, kind, read_number, store_number  # noqa: F401
from .state import locked, opened, read_at, state_path, write_at

REGISTERS = range(0, 256)
LINKS = range(1, 33)
COMMANDS = 256
PRESENCE_COMMAND = 4
NO_CARD = 0x1E


def _init_tallywire(content):
    for link in LINKS:
        content[link * COMMANDS + PRESENCE_COMMAND] = NO_CARD


_FILES = {
    "registers": (256, None),
    "fail": (SLOTS, None),
    "fail-registers": (256, None),
    "tallywire": ((LINKS.stop) * COMMANDS, _init_tallywire),
    "tallywire-fail": (LINKS.stop, None),
    "tallywire-count": (LINKS.stop * COMMANDS * 4, None),
}


def _file(root, name):
    size, init = _FILES[name]
    return opened(state_path(root, "cpld", name), size, init)


def _get(root, name, offset, width):
    with _file(root, name) as fd, locked(fd, exclusive=False):
        return int.from_bytes(read_at(fd, offset, width), "little")


def _set(root, name, offset, width, value):
    with _file(root, name) as fd, locked(fd, exclusive=True):
        write_at(fd, offset, value.to_bytes(width, "little"))


def write_number(root, n, value):
    store_number(root, n, value)
    # A select pin of the ADC multiplexer moves the channel.
    adc.follow_select(root, n)


def _register(address):
    if address not in REGISTERS:
        raise HardwareError(f"{address} is not a CPLD register address (0-255)")


def read_register(root, address):
    _register(address)
    return _get(root, "registers", address, 1)


def write_register(root, address, value):
    """Sets the register as the CPLD does (latched bits included)."""
    _register(address)
    if not 0 <= value <= 0xFF:
        raise HardwareError(f"{value} does not fit a register (0-255)")
    _set(root, "registers", address, 1, value)


def failing(root, n, register=False):
    """Whether the pin, group or register fails: False, True (every
    access), or "reads" / "writes"."""
    if register:
        _register(n)
        return _get(root, "fail-registers", n, 1) != 0
    kind(n)
    mark = _get(root, "fail", n, 1)
    return {0: False, FAIL_READS: "reads", FAIL_WRITES: "writes"}.get(mark, True)


# Marks of the pin and group failure file besides 1 (every access fails).
FAIL_READS = 2
FAIL_WRITES = 3


def set_failing(root, n, fail, register=False):
    """fail: True (every access fails), False, or "reads" / "writes" (only
    those; pins and groups only)."""
    if register:
        if fail in ("reads", "writes"):
            raise HardwareError("a raw register fails for every access or for none")
        _register(n)
        _set(root, "fail-registers", n, 1, 1 if fail else 0)
    else:
        kind(n)
        mark = {"reads": FAIL_READS, "writes": FAIL_WRITES}.get(fail, 1 if fail else 0)
        _set(root, "fail", n, 1, mark)


def _link(link, command):
    if link not in LINKS:
        raise HardwareError(f"{link} is not a Tallywire link (1-32)")
    if not 0 <= command <= 0xFF:
        raise HardwareError(f"{command} is not a command code (0-255)")


def reply(root, link, command):
    _link(link, command)
    return _get(root, "tallywire", link * COMMANDS + command, 1)


def set_reply(root, link, command, value):
    _link(link, command)
    if not 0 <= value <= 0xFF:
        raise HardwareError(f"{value} is not a reply byte (0-255)")
    _set(root, "tallywire", link * COMMANDS + command, 1, value)


def sent(root, link, command):
    """How many times `command` was sent on `link` (failed sends included)."""
    _link(link, command)
    return _get(root, "tallywire-count", 4 * (link * COMMANDS + command), 4)


def link_failing(root, link):
    _link(link, 0)
    return _get(root, "tallywire-fail", link, 1) != 0


def set_link_failing(root, link, fail):
    _link(link, 0)
    _set(root, "tallywire-fail", link, 1, 1 if fail else 0)


def prepare(root):
    for name in _FILES:
        with _file(root, name):
            pass

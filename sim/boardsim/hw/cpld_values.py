"""The values of the board CPLD's pins (1-1764, a byte each, the bit is
bit 0) and groups (1767-1896, 16 bits), as libgatectl keeps them under
run/bmcsim/cpld/values: read by the CPLD's commands and by the ADC
multiplexer, whose select pins they are."""

from . import HardwareError
from .state import locked, opened, read_at, state_path, write_at

PINS = range(1, 1765)
GROUPS = range(1767, 1897)
SLOTS = 2048


def _values(root):
    return opened(state_path(root, "cpld", "values"), SLOTS * 2, None)


def kind(n):
    if n in PINS:
        return "pin"
    if n in GROUPS:
        return "group"
    raise HardwareError(f"{n} is neither a CPLD pin (1-1764) nor a group (1767-1896)")


def read_number(root, n):
    """The byte of pin n or the 16-bit value of group n."""
    width_mask = 0xFF if kind(n) == "pin" else 0xFFFF
    with _values(root) as fd, locked(fd, exclusive=False):
        return int.from_bytes(read_at(fd, 2 * n, 2), "little") & width_mask


def store_number(root, n, value):
    """Sets pin or group n, nothing else (cpld.write_number also moves the
    ADC multiplexer)."""
    limit = 0xFF if kind(n) == "pin" else 0xFFFF
    if not 0 <= value <= limit:
        raise HardwareError(f"{value} does not fit the {kind(n)} {n} (0-{limit})")
    with _values(root) as fd, locked(fd, exclusive=True):
        write_at(fd, 2 * n, value.to_bytes(2, "little"))

"""The IIO ADC's raw readings: plain files as the kernel has them."""

from pathlib import Path

from . import HardwareError
from .state import replace_file

DEVICE = Path("sys", "bus", "iio", "devices", "iio:device0")
CHANNELS = range(0, 16)
MAX_RAW = 65535


def path(root, channel):
    if channel not in CHANNELS:
        raise HardwareError(f"ADC channel {channel} does not exist (0-{CHANNELS.stop - 1})")
    return Path(root) / DEVICE / f"in_voltage{channel}_raw"


def read(root, channel):
    """The reading, or None when the channel's file is missing or unreadable."""
    try:
        return int(path(root, channel).read_text().strip())
    except (FileNotFoundError, ValueError):
        return None


def write(root, channel, value):
    if not 0 <= value <= MAX_RAW:
        raise HardwareError(f"ADC reading {value} is outside 0-{MAX_RAW}")
    replace_file(path(root, channel), f"{value}\n".encode())

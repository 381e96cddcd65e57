"""The IIO ADC's raw readings: plain files as the kernel has them; and the
multiplexer in front of a channel, whose three CPLD select pins pick one of
eight inputs (libgatectl replaces the channel's file inside the select pin
write, so the file always holds the selected input's reading)."""

from pathlib import Path

from . import HardwareError
from . import cpld_values as cpld
from .state import locked, replace_file, state_path

DEVICE = Path("sys", "bus", "iio", "devices", "iio:device0")
CHANNELS = range(0, 16)
MAX_RAW = 65535
MUX_POSITIONS = range(0, 8)
MUX_PINS = 3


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


def _mux_dir(root):
    return state_path(root, "adc-mux")


def mux(root):
    """(channel, [pin numbers, bit 0 first]) of the board's multiplexer, or
    None when it has none."""
    try:
        fields = (_mux_dir(root) / "config").read_text().split()
    except FileNotFoundError:
        return None
    channel, *pins = (int(f) for f in fields)
    return channel, pins


def set_up_mux(root, channel, pins, inputs):
    """Puts a multiplexer in front of `channel`, selected by the CPLD pins
    `pins` (numbers, bit 0 first), with `inputs`: eight readings, None for a
    position without one (its channel file is then missing)."""
    path(root, channel)
    if len(pins) != MUX_PINS or any(cpld.kind(p) != "pin" for p in pins):
        raise HardwareError(f"an ADC multiplexer has {MUX_PINS} CPLD select pins, not {pins}")
    if len(inputs) != len(MUX_POSITIONS):
        raise HardwareError(f"an ADC multiplexer has {len(MUX_POSITIONS)} inputs, "
                            f"not {len(inputs)}")
    d = _mux_dir(root)
    d.mkdir(parents=True, exist_ok=True)
    for position, value in enumerate(inputs):
        _store_input(root, position, value)
    replace_file(d / "config", f"{channel} {' '.join(str(p) for p in pins)}\n".encode())
    _follow(root)


def _store_input(root, position, value):
    f = _mux_dir(root) / str(position)
    if value is None:
        f.unlink(missing_ok=True)
        return
    if not 0 <= value <= MAX_RAW:
        raise HardwareError(f"ADC reading {value} is outside 0-{MAX_RAW}")
    replace_file(f, f"{value}\n".encode())


def selected(root):
    """The position the select pins choose now, or None without a
    multiplexer."""
    m = mux(root)
    if m is None:
        return None
    _, pins = m
    return sum((cpld.read_number(root, p) & 1) << bit for bit, p in enumerate(pins))


def set_input(root, channel, position, value):
    """The reading of input `position` of the multiplexer in front of
    `channel` (None: no input); the channel's file follows at once when that
    position is selected."""
    m = mux(root)
    if m is None or m[0] != channel:
        raise HardwareError(f"ADC channel {channel} has no multiplexer")
    if position not in MUX_POSITIONS:
        raise HardwareError(f"multiplexer position {position} is outside 0-7")
    _store_input(root, position, value)
    _follow(root)


def follow_select(root, pin):
    """After a write of CPLD pin `pin`: the channel follows when it is one of
    the multiplexer's select pins."""
    m = mux(root)
    if m is not None and pin in m[1]:
        _follow(root)


def _follow(root):
    """Makes the channel's file the selected input's, under the
    multiplexer's lock as libgatectl does."""
    config = _mux_dir(root) / "config"
    with open(config, "rb") as f, locked(f.fileno(), exclusive=True):
        channel, pins = mux(root)
        position = sum((cpld.read_number(root, p) & 1) << bit for bit, p in enumerate(pins))
        source = _mux_dir(root) / str(position)
        try:
            data = source.read_bytes()
        except FileNotFoundError:
            path(root, channel).unlink(missing_ok=True)
            return
        replace_file(path(root, channel), data)

"""Hardware descriptions of a board (sim/board/hardware/*.json): the state
the simulated hardware starts with. See sim/board/hardware/README.md."""

import json
from pathlib import Path

from . import HardwareError, adc, cpld, gpio, i2c, peci, shm
from .. import fru
from .state import number


def fru_image(settings):
    """An EEPROM's FRU image made by the generator: {"board": {...},
    "product": {...}, "size": 256|512, "spoil": ...}."""
    try:
        return fru.build(board=settings.get("board"), product=settings.get("product"),
                         size=settings.get("size", 256), spoil=settings.get("spoil"))
    except ValueError as e:
        raise HardwareError(f"FRU image: {e}") from None


def _items(data, key):
    return [(k, v) for k, v in data.get(key, {}).items() if not str(k).startswith("$")]


def _byte(text, what):
    return number(text, 0, 0xFF, what)


def apply(root, data, base=Path(".")):
    """Sets what the description `data` gives; files named in it are taken
    relative to `base`."""
    if not isinstance(data, dict):
        raise HardwareError("a hardware description is a JSON object")
    for n, value in _items(data, "cpld"):
        cpld.write_number(root, number(n, 0, 2047, "CPLD number"), number(value, 0, 0xFFFF,
                                                                          "CPLD value"))
    for address, value in _items(data, "cpld_registers"):
        cpld.write_register(root, number(address, 0, 255, "CPLD register"),
                            _byte(value, "register value"))
    for link, replies in _items(data, "tallywire"):
        for command, value in replies.items():
            cpld.set_reply(root, number(link, 1, 32, "Tallywire link"),
                           _byte(command, "command"), _byte(value, "reply"))
    for line, level in _items(data, "gpio"):
        gpio.drive(root, number(line, 0, 255, "GPIO line"), number(level, 0, 1, "level"))
    for line, name in _items(data, "gpio_names"):
        gpio.set_name(root, number(line, 0, 255, "GPIO line"), str(name))
    for entry in data.get("shm", []):
        shm.write(root, number(entry["segment"], 0, 1 << 16, "segment"),
                  number(entry["offset"], 0, 1 << 24, "offset"), bytes.fromhex(entry["hex"]))
    for channel, value in _items(data, "adc"):
        adc.write(root, number(channel, 0, 15, "ADC channel"),
                  number(value, 0, adc.MAX_RAW, "ADC reading"))
    if "adc_mux" in data:
        m = data["adc_mux"]
        from ..commands import pins as pinmap
        numbers = []
        for pin in m["pins"]:
            # A CPLD pin number, or a name of the board's pin map.
            if isinstance(pin, int) or (isinstance(pin, str) and pin[:1].isdigit()):
                numbers.append(number(pin, 1, 1764, "CPLD pin"))
                continue
            e = pinmap.find(root, pin)
            if e["type"] != "cpld":
                raise HardwareError(f"ADC multiplexer select pin {pin} is not a CPLD pin")
            numbers.append(e["number"])
        adc.set_up_mux(root, number(m["channel"], 0, 15, "ADC channel"), numbers,
                       [None if v is None else number(v, 0, adc.MAX_RAW, "ADC reading")
                        for v in m["inputs"]])
    for bus in data.get("i2c_buses", []):
        i2c.add_bus(root, number(bus, 0, 255, "I2C bus"))
    for entry in data.get("i2c", []):
        memory = None
        if "data_hex" in entry:
            memory = bytes.fromhex(entry["data_hex"])
        elif "data_file" in entry:
            memory = (Path(base) / entry["data_file"]).read_bytes()
        elif "fru" in entry:
            memory = fru_image(entry["fru"])
        i2c.describe(root, number(entry["bus"], 0, 255, "I2C bus"),
                     number(entry["address"], 0, 255, "I2C address"), entry["device"], memory,
                     entry.get("slot"))
    for target, counters in _items(data, "peci"):
        for name, setting in counters.items():
            if str(name).startswith("$"):
                continue
            peci.change(root, number(target, 0, 255, "PECI address"), name,
                        value=None if "counter" not in setting else
                        number(setting["counter"], 0, (1 << 32) - 1, "counter"),
                        watts=None if "watts" not in setting else float(setting["watts"]))


def apply_file(root, path):
    path = Path(path)
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise HardwareError(f"{path}: {e}") from None
    try:
        apply(root, data, base=path.parent)
    except (KeyError, TypeError, ValueError) as e:
        raise HardwareError(f"{path}: {e!r}") from None
    except HardwareError as e:
        raise HardwareError(f"{path}: {e}") from None


def prepare(root, hardware_dir):
    """Makes every state file with its start value, then applies the
    board's hardware descriptions in file-name order. The board's
    /dev/urandom is the machine's."""
    urandom = Path(root) / "dev" / "urandom"
    urandom.parent.mkdir(parents=True, exist_ok=True)
    if not urandom.is_symlink() and not urandom.exists():
        urandom.symlink_to("/dev/urandom")
    shm.prepare(root)
    cpld.prepare(root)
    gpio.prepare(root)
    for channel in range(3):
        if adc.read(root, channel) is None:
            adc.write(root, channel, 0)
    for f in sorted(Path(hardware_dir).glob("*.json")):
        apply_file(root, f)

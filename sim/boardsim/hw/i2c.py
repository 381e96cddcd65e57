"""Simulated I2C devices (libquori2c): one description per device under
run/bmcsim/i2c/<bus>/, by 8-bit address. Several devices may share an
address (behind different multiplexer channels): the first is 0xNN.json,
each other one 0xNN-<slot>.json with a slot name of its own."""

import json
import os
import re

from . import HardwareError
from .state import replace_file, state_path

TYPES = ("eeprom", "registers", "mux")


def address_name(address):
    return f"0x{address:02x}"


def check_address(address):
    if not 0 <= address <= 0xFF or address & 1:
        raise HardwareError(f"0x{address:x} is not an 8-bit I2C address (even, 0x10-0xee)")
    if not 0x08 <= address >> 1 <= 0x77:
        raise HardwareError(f"0x{address:02x} is a reserved I2C address")


def check_bus(bus):
    if not 0 <= bus <= 255:
        raise HardwareError(f"I2C bus {bus} does not exist (0-255)")


def bus_dir(root, bus):
    check_bus(bus)
    return state_path(root, "i2c", str(bus))


def add_bus(root, bus):
    bus_dir(root, bus).mkdir(parents=True, exist_ok=True)


SLOT = re.compile(r"[a-z0-9]{1,16}")


def stem(address, slot=None):
    """The file name of a device without its suffix."""
    check_address(address)
    if slot is None:
        return address_name(address)
    if not SLOT.fullmatch(slot):
        raise HardwareError(f"slot {slot!r}: 1 to 16 lower-case letters and digits")
    return f"{address_name(address)}-{slot}"


def _file(root, bus, address, suffix, slot=None):
    return bus_dir(root, bus) / (stem(address, slot) + suffix)


def _validate(description):
    if description.get("type") not in TYPES:
        raise HardwareError(f"device type must be one of {', '.join(TYPES)}")
    if description["type"] == "eeprom":
        if description.get("offset_bytes", 1) not in (1, 2):
            raise HardwareError("offset_bytes must be 1 or 2")
        if not 1 <= description.get("size", 256) <= 65536:
            raise HardwareError("size must be 1 to 65536")
    if description["type"] == "registers":
        for command, value in description.get("registers", {}).items():
            try:
                int(command, 0)
                bytes.fromhex(value)
            except (TypeError, ValueError):
                raise HardwareError(f"register {command}={value!r}: a command number and hex "
                                    "bytes are needed") from None
    if description["type"] == "mux" and not 1 <= description.get("channels", 4) <= 8:
        raise HardwareError("channels must be 1 to 8")
    flaky = description.get("flaky", 0)
    if isinstance(flaky, bool) or not isinstance(flaky, int) or not 0 <= flaky <= 0xFFFFFFFF:
        raise HardwareError("flaky is a number of transfers (0 to 4294967295)")
    if not isinstance(description.get("short_transfer", False), bool):
        raise HardwareError("short_transfer is true or false")
    behind = description.get("behind")
    if behind is not None:
        mux = int(behind["mux"], 0) if isinstance(behind["mux"], str) else behind["mux"]
        check_address(mux)
        if not 0 <= behind["channel"] <= 7:
            raise HardwareError("a multiplexer channel is 0 to 7")


def describe(root, bus, address, description, memory=None, slot=None):
    """Puts a device at the address (replacing what was there in that slot);
    `memory` is an EEPROM's content. The device's pointer or register starts
    at 0."""
    _validate(description)
    add_bus(root, bus)
    replace_file(_file(root, bus, address, ".json", slot),
                 (json.dumps(description, indent=1) + "\n").encode())
    if memory is not None:
        if len(memory) > description.get("size", 256):
            raise HardwareError(f"{len(memory)} bytes do not fit in the EEPROM's "
                                f"{description.get('size', 256)}")
        replace_file(_file(root, bus, address, ".mem", slot), bytes(memory))
    replace_file(_file(root, bus, address, ".state", slot), bytes(4))


def description(root, bus, address, slot=None):
    """The device's description, or None when nothing is there."""
    try:
        with open(_file(root, bus, address, ".json", slot)) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def set_present(root, bus, address, present, slot=None):
    d = description(root, bus, address, slot)
    if d is None:
        raise HardwareError(f"nothing is described at bus {bus} "
                            f"{stem(address, slot)}")
    d["present"] = bool(present)
    replace_file(_file(root, bus, address, ".json", slot),
                 (json.dumps(d, indent=1) + "\n").encode())


def set_flaky(root, bus, address, every, slot=None):
    """Makes every `every`th transfer the device answers fail with EIO
    (0: none)."""
    d = description(root, bus, address, slot)
    if d is None:
        raise HardwareError(f"nothing is described at bus {bus} "
                            f"{stem(address, slot)}")
    if every:
        d["flaky"] = every
    else:
        d.pop("flaky", None)
    _validate(d)
    replace_file(_file(root, bus, address, ".json", slot),
                 (json.dumps(d, indent=1) + "\n").encode())


def set_short_transfer(root, bus, address, short, slot=None):
    """Makes an I2C_RDWR call to the device take only its first message and
    end there, reporting 1 message transferred (False: whole calls)."""
    d = description(root, bus, address, slot)
    if d is None:
        raise HardwareError(f"nothing is described at bus {bus} "
                            f"{stem(address, slot)}")
    if short:
        d["short_transfer"] = True
    else:
        d.pop("short_transfer", None)
    replace_file(_file(root, bus, address, ".json", slot),
                 (json.dumps(d, indent=1) + "\n").encode())


def remove(root, bus, address, slot=None):
    for suffix in (".json", ".mem", ".state"):
        try:
            os.unlink(_file(root, bus, address, suffix, slot))
        except FileNotFoundError:
            pass


def memory(root, bus, address, slot=None):
    try:
        return _file(root, bus, address, ".mem", slot).read_bytes()
    except FileNotFoundError:
        return b""


def state(root, bus, address, slot=None):
    try:
        return int.from_bytes(_file(root, bus, address, ".state", slot).read_bytes()[:4],
                              "little")
    except FileNotFoundError:
        return 0


def transfers(root, bus, address, slot=None):
    """The transfers the device answered since it was described (the state
    file's second word), failed ones included."""
    try:
        data = _file(root, bus, address, ".state", slot).read_bytes()
    except FileNotFoundError:
        return 0
    return int.from_bytes(data[4:8], "little") if len(data) >= 8 else 0


def devices(root, bus):
    """(address, slot, description) of every device on the bus, by address
    (slot None for an address's first device)."""
    d = bus_dir(root, bus)
    out = []
    if d.is_dir():
        for f in sorted(d.glob("0x??*.json")):
            m = re.fullmatch(r"(0x[0-9a-f]{2})(?:-([a-z0-9]{1,16}))?", f.stem)
            if m:
                address, slot = int(m.group(1), 16), m.group(2)
                out.append((address, slot, description(root, bus, address, slot)))
    return sorted(out, key=lambda e: (e[0], e[1] or ""))

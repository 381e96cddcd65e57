"""bmcsim i2c DIR BUS ADDRESS [ACTION ...]: describes a simulated I2C device.

    bmcsim i2c DIR 22 0xa0 eeprom --offset-bytes 2 --size 8192 --data-file fru.bin \\
        --behind 0xe0:0
    bmcsim i2c DIR 5 0xc0 registers --reg 0x8d=1a00
    bmcsim i2c DIR 22 0xe0 mux --channels 4
    bmcsim i2c DIR 9 0x90 registers --reg 0=21 --pin SEL0=1 --pin SEL1=0
    bmcsim i2c DIR 22 0xa0 eeprom --behind 0xe4:1 --slot e4c1   (a second device at 0xa0)
    bmcsim i2c DIR 22 0xa0 absent | present | remove
    bmcsim i2c DIR 12 0xc6 --flaky 5    (every 5th transfer fails with EIO; 0: none)
    bmcsim i2c DIR 22 0xa0            (prints the device)
    bmcsim i2c DIR 22 all             (prints every device on the bus)
"""

import argparse
import json
from pathlib import Path

from ..hw import HardwareError, i2c
from ..hw.cli import board_root, guarded, integer


def _pair(text, what):
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise HardwareError(f"{what} {text!r}: NAME=VALUE is needed")
    return key, value


def _description(args):
    d = {"type": args.action}
    if args.action == "eeprom":
        d["offset_bytes"] = args.offset_bytes
        d["size"] = integer(args.size, 1, 65536, "size")
        d["writable"] = args.writable
    elif args.action == "registers":
        d["registers"] = {}
        for text in args.reg or ():
            command, value = _pair(text, "register")
            d["registers"][f"0x{integer(command, 0, 255, 'command'):02x}"] = value.lower()
    elif args.action == "mux":
        d["channels"] = integer(args.channels, 1, 8, "channels")
    if args.flaky is not None and _flaky(args):
        d["flaky"] = _flaky(args)
    if args.behind:
        mux, sep, channel = args.behind.partition(":")
        if not sep:
            raise HardwareError("--behind takes MUX:CHANNEL, such as 0xe0:1")
        d["behind"] = {"mux": f"0x{integer(mux, 0, 255, 'mux address'):02x}",
                       "channel": integer(channel, 0, 7, "channel")}
    if args.pin:
        d["pins"] = {}
        for text in args.pin:
            name, level = _pair(text, "pin")
            d["pins"][name] = integer(level, 0, 255, "pin level")
    return d


def _flaky(args):
    return integer(args.flaky, 0, 0xFFFFFFFF, "flaky")


def _memory(args):
    if args.data is not None and args.data_file is not None:
        raise HardwareError("give --data or --data-file, not both")
    if args.data is not None:
        try:
            return bytes.fromhex(args.data)
        except ValueError:
            raise HardwareError(f"{args.data!r} is not hex bytes") from None
    if args.data_file is not None:
        try:
            return Path(args.data_file).read_bytes()
        except OSError as e:
            raise HardwareError(f"{args.data_file}: {e.strerror}") from None
    return None


def _print_device(root, bus, address, slot=None):
    d = i2c.description(root, bus, address, slot)
    name = i2c.stem(address, slot)
    if d is None:
        print(f"bus {bus} {name}: nothing (does not answer)")
        return
    extra = f", {len(i2c.memory(root, bus, address, slot))} bytes of memory" \
        if d.get("type") == "eeprom" else ""
    print(f"bus {bus} {name}: {json.dumps(d, sort_keys=True)}, "
          f"state 0x{i2c.state(root, bus, address, slot):x}{extra}, "
          f"{i2c.transfers(root, bus, address, slot)} transfers")


def _existing_bus(root, bus):
    """Refuses a bus the board does not have (describing a device makes one)."""
    if not i2c.bus_dir(root, bus).is_dir():
        known = sorted(int(d.name) for d in i2c.bus_dir(root, 0).parent.glob("*")
                       if d.is_dir() and d.name.isdigit())
        raise HardwareError(f"I2C bus {bus} does not exist on this board (its buses: "
                            f"{', '.join(map(str, known)) or 'none'})")


@guarded
def cmd_i2c(args):
    root = board_root(args)
    bus = integer(args.bus, 0, 255, "I2C bus")
    if args.action not in i2c.TYPES:
        _existing_bus(root, bus)
    if args.address == "all":
        for address, slot, _ in i2c.devices(root, bus):
            _print_device(root, bus, address, slot)
        return 0
    address = integer(args.address, 0, 255, "I2C address")
    i2c.check_address(address)
    slot = args.slot
    if args.action in i2c.TYPES:
        i2c.describe(root, bus, address, _description(args), _memory(args), slot)
    elif args.action in ("absent", "present"):
        i2c.set_present(root, bus, address, args.action == "present", slot)
    elif args.action == "remove":
        i2c.remove(root, bus, address, slot)
    if args.flaky is not None and args.action not in i2c.TYPES and args.action != "remove":
        i2c.set_flaky(root, bus, address, _flaky(args), slot)
    _print_device(root, bus, address, slot)
    return 0


def register(subparsers):
    p = subparsers.add_parser("i2c", help="describe or print a simulated I2C device",
                              description=__doc__,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dir", help="board root")
    p.add_argument("bus", help="I2C bus number")
    p.add_argument("address", help="8-bit device address (0x50 is 0xa0), or 'all'")
    p.add_argument("action", nargs="?",
                   choices=list(i2c.TYPES) + ["absent", "present", "remove"],
                   help="a device type to put there, or what to do with the device")
    p.add_argument("--offset-bytes", type=int, choices=(1, 2), default=1,
                   help="eeprom: 1- or 2-byte offsets (default 1)")
    p.add_argument("--size", default="256", help="eeprom: size in bytes (default 256)")
    p.add_argument("--writable", action="store_true", help="eeprom: writes are kept")
    p.add_argument("--data", help="eeprom: content in hex")
    p.add_argument("--data-file", help="eeprom: content from a file")
    p.add_argument("--reg", action="append", metavar="CMD=HEX",
                   help="registers: the reply to a command (may be repeated)")
    p.add_argument("--channels", default="4", help="mux: number of channels (default 4)")
    p.add_argument("--behind", metavar="MUX:CHANNEL",
                   help="answer only on that channel of the multiplexer at MUX")
    p.add_argument("--pin", action="append", metavar="NAME=LEVEL",
                   help="answer only while the pin reads LEVEL (may be repeated)")
    p.add_argument("--flaky", metavar="N",
                   help="every Nth transfer the device answers fails with EIO (0: none)")
    p.add_argument("--slot", metavar="NAME",
                   help="another device at the same address (behind another multiplexer "
                        "channel): its own name, lower-case letters and digits")
    p.set_defaults(func=cmd_i2c)

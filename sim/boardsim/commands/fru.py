"""bmcsim fru DIR BUS ADDRESS --mux M --channel C: puts a FRU EEPROM with an
image of the FRU generator (sim/boardsim/fru.py) behind a multiplexer
channel, the multiplexer too when the bus has none at M.

    bmcsim fru DIR 26 0xa0 --mux 0xe4 --channel 2 --name RISER-2
    bmcsim fru DIR 22 0xa2 --mux 0xe0 --channel 3 --size 256 --spoil header-checksum
    bmcsim fru DIR 22 0xa2 --mux 0xe0 --channel 3 --blank --writable
    bmcsim fru DIR 22 0xa0 --mux 0xe0 --channel 1 --remove

A device already at the address behind the same channel is replaced; one
behind another channel stays, and the new one takes a slot of its own
(platform/README.md). The device's image is printed as the generator
reads it back.
"""

import argparse

from .. import fru
from ..hw import HardwareError, i2c
from ..hw.cli import board_root, guarded, integer


def _behind(d):
    behind = (d or {}).get("behind") or {}
    mux = behind.get("mux")
    if isinstance(mux, str):
        mux = int(mux, 0)
    return mux, behind.get("channel")


def _slot_for(root, bus, address, mux, channel):
    """The slot of the device at the address behind that channel, else a
    free one (None: the address's first)."""
    taken = [(slot, d) for a, slot, d in i2c.devices(root, bus) if a == address]
    for slot, d in taken:
        if _behind(d) == (mux, channel):
            return slot, True
    if not taken:
        return None, False
    return f"{mux:02x}c{channel}", False


@guarded
def cmd_fru(args):
    root = board_root(args)
    bus = integer(args.bus, 0, 255, "I2C bus")
    address = integer(args.address, 0, 255, "I2C address")
    mux = integer(args.mux, 0, 255, "mux address")
    channel = integer(args.channel, 0, 7, "channel")
    i2c.check_address(address)
    i2c.check_address(mux)
    slot, present = _slot_for(root, bus, address, mux, channel)
    if args.remove:
        if not present:
            raise HardwareError(f"no device at bus {bus} {i2c.address_name(address)} behind "
                                f"{i2c.address_name(mux)}:{channel}")
        i2c.remove(root, bus, address, slot)
        print(f"bus {bus} {i2c.stem(address, slot)}: removed")
        return 0
    size = integer(args.size, 1, 65536, "size")
    if args.blank:
        image = bytes(size)
    else:
        try:
            image = fru.build(board={"BOARD_MANUFACTURER": "SIM",
                                     "BOARD_PRODUCT_NAME": args.name,
                                     "BOARD_SERIAL_NUMBER": args.serial},
                              product={"PRODUCT_MANUFACTURER": "SIM",
                                       "PRODUCT_PRODUCT_NAME": args.name,
                                       "PRODUCT_SERIAL_NUMBER": args.serial},
                              size=size, spoil=args.spoil)
        except ValueError as e:
            raise HardwareError(str(e)) from None
    offset_bytes = args.offset_bytes or (1 if size <= 256 else 2)
    if i2c.description(root, bus, mux) is None:
        i2c.describe(root, bus, mux, {"type": "mux", "channels": 4})
    i2c.describe(root, bus, address,
                 {"type": "eeprom", "offset_bytes": offset_bytes, "size": size,
                  "writable": args.writable,
                  "behind": {"mux": i2c.address_name(mux), "channel": channel}},
                 image, slot)
    print(f"bus {bus} {i2c.stem(address, slot)}: {size}-byte EEPROM, {offset_bytes}-byte "
          f"offsets, behind {i2c.address_name(mux)}:{channel}: {fru.describe(image)}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("fru", help="put a FRU EEPROM behind a multiplexer channel",
                              description=__doc__,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dir", help="board root")
    p.add_argument("bus", help="I2C bus number")
    p.add_argument("address", help="8-bit EEPROM address (0x50 is 0xa0)")
    p.add_argument("--mux", required=True, help="8-bit multiplexer address, such as 0xe0")
    p.add_argument("--channel", required=True, help="multiplexer channel 0-3")
    p.add_argument("--size", default="256", help="256 or 512 bytes (default 256)")
    p.add_argument("--offset-bytes", type=int, choices=(1, 2),
                   help="1 or 2 (default: 1 for 256 bytes, 2 for more)")
    p.add_argument("--name", default="SIM-MISC", help="board and product name")
    p.add_argument("--serial", default="SIMM000001", help="board and product serial number")
    p.add_argument("--spoil", choices=fru.SPOILS, help="break one part of the image")
    p.add_argument("--blank", action="store_true", help="all zero bytes, no image")
    p.add_argument("--writable", action="store_true", help="writes are kept")
    p.add_argument("--remove", action="store_true", help="take the device away")
    p.set_defaults(func=cmd_fru)

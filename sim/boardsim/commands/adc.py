"""bmcsim adc DIR CHANNEL [VALUE]: a raw reading of the IIO ADC."""

from ..hw import adc
from ..hw.cli import board_root, guarded, integer


@guarded
def cmd_adc(args):
    root = board_root(args)
    channel = integer(args.channel, 0, 15, "ADC channel")
    if args.value is not None:
        adc.write(root, channel, integer(args.value, 0, adc.MAX_RAW, "ADC reading"))
    value = adc.read(root, channel)
    print(f"in_voltage{channel}_raw: {value if value is not None else '(none)'}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("adc", help="print or set a raw ADC reading")
    p.add_argument("dir", help="board root")
    p.add_argument("channel", help="channel 0-15 (0 CMOS battery, 1 right control panel, "
                                   "2 fan type)")
    p.add_argument("value", nargs="?", help="raw reading to set (0-65535)")
    p.set_defaults(func=cmd_adc)

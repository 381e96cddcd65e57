"""bmcsim adc DIR CHANNEL [VALUE] [--position N]: a raw reading of the IIO
ADC, or of one input of the multiplexer in front of a channel."""

from ..hw import adc
from ..hw.cli import board_root, guarded, integer


@guarded
def cmd_adc(args):
    root = board_root(args)
    channel = integer(args.channel, 0, 15, "ADC channel")
    if args.position is not None:
        position = integer(args.position, 0, 7, "multiplexer position")
        if args.none:
            adc.set_input(root, channel, position, None)
        elif args.value is not None:
            adc.set_input(root, channel, position,
                          integer(args.value, 0, adc.MAX_RAW, "ADC reading"))
    elif args.value is not None:
        adc.write(root, channel, integer(args.value, 0, adc.MAX_RAW, "ADC reading"))
    value = adc.read(root, channel)
    line = f"in_voltage{channel}_raw: {value if value is not None else '(none)'}"
    selected = adc.selected(root)
    if selected is not None and adc.mux(root)[0] == channel:
        line += f" (multiplexer position {selected})"
    print(line)
    return 0


def register(subparsers):
    p = subparsers.add_parser("adc", help="print or set a raw ADC reading")
    p.add_argument("dir", help="board root")
    p.add_argument("channel", help="channel 0-15 (0 CMOS battery, 1 right control panel, "
                                   "2 fan type)")
    p.add_argument("value", nargs="?", help="raw reading to set (0-65535)")
    p.add_argument("--position", help="the multiplexer input 0-7 the reading is for (channel 2: "
                                      "the fan position); the channel follows when it is the "
                                      "selected one")
    p.add_argument("--none", action="store_true",
                   help="with --position: that input has no reading (the file goes)")
    p.set_defaults(func=cmd_adc)

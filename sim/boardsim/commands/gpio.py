"""bmcsim gpio DIR LINE [VALUE]: a simulated GPIO line; a change raises the
edge event of the line's holder."""

from ..hw import gpio
from ..hw.cli import board_root, guarded, integer


def _describe(i):
    name = f" {i['name']}" if i["name"] else ""
    text = (f"line {i['line']} (chip {i['chip']} line {i['offset']}){name}: level {i['level']}, "
            f"{i['direction']}")
    if i["holder"]:
        low = ", active low" if i["active_low"] else ""
        text += (f", held by pid {i['holder']['pid']} ({i['holder']['consumer']}) for "
                 f"{i['request']}{low}")
    return text


@guarded
def cmd_gpio(args):
    root = board_root(args)
    line = integer(args.line, 0, 255, "GPIO line")
    if args.name is not None:
        gpio.set_name(root, line, args.name)
    if args.value is not None:
        delivered = gpio.drive(root, line, integer(args.value, 0, 1, "level"))
        print(_describe(gpio.info(root, line)) + (" (edge event delivered)" if delivered else ""))
        return 0
    print(_describe(gpio.info(root, line)))
    return 0


def register(subparsers):
    p = subparsers.add_parser("gpio", help="print or drive a GPIO line")
    p.add_argument("dir", help="board root")
    p.add_argument("line", help="global GPIO number 0-255 (chip = LINE / 32)")
    p.add_argument("value", nargs="?", help="level to drive, 0 or 1")
    p.add_argument("--name", help="name the line (as the board's line names do)")
    p.set_defaults(func=cmd_gpio)

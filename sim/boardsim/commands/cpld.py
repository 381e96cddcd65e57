"""bmcsim cpld DIR NUMBER [VALUE] and bmcsim tallywire DIR LINK COMMAND [VALUE]:
the CPLD's pins, groups and registers, and the slot controllers behind it."""

from ..hw import HardwareError, cpld
from ..hw.cli import add_fail_options, board_root, guarded, integer


def _show(root, n, register):
    if register:
        value, what, width = cpld.read_register(root, n), "register", 2
    else:
        what = cpld.kind(n)
        value, width = cpld.read_number(root, n), 2 if what == "pin" else 4
    failing = cpld.failing(root, n, register)
    fails = {False: "", True: " (failing)"}.get(failing, f" (failing {failing})")
    print(f"{what} {n}: 0x{value:0{width}x} ({value}){fails}")


@guarded
def cmd_cpld(args):
    root = board_root(args)
    if args.register:
        n = integer(args.number, 0, 255, "register address")
    else:
        n = integer(args.number, 0, 2047, "CPLD number")
        cpld.kind(n)
    if args.value is not None:
        if args.register:
            cpld.write_register(root, n, integer(args.value, 0, 0xFF, "value"))
        else:
            cpld.write_number(root, n, integer(args.value, 0, 0xFFFF, "value"))
    if args.fail is not None:
        cpld.set_failing(root, n, args.fail, args.register)
    if args.fail_only is not None:
        if args.fail is not None:
            raise HardwareError("--fail-only goes without --fail and --no-fail")
        cpld.set_failing(root, n, args.fail_only, args.register)
    _show(root, n, args.register)
    return 0


@guarded
def cmd_tallywire(args):
    root = board_root(args)
    link = integer(args.link, 1, 32, "link")
    command = integer(args.command, 0, 255, "command")
    if args.count:
        if args.value is not None or args.fail is not None:
            raise HardwareError("--count only prints: give no value and no --fail")
        print(cpld.sent(root, link, command))
        return 0
    if args.value is not None:
        cpld.set_reply(root, link, command, integer(args.value, 0, 0xFF, "reply"))
    if args.fail is not None:
        cpld.set_link_failing(root, link, args.fail)
    fails = " (failing)" if cpld.link_failing(root, link) else ""
    print(f"link {link} command {command}: reply 0x{cpld.reply(root, link, command):02x}{fails}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("cpld", help="print or set a CPLD pin, group or register")
    p.add_argument("dir", help="board root")
    p.add_argument("number", help="pin 1-1764 or group 1767-1896 (a register 0-255 with "
                                  "--register)")
    p.add_argument("value", nargs="?", help="value to set: a byte for a pin or register, "
                                            "16 bits for a group")
    p.add_argument("--register", action="store_true",
                   help="NUMBER is a raw register address (the interrupt status registers)")
    add_fail_options(p, "pin, group or register")
    p.add_argument("--fail-only", choices=("reads", "writes"),
                   help="make only the reads (or the writes) of the pin or group fail")
    p.set_defaults(func=cmd_cpld)

    p = subparsers.add_parser("tallywire", help="print or set a slot controller's reply")
    p.add_argument("dir", help="board root")
    p.add_argument("link", help="Tallywire link 1-32")
    p.add_argument("command", help="command code (4 presence, 2 power policy, 10 set power policy 1)")
    p.add_argument("value", nargs="?", help="reply byte to set")
    p.add_argument("--count", action="store_true",
                   help="print only how many times COMMAND was sent on LINK")
    add_fail_options(p, "link")
    p.set_defaults(func=cmd_tallywire)

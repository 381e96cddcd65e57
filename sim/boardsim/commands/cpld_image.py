"""bmcsim cpld-image DIR primary show|make [--device ID]|tamper|stall KIND POS,
bmcsim cpld-image DIR secondary show|make [--device ID]|tamper|busy N|never-ready [on|off]
    |fail-row ROW [N] [--after K]|corrupt-page P|none [--ufm]:
the signed contents that the simulated primary CPLD, and the secondary CPLD
behind its SPI bridge, present to the controller, made and signed with the
board's key."""

from ..hw import cpld_image
from ..hw.cli import board_root, guarded, integer
from ..hw import HardwareError


def _kind(text):
    if text in cpld_image.KINDS:
        return cpld_image.KINDS[text]
    kind = integer(text, 1, 7, "read kind")
    return kind


@guarded
def cmd_primary(args):
    root = board_root(args)
    if args.verb == "make":
        cpld_image.make(root, integer(args.device, 0, 0xFFFFFFFF, "device id"))
    elif args.verb == "tamper":
        cpld_image.tamper(root)
    elif args.verb == "stall":
        if args.kind == "none":
            if args.position is not None:
                raise HardwareError("'stall none' takes no position")
            cpld_image.stall(root, None, 0)
        else:
            if args.position is None:
                raise HardwareError("stall KIND POS: the byte position is missing")
            cpld_image.stall(root, _kind(args.kind),
                             integer(args.position, 0, 0xFFFFFFFF, "byte position"))
    for line in cpld_image.show(root):
        print(line)
    return 0


@guarded
def cmd_secondary(args):
    root = board_root(args)
    if args.verb == "make":
        cpld_image.make_secondary(root, integer(args.device, 0, 0xFFFFFFFF, "device id"))
    elif args.verb == "tamper":
        cpld_image.tamper_secondary(root)
    elif args.verb == "busy":
        cpld_image.set_busy(root, integer(args.polls, 0, 0xFFFFFFFF, "busy polls"))
    elif args.verb == "never-ready":
        cpld_image.set_never_ready(root, args.state == "on")
    elif args.verb == "fail-row":
        cpld_image.set_fail_row(root, integer(args.row, 0, len(cpld_image.COMMAND_ROWS) - 1,
                                              "command row"),
                                integer(args.count, 0, 0xFFFFFFFF, "transactions"),
                                integer(args.after, 0, 0xFFFFFFFF, "transactions let through"))
    elif args.verb == "corrupt-page":
        if args.page == "none":
            cpld_image.set_corrupt_page(root, None)
        else:
            cpld_image.set_corrupt_page(root, integer(args.page, 0, 0xFFFFFFFF, "page"),
                                        "ufm" if args.ufm else "cfg")
    for line in cpld_image.show_secondary(root):
        print(line)
    return 0


def register(subparsers):
    p = subparsers.add_parser("cpld-image", help="show, make, tamper with or stall the signed "
                                                 "contents of the simulated CPLD")
    p.add_argument("dir", help="board root")
    cplds = p.add_subparsers(dest="cpld", metavar="CPLD")
    cplds.required = True
    primary = cplds.add_parser("primary", help="the primary CPLD (signature registers, pins "
                                               "995 and 996)")
    verbs = primary.add_subparsers(dest="verb", metavar="VERB")
    verbs.required = True
    verbs.add_parser("show", help="the device, the signature check, the handshake")
    make = verbs.add_parser("make", help="a new image for the device, signed by the board key")
    make.add_argument("--device", default=hex(cpld_image.DEFAULT_DEVICE),
                      help="device id (default 0x612BB043, a 2100-class device)")
    verbs.add_parser("tamper", help="flip one bit of the configuration, keep the signature")
    stall = verbs.add_parser("stall", help="from byte POS on, a read of KIND presents no "
                                           "further byte (the controller times out)")
    stall.add_argument("kind", help="id, config, feature, signature (or 1-7), or none")
    stall.add_argument("position", nargs="?", help="byte position in the read")
    primary.set_defaults(func=cmd_primary)

    secondary = cplds.add_parser("secondary", help="the secondary CPLD behind the SPI bridge "
                                                   "(CPLD_SPI2SPIX_* pins 1721-1762)")
    verbs = secondary.add_subparsers(dest="verb", metavar="VERB")
    verbs.required = True
    verbs.add_parser("show", help="the device, the signature check, the bridge")
    make = verbs.add_parser("make", help="a programmed device, signed by the board key")
    make.add_argument("--device", default=hex(cpld_image.DEFAULT_SECONDARY),
                      help="device id (default 0xE12BB043, a 2100-class device)")
    verbs.add_parser("tamper", help="flip one bit of the configuration, keep the signature")
    busy = verbs.add_parser("busy", help="after each start the bridge reads busy for N polls")
    busy.add_argument("polls", help="status reads (0: never busy)")
    never = verbs.add_parser("never-ready", help="the device's status word reports busy for "
                                                 "ever (off: no longer)")
    never.add_argument("state", nargs="?", choices=("on", "off"), default="on")
    fail = verbs.add_parser("fail-row", help="the bridge refuses the start of the next N "
                                             "transactions of command row ROW (0-16)")
    fail.add_argument("row", help="command table row, e.g. 7 program page, 3 erase")
    fail.add_argument("count", nargs="?", default="1", help="transactions refused (default 1; "
                                                            "0 ends it)")
    fail.add_argument("--after", default="0", help="let K of them through first")
    corrupt = verbs.add_parser("corrupt-page", help="a program of page P is stored with a bit "
                                                    "flipped (none: no longer)")
    corrupt.add_argument("page", help="page number in its section, or none")
    corrupt.add_argument("--ufm", action="store_true", help="a page of the user flash (default "
                                                            "the configuration)")
    secondary.set_defaults(func=cmd_secondary)


def prepare_board(root):
    """The board's CPLD key, and signed 2100-class contents in the primary
    and the secondary CPLD."""
    cpld_image.ensure_key(root)
    cpld_image.make(root)
    cpld_image.make_secondary(root)

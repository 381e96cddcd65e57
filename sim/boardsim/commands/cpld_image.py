"""bmcsim cpld-image DIR primary show|make [--device ID]|tamper|stall KIND POS:
the signed contents that the simulated primary CPLD presents to the
controller, made and signed with the board's key."""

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


def prepare_board(root):
    """The board's CPLD key, and a signed 2100-class image in the primary CPLD."""
    cpld_image.ensure_key(root)
    cpld_image.make(root)

"""bmcsim boot DIR [reset ac|corst|other|N|none | fuse yes|no|none | uboot NAME|none],
bmcsim emmc DIR, bmcsim recovery-image DIR [show|make|tamper|remove|size N]:
what the controller's boot leaves for the CPLD authentication (the reset
cause, the boot loader's fuse and status entries), the raw eMMC device's
recovery copy, and the primary CPLD's signed recovery image (see
sim/boardsim/hw/boot.py)."""

from ..hw import HardwareError, boot
from ..hw.cli import board_root, guarded, integer


@guarded
def cmd_boot(args):
    root = board_root(args)
    if args.what is not None:
        if args.value is None:
            raise HardwareError(f"boot {args.what}: the value is missing")
        value = None if args.value == "none" else args.value
        if args.what == "reset":
            if value is not None and value not in boot.RESETS:
                value = integer(value, 0, 0xFFFFFFFF, "boot status")
            boot.set_reset(root, value)
        elif args.what == "fuse":
            boot.set_fuse(root, value)
        else:
            boot.set_uboot(root, value)
    for line in boot.show(root):
        print(line)
    return 0


@guarded
def cmd_emmc(args):
    for line in boot.show_emmc(board_root(args)):
        print(line)
    return 0


@guarded
def cmd_recovery_image(args):
    root = board_root(args)
    if args.verb == "make":
        boot.make_recovery(root)
    elif args.verb == "tamper":
        boot.tamper_recovery(root)
    elif args.verb == "remove":
        boot.remove_recovery(root)
    elif args.verb == "size":
        if args.size is None:
            raise HardwareError("recovery-image size N: the size is missing")
        boot.make_recovery(root, integer(args.size, boot.SIGNATURE_BYTES + 1, 1 << 26,
                                         "file size"))
    for line in boot.show_recovery(root):
        print(line)
    return 0


def register(subparsers):
    p = subparsers.add_parser("boot", help="the reset cause and the boot loader's fuse and "
                                           "CPLD status entries")
    p.add_argument("dir", help="board root")
    p.add_argument("what", nargs="?", choices=("reset", "fuse", "uboot"))
    p.add_argument("value", nargs="?",
                   help="reset: ac, corst, other or the boot status number; fuse: its text "
                        "(yes, no); uboot: a state name; none removes the entry")
    p.set_defaults(func=cmd_boot)
    p = subparsers.add_parser("emmc", help="the primary CPLD's copy on the raw eMMC device")
    p.add_argument("dir", help="board root")
    p.set_defaults(func=cmd_emmc)
    p = subparsers.add_parser("recovery-image", help="the primary CPLD's signed recovery image")
    p.add_argument("dir", help="board root")
    p.add_argument("verb", nargs="?", default="show",
                   choices=("show", "make", "tamper", "remove", "size"))
    p.add_argument("size", nargs="?", help="size: the file's size in bytes")
    p.set_defaults(func=cmd_recovery_image)


def prepare_board(root):
    """An AC power-on, the boot loader's plain boot, the eMMC device and the
    recovery image of the primary CPLD (after its image is made)."""
    boot.prepare(root)

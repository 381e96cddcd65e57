"""bmcsim nicmask DIR [MASK] [--wait] and bmcsim psucount DIR [COUNT]: the
front NIC slots' presence mask and the power daemon's supply count, set
through what the real daemons read.

nicbayd computes BitMask from its slot table and each slot controller's
presence reply: `nicmask` puts a card (presence code 1) on the Tallywire
link of every slot whose bit is set and takes it from every other slot of
the table; nicbayd publishes the new mask at its next check of the slots.
`psucount` writes PSUCount of wattkeeper's powerd object, as a client of
the controller does (root only)."""

import json
import time

import dbus

from ..board import Board
from ..hw import HardwareError, cpld
from ..hw.cli import board_root, guarded, integer

SLOT_TABLE = "usr/share/nicbayd/configurations/slconfig.json"
PRESENCE = 4
CARD = 0x02      # presence code 1
NO_CARD = 0x1E   # presence code 15
NICBAY = ("xyz.openbmc_project.nicbay", "/xyz/openbmc_project/nicbay",
          "xyz.openbmc_project.nicbay.Value")
POWERD = ("xyz.openbmc_project.powerd", "/xyz/openbmc_project/powerd",
          "xyz.openbmc_project.powerd")


def slot_links(root):
    """The Tallywire links of the installed slot table that stand for a bit
    of BitMask (slot link numbers 1-16), in order."""
    path = root / SLOT_TABLE
    try:
        table = json.loads(path.read_text())
    except (OSError, ValueError) as e:
        raise HardwareError(f"cannot read nicbayd's slot table {path}: {e}") from None
    links = set()
    for platform in table if isinstance(table, list) else []:
        for entry in platform.get("slconfig", []) if isinstance(platform, dict) else []:
            link = entry.get("slIndex") if isinstance(entry, dict) else None
            if isinstance(link, int) and not isinstance(link, bool) and 1 <= link <= 16:
                links.add(link)
    return sorted(links)


def set_mask(root, mask):
    links = slot_links(root)
    unknown = [bit + 1 for bit in range(16) if mask >> bit & 1 and bit + 1 not in links]
    if unknown:
        raise HardwareError(f"mask 0x{mask:04x}: no slot of nicbayd's table is on link "
                            f"{', '.join(map(str, unknown))} (slots on links "
                            f"{', '.join(map(str, links))})")
    for link in links:
        cpld.set_reply(root, link, PRESENCE, CARD if mask >> (link - 1) & 1 else NO_CARD)


def served_mask(board):
    try:
        with board.client() as c:
            return int(c.get(*NICBAY, "BitMask"))
    except dbus.DBusException:
        return None


@guarded
def cmd_nicmask(args):
    root = board_root(args)
    if args.mask is not None:
        mask = integer(args.mask, 0, 0xFFFF, "mask")
        set_mask(root, mask)
        fitted = [str(link) for link in slot_links(root) if mask >> (link - 1) & 1]
        print(f"cards on links {', '.join(fitted) or 'none'}")
        if args.wait:
            board = Board(args.dir)
            # nicbayd checks its slots every 30 s (at the board's time scale).
            print(f"waiting for nicbayd to publish BitMask 0x{mask:04x} (at its next check of "
                  f"the slots, every {30 * float(board.time_scale):g} s)", flush=True)
            deadline = time.monotonic() + 120
            while served_mask(board) != mask:
                if time.monotonic() > deadline:
                    print(f"bmcsim: nicbayd did not publish BitMask 0x{mask:04x} in 120 s")
                    return 1
                time.sleep(0.1)
    shown = served_mask(Board(args.dir))
    print("BitMask " + (f"0x{shown:04x}" if shown is not None else "not served"))
    return 0


@guarded
def cmd_psucount(args):
    board_root(args)
    count = None if args.count is None else integer(args.count, 0, (1 << 64) - 1, "PSU count")
    try:
        # The board's bus, also of a board the tests laid out.
        with Board(args.dir).client() as c:
            if count is not None:
                c.set(*POWERD, "PSUCount", dbus.UInt64(count))
            print(f"PSUCount {int(c.get(*POWERD, 'PSUCount'))}")
    except dbus.DBusException as e:
        print(f"bmcsim: PSUCount of wattkeeper: {e.get_dbus_message()}")
        return 1
    return 0


def register(subparsers):
    p = subparsers.add_parser("nicmask", help="the front NIC slots' cards as BitMask (nicbayd)")
    p.add_argument("dir", help="board root")
    p.add_argument("mask", nargs="?", help="the mask: bit N - 1 puts a card on link N")
    p.add_argument("--wait", action="store_true", help="return once nicbayd publishes it")
    p.set_defaults(func=cmd_nicmask)

    p = subparsers.add_parser("psucount", help="PSUCount of the power daemon (wattkeeper)")
    p.add_argument("dir", help="board root")
    p.add_argument("count", nargs="?", help="the count to write")
    p.set_defaults(func=cmd_psucount)

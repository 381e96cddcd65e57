"""bmcsim backplane DIR BAY [location N] [slotsize N] [--remove]: changes one
bay record of the backplane service fake (made when it is missing), or
removes it, and prints the bays. Each call emits PropertiesChanged, so
`bmcsim backplane DIR 1` alone announces bay 1 again.

    bmcsim backplane DIR 1 location 16 slotsize 8
    bmcsim backplane DIR 3 --remove
"""

import argparse
import json

import dbus

from ..board import Board
from ..fakes import backplane
from ..hw import HardwareError
from ..hw.cli import guarded, integer


def _changes(words):
    if len(words) % 2:
        raise HardwareError("give NAME VALUE pairs: location N, slotsize N")
    out = {}
    for name, value in zip(words[::2], words[1::2]):
        key = {"location": "location", "slotsize": "slotSize"}.get(name.lower())
        if key is None:
            raise HardwareError(f"{name!r}: a bay has a location and a slotsize")
        out[key] = integer(value, 0, 0xFFFF, name)
    return out


def bay_lines(client):
    lines = [f"bayCnt {int(client.get(backplane.BUS_NAME, backplane.PATH, backplane.API, 'bayCnt'))}"]
    for index in range(16):
        try:
            props = client.get_all(backplane.BUS_NAME, backplane.bay_path(index),
                                   backplane.BAY_API)
        except dbus.DBusException:
            continue
        text = "  ".join(f"{k} {int(v)}" for k, v in sorted(props.items()))
        lines.append(f"bay{index}: {text or '(no properties)'}")
    return lines


@guarded
def cmd_backplane(args):
    bay = integer(args.bay, 0, 255, "bay")
    values = None if args.remove else _changes(args.changes)
    if args.remove and args.changes:
        raise HardwareError("--remove takes no changes")
    with Board(args.dir).ensure_up().client() as c:
        try:
            c.control(backplane.BUS_NAME, "SetBay", "us", (bay, json.dumps(values)))
        except dbus.DBusException as e:
            raise HardwareError(e.get_dbus_message()) from None
        for line in bay_lines(c):
            print(line)
    return 0


def register(subparsers):
    p = subparsers.add_parser("backplane", help="change or remove a bay of the backplane service",
                              description=__doc__,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dir", help="board root")
    p.add_argument("bay", help="bay number (bay0, bay1, ...)")
    p.add_argument("changes", nargs="*", help="location N, slotsize N")
    p.add_argument("--remove", action="store_true", help="remove the bay's object")
    p.set_defaults(func=cmd_backplane)

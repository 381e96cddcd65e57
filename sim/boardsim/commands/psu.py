"""bmcsim psu DIR 1|2 [component ID] [--version V]: writes a power supply's
component id and firmware version into its item on the PSU inventory
publisher (supplycatalog), as the component that reads the supplies does,
and prints the item and the supply's registrations with the image
validation.

    bmcsim psu DIR 2 component ABC --version 1.4
    bmcsim psu DIR 2 component ""          # the supply is gone
"""

import dbus

from ..board import Board
from ..hw import HardwareError, imgcheck
from ..hw.cli import guarded

SERVICE = "xyz.openbmc_project.PSU.Inventory"
PATH = "/xyz/openbmc_project/inventory/system/psu"
INTERFACE = "xyz.openbmc_project.Inventory.Item.PowerSupply"


def item_path(number):
    return f"{PATH}{number}"


def write(client, number, component=None, version=None):
    """Sets ComponentID, then Version, of supply `number` as root."""
    for prop, value in (("ComponentID", component), ("Version", version)):
        if value is not None:
            client.set(SERVICE, item_path(number), INTERFACE, prop, dbus.String(value))


def show(client, root, number):
    path = item_path(number)
    props = client.get_all(SERVICE, path, INTERFACE)
    lines = [f"{path}: Present {bool(props['Present'])}, ComponentID {str(props['ComponentID'])!r}, "
             f"Version {str(props['Version'])!r}"]
    for e in imgcheck.registrations(root):
        if e.get("inventoryPath") == path:
            lines.append(f"  registered {e.get('componentId')!r} with {e.get('updater')}, "
                         f"version {e.get('version')!r}")
    return lines


@guarded
def cmd_psu(args):
    if args.action not in (None, "component"):
        raise HardwareError(f"{args.action!r}: give component ID")
    if args.action == "component" and args.value is None:
        raise HardwareError("component needs an ID (\"\" for none)")
    board = Board(args.dir).ensure_up()
    with board.client() as c:
        try:
            write(c, args.number, args.value if args.action else None, args.version)
            lines = show(c, board.root, args.number)
        except dbus.DBusException as e:
            raise HardwareError(e.get_dbus_message()) from None
    for line in lines:
        print(line)
    return 0


def register(subparsers):
    p = subparsers.add_parser("psu", help="write a power supply's component id and version "
                                          "into its inventory item")
    p.add_argument("dir", help="board root")
    p.add_argument("number", type=int, choices=(1, 2), help="the supply")
    p.add_argument("action", nargs="?", choices=("component",), help="component ID")
    p.add_argument("value", nargs="?", help="the component id (\"\" for none)")
    p.add_argument("--version", help="the supply's firmware version, written after the id")
    p.set_defaults(func=cmd_psu)

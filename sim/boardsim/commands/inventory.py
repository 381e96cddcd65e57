"""bmcsim inventory DIR ...: drive the configuration manager.

    bmcsim inventory DIR list                       objects and interfaces
    bmcsim inventory DIR announce [PATH [IFACE]]    PropertiesChanged again
    bmcsim inventory DIR set PATH IFACE PROP JSON   change a property
    bmcsim inventory DIR add FILE.json [--quiet]    add objects (board file format)
    bmcsim inventory DIR remove PATH                remove an object
"""

import json

from .. import dbusvalues, inventory
from ..board import Board
from ..fakes import entitymanager


def _client(args):
    return Board(args.dir).ensure_up().client()


def cmd_list(args):
    with _client(args) as c:
        objects = c.managed_objects(entitymanager.BUS_NAME)
        for path in sorted(objects):
            print(path)
            for iface in sorted(objects[path]):
                props = objects[path][iface]
                shown = ", ".join(f"{k}={json.dumps(dbusvalues.json_safe(v))}"
                                  for k, v in sorted(props.items()))
                print(f"  {iface}: {shown}")
    return 0


def cmd_announce(args):
    with _client(args) as c:
        c.control(entitymanager.BUS_NAME, "Announce", "ss", (args.path or "", args.iface or ""))
    return 0


def cmd_set(args):
    try:
        value = dbusvalues.from_json(json.loads(args.value))
    except json.JSONDecodeError:
        # A bare word is a string: `set ... Name Foo`.
        value = dbusvalues.from_json(args.value)
    with _client(args) as c:
        c.set(entitymanager.BUS_NAME, args.path, args.iface, args.prop, value)
    return 0


def cmd_add(args):
    with open(args.file) as f:
        data = json.load(f)
    inventory.parse(data, args.file)  # refuse a bad file before sending it
    with _client(args) as c:
        c.control(entitymanager.BUS_NAME, "AddObjects", "sb", (json.dumps(data), not args.quiet))
    return 0


def cmd_remove(args):
    with _client(args) as c:
        c.control(entitymanager.BUS_NAME, "RemoveObject", "s", (args.path,))
    return 0


def register(subparsers):
    p = subparsers.add_parser("inventory", help="drive the configuration manager")
    p.add_argument("dir")
    sub = p.add_subparsers(dest="action", metavar="ACTION")
    sub.required = True
    s = sub.add_parser("list", help="print its objects")
    s.set_defaults(func=cmd_list)
    s = sub.add_parser("announce", help="emit PropertiesChanged again")
    s.add_argument("path", nargs="?")
    s.add_argument("iface", nargs="?")
    s.set_defaults(func=cmd_announce)
    s = sub.add_parser("set", help="change a property (a JSON value)")
    s.add_argument("path")
    s.add_argument("iface")
    s.add_argument("prop")
    s.add_argument("value")
    s.set_defaults(func=cmd_set)
    s = sub.add_parser("add", help="add the objects of a board inventory file")
    s.add_argument("file")
    s.add_argument("--quiet", action="store_true", help="no PropertiesChanged after adding")
    s.set_defaults(func=cmd_add)
    s = sub.add_parser("remove", help="remove an object")
    s.add_argument("path")
    s.set_defaults(func=cmd_remove)

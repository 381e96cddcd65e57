"""bmcsim pin DIR NAME [VALUE] and bmcsim group DIR NAME [VALUE]: board
signals by the names of the board's pin map, resolved as the pin access
library resolves them.

The name is looked up in DIR/usr/share/libpinmap/configurations/
pin-mapping.json after normalisation (a leading "MM_" and then a trailing
"_N" dropped); the first entry of that name wins, and cpld entries take
their number from the CPLD name table (libs/pinmap/cpld_names.txt). A gpio
pin is read and driven as the board drives the line (a change raises the
edge event of the line's holder); a cpld pin is one bit or one byte, a
group 16 bits, as the entry's "byteAccess" says (0 bit, 2 group, otherwise
byte)."""

import json
from pathlib import Path

from ..hw import HardwareError, cpld, gpio
from ..hw.cli import board_root, guarded, integer

PIN_MAP = Path("usr/share/libpinmap/configurations/pin-mapping.json")
NAME_TABLE = Path(__file__).resolve().parents[3] / "libs" / "pinmap" / "cpld_names.txt"
PIN_ROWS = range(1, 1765)
GROUP_ROWS = range(1767, 1897)


def normalise(name):
    if name.startswith("MM_"):
        name = name[3:]
    if name.endswith("_N"):
        name = name[:-2]
    return name


def _number(value, key, entry):
    # As the library reads it: a boolean is 0 or 1, a fraction is cut.
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, (int, float)):
        return int(value)
    raise HardwareError(f"pin map entry {entry!r}: {key} is not a number")


def _entries(document):
    if document is None:
        return []
    if isinstance(document, dict):
        return [document[k] for k in sorted(document)]
    if isinstance(document, list):
        return document
    return [document]


def load(root):
    """The board's pin map as the library numbers it: a list of dicts with
    name, type, number and access, in the order of the file."""
    path = Path(root) / PIN_MAP
    try:
        with open(path) as f:
            document = json.load(f)
    except OSError as e:
        raise HardwareError(f"cannot read the pin map {path}: {e.strerror}") from None
    except ValueError as e:
        raise HardwareError(f"the pin map {path} is not valid JSON: {e}") from None
    entries = []
    for element in _entries(document):
        if not isinstance(element, dict) or not isinstance(element.get("pin-name"), str) \
                or not isinstance(element.get("pin-control-type"), str) \
                or "pin-num" not in element:
            raise HardwareError(f"pin map {path}: entry {element!r} lacks a name, type or number")
        entries.append({
            "name": normalise(element["pin-name"]),
            "type": element["pin-control-type"],
            "number": _number(element["pin-num"], "pin-num", element),
            "access": _number(element["byteAccess"], "byteAccess", element)
            if "byteAccess" in element else -1,
        })
    first = {}
    for e in entries:
        if e["type"] != "gpio":
            first.setdefault(e["name"], e)
    rows = NAME_TABLE.read_text().split("\n")
    for r in list(PIN_ROWS) + list(GROUP_ROWS):
        e = first.get(normalise(rows[r]))
        if e is not None:
            e["number"] = r
    return entries


def find(root, name):
    wanted = normalise(name)
    for e in load(root):
        if e["name"] == wanted:
            return e
    raise HardwareError(f"{name} is not in the board's pin map")


def _describe(name, e):
    if e["type"] == "gpio":
        return f"{name} (gpio {e['number']})"
    width = {0: "bit", 2: "group"}.get(e["access"], "byte")
    return f"{name} (cpld {width} {e['number']})"


@guarded
def cmd_pin(args):
    root = board_root(args)
    e = find(root, args.name)
    if e["type"] == "gpio":
        line = e["number"]
        delivered = False
        if args.value is not None:
            delivered = gpio.drive(root, line, integer(args.value, 0, 1, "level"))
        level = gpio.info(root, line)["level"]
        print(f"{_describe(args.name, e)}: {level}" + (" (edge event delivered)" if delivered else ""))
        return 0
    if e["type"] != "cpld":
        raise HardwareError(f"{args.name} has control type {e['type']!r}, which no pin "
                            "operation serves")
    if e["access"] == 2:
        raise HardwareError(f"{args.name} is a group: use 'bmcsim group'")
    n = e["number"]
    if e["access"] == 0:
        if args.value is not None:
            bit = integer(args.value, 0, 1, "bit")
            cpld.write_number(root, n, (cpld.read_number(root, n) & 0xFE) | bit)
        value = cpld.read_number(root, n) & 0x01
    else:
        if args.value is not None:
            cpld.write_number(root, n, integer(args.value, 0, 0xFF, "byte"))
        value = cpld.read_number(root, n)
    print(f"{_describe(args.name, e)}: {value}")
    return 0


@guarded
def cmd_group(args):
    root = board_root(args)
    e = find(root, args.name)
    if e["type"] != "cpld" or e["access"] != 2:
        raise HardwareError(f"{args.name} is not a cpld group: use 'bmcsim pin'")
    if args.value is not None:
        cpld.write_number(root, e["number"], integer(args.value, 0, 0xFFFF, "group value"))
    value = cpld.read_number(root, e["number"])
    print(f"{_describe(args.name, e)}: 0x{value:04x} ({value})")
    return 0


def register(subparsers):
    p = subparsers.add_parser("pin", help="print or set a board signal by its pin-map name")
    p.add_argument("dir", help="board root")
    p.add_argument("name", help="pin name, with or without the MM_ prefix and _N suffix")
    p.add_argument("value", nargs="?", help="level of a gpio pin or bit (0 or 1), byte 0-255")
    p.set_defaults(func=cmd_pin)
    p = subparsers.add_parser("group", help="print or set a CPLD pin group by its pin-map name")
    p.add_argument("dir", help="board root")
    p.add_argument("name", help="group name, with or without the MM_ prefix and _N suffix")
    p.add_argument("value", nargs="?", help="16-bit value to set")
    p.set_defaults(func=cmd_group)

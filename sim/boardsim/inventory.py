"""The configuration manager's objects, read from JSON board files.

A file maps object paths (under /xyz/openbmc_project/inventory) to
interfaces, and interfaces to properties:

    {
      "$comment": "keys that begin with $ are ignored at every level",
      "/xyz/openbmc_project/inventory/system/board/Baseboard_FRU": {
        "xyz.openbmc_project.Inventory.Decorator.Asset": {
          "SerialNumber": "SIM0001",
          "Count": 3,                           <- uint64 "t"
          "Offset": -2,                         <- int64 "x"
          "Ratio": 0.5,                         <- double "d"
          "Bus": {"$type": "y", "$value": 7}    <- any other type
        }
      }
    }

The value rules are those of boardsim.dbusvalues.
"""

import json
import re
from pathlib import Path

from . import dbusvalues

INVENTORY_ROOT = "/xyz/openbmc_project/inventory"

_PATH_RE = re.compile(r"^/([A-Za-z0-9_]+(/[A-Za-z0-9_]+)*)?$")
_IFACE_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)+$")
_MEMBER_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class InventoryError(ValueError):
    pass


def parse(data, origin="<inline>"):
    """{path: {interface: {property: typed value}}} from decoded JSON."""
    if not isinstance(data, dict):
        raise InventoryError(f"{origin}: the top level must be an object of object paths")
    out = {}
    for path, ifaces in data.items():
        if path.startswith("$"):
            continue
        if not _PATH_RE.match(path) or not (path == INVENTORY_ROOT
                                            or path.startswith(INVENTORY_ROOT + "/")):
            raise InventoryError(
                f"{origin}: {path!r} is not an object path under {INVENTORY_ROOT}")
        if not isinstance(ifaces, dict):
            raise InventoryError(f"{origin}: {path}: expected an object of interfaces")
        obj = out.setdefault(path, {})
        for iface, props in ifaces.items():
            if iface.startswith("$"):
                continue
            if not _IFACE_RE.match(iface) or len(iface) > 255:
                raise InventoryError(f"{origin}: {path}: {iface!r} is not an interface name")
            if not isinstance(props, dict):
                raise InventoryError(f"{origin}: {path}: {iface}: expected an object of properties")
            typed = {}
            for name, value in props.items():
                if name.startswith("$"):
                    continue
                if not _MEMBER_RE.match(name):
                    raise InventoryError(f"{origin}: {path}: {iface}: {name!r} is not a property name")
                try:
                    typed[name] = dbusvalues.from_json(value)
                except dbusvalues.BadValue as e:
                    raise InventoryError(f"{origin}: {path}: {iface}.{name}: {e}") from e
            obj[iface] = typed
    return out


def load_file(path):
    path = Path(path)
    try:
        with open(path) as f:
            data = json.load(f)
    except json.JSONDecodeError as e:
        raise InventoryError(f"{path}: not valid JSON: {e}") from e
    return parse(data, str(path))


def load(sources):
    """Merges files (and directories of *.json files, in name order).

    The same interface of the same object in two files is an error."""
    merged = {}
    for src in sources:
        src = Path(src)
        files = sorted(src.glob("*.json")) if src.is_dir() else [src]
        for f in files:
            for path, ifaces in load_file(f).items():
                obj = merged.setdefault(path, {})
                for iface, props in ifaces.items():
                    if iface in obj:
                        raise InventoryError(f"{f}: {path}: {iface} is defined twice")
                    obj[iface] = props
    return merged

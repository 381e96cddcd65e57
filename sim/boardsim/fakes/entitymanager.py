"""Configuration manager: the board's configuration objects.

Objects come from the board's inventory files (sim/board/inventory/*.json,
see boardsim.inventory) or from the configuration the starter passes:

    {"inventory": ["file-or-dir", ...],   # instead of sim/board/inventory
     "objects": {path: {interface: {property: json value}}},   # added to them
     "announce": true}                    # PropertiesChanged once the name is owned

Every property can be read with Get/GetAll and written with Set (any type:
a write stores what it is given and emits PropertiesChanged when the value
changed). An object manager at "/" answers GetManagedObjects.

Control (bmc.sim.Control at /bmc/sim, root only):
    Announce(s path, s interface)   PropertiesChanged with all properties, for
                                    every interface of the object ("" = every
                                    object / every interface)
    AddObjects(s json, b announce)  adds objects ({path: {interface: {...}}}),
                                    InterfacesAdded, then PropertiesChanged
                                    when `announce`
    RemoveObject(s path)            InterfacesRemoved
"""

import json

from gi.repository import GLib

from .. import inventory, paths
from ..dbusvalues import signature_of
from ..service import ERR_INVALID_ARGS, ERR_UNKNOWN_OBJECT, Error

BUS_NAME = "xyz.openbmc_project.EntityManager"


def start(service):
    config = service.config
    sources = config["inventory"] if "inventory" in config else [paths.BOARD_DATA / "inventory"]
    objects = inventory.load(sources)
    if config.get("objects"):
        for path, ifaces in inventory.parse(config["objects"], "configuration").items():
            objects.setdefault(path, {}).update(ifaces)
    service.add_manager("/")
    for path, ifaces in objects.items():
        _add(service, path, ifaces)

    def announce(call, path, iface):
        _announce(service, path, iface)

    def add_objects(call, text, announce_them):
        try:
            new = inventory.parse(json.loads(text), "AddObjects")
        except (ValueError, inventory.InventoryError) as e:
            raise Error(ERR_INVALID_ARGS, str(e)) from e
        for path, ifaces in new.items():
            for iface in ifaces:
                if service.interface(path, iface) is not None:
                    raise Error(ERR_INVALID_ARGS, f"{path} already has {iface}")
        for path, ifaces in new.items():
            _add(service, path, ifaces)
            service.announce(path, list(ifaces))
            if announce_them:
                for iface in ifaces:
                    service.properties_changed(path, iface)

    def remove_object(call, path):
        if path not in service.objects or not path.startswith(inventory.INVENTORY_ROOT):
            raise Error(ERR_UNKNOWN_OBJECT, f"no object {path}")
        service.remove_object(path)

    service.control.add_method("Announce", "ss", "", announce, privileged=True)
    service.control.add_method("AddObjects", "sb", "", add_objects, privileged=True)
    service.control.add_method("RemoveObject", "s", "", remove_object, privileged=True)

    if config.get("announce", True):
        GLib.idle_add(lambda: _announce(service, "", "") and False)


def _add(service, path, ifaces):
    for name, props in ifaces.items():
        iface = service.add_interface(path, name)
        for prop, value in props.items():
            iface.add_property(prop, signature_of(value), value, writable=True, any_type=True)


def _announce(service, path, iface):
    if path and path not in service.objects:
        raise Error(ERR_UNKNOWN_OBJECT, f"no object {path}")
    targets = [path] if path else [p for p in service.objects
                                   if p.startswith(inventory.INVENTORY_ROOT)]
    for p in targets:
        names = list(service.objects[p])
        if iface:
            if iface not in names:
                if path:
                    raise Error(ERR_INVALID_ARGS, f"{p} has no interface {iface}")
                continue
            names = [iface]
        for name in names:
            service.properties_changed(p, name)
    return True

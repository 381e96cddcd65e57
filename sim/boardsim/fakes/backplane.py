"""Backplane service: xyz.openbmc_project.Backplane.

    /xyz/openbmc_project/backplane            xyz.openbmc_project.Backplane.BpApi
        bayCnt      q   the number of bay records
    /xyz/openbmc_project/backplane/bay<N>     xyz.openbmc_project.Backplane.BpBayApi
        location    q   where the bay sits (16: the drive bay whose size is the
                        drive type)
        slotSize    q

The bays come from sim/board/backplane.json (or the starter's configuration,
same keys: "bayCnt", "bays", a list of {"location": N, "slotSize": N}). A
property may be left out of a bay, or typed otherwise with {"$type": SIG,
"$value": V}; a bay given as null has no object. Everything is read-only.

Control (bmc.sim.Control at /bmc/sim, root only):
    SetBay(u index, s json)   json {"location": N, "slotSize": N} (either may be
                              left out, keeping the bay's value; a $type form
                              changes the type) makes or changes bay<index>;
                              "null" removes it. bayCnt follows the bays there
                              are. Every call emits PropertiesChanged: on the bay
                              for its properties, on the backplane object for a
                              removal.
"""

import json

import dbus

from .. import dbusvalues, paths
from ..service import ERR_INVALID_ARGS, Error

BUS_NAME = "xyz.openbmc_project.Backplane"
PATH = "/xyz/openbmc_project/backplane"
API = "xyz.openbmc_project.Backplane.BpApi"
BAY_API = "xyz.openbmc_project.Backplane.BpBayApi"
PROPERTIES = ("location", "slotSize")


def bay_path(index):
    return f"{PATH}/bay{index}"


def board_config(config):
    data = {}
    try:
        with open(paths.BOARD_DATA / "backplane.json") as f:
            data = json.load(f)
    except FileNotFoundError:
        pass
    data.update({k: v for k, v in config.items() if k in ("bayCnt", "bays")})
    return data


def _typed(value):
    if isinstance(value, dict):
        return dbusvalues.from_json(value)
    return dbusvalues.to_dbus(value, "q")


def start(service):
    data = board_config(service.config)
    bays = {}
    root = service.add_interface(PATH, API)
    root.add_property("bayCnt", "q", 0, any_type=True)

    def count():
        return len(bays)

    def put_bay(index, values):
        path = bay_path(index)
        iface = service.interface(path, BAY_API)
        if iface is None:
            iface = service.add_interface(path, BAY_API)
            bays[index] = iface
        for name in PROPERTIES:
            if name not in values:
                continue
            value = _typed(values[name])
            if name in iface.properties:
                service.set_property(path, BAY_API, name, value, emit=False)
                iface.properties[name].sig = dbusvalues.signature_of(value)
            else:
                iface.add_property(name, dbusvalues.signature_of(value), value, any_type=True)

    for index, values in enumerate(data.get("bays", [])):
        if values is not None:
            put_bay(index, values)
    root.properties["bayCnt"].value = _typed(data.get("bayCnt", count()))

    def set_bay(call, index, text):
        index = int(index)
        try:
            values = json.loads(text)
        except ValueError as e:
            raise Error(ERR_INVALID_ARGS, f"not JSON: {e}") from None
        if values is None:
            if index not in bays:
                raise Error(ERR_INVALID_ARGS, f"there is no bay {index}")
            del bays[index]
            service.remove_object(bay_path(index))
            service.set_property(PATH, API, "bayCnt", dbus.UInt16(count()), force_emit=True)
            return
        if not isinstance(values, dict) or set(values) - set(PROPERTIES):
            raise Error(ERR_INVALID_ARGS, f"a bay has {' and '.join(PROPERTIES)} only")
        try:
            put_bay(index, values)
        except dbusvalues.BadValue as e:
            raise Error(ERR_INVALID_ARGS, str(e)) from None
        service.set_property(PATH, API, "bayCnt", dbus.UInt16(count()), emit=False)
        service.properties_changed(bay_path(index), BAY_API,
                                   [n for n in PROPERTIES if n in bays[index].properties])

    service.control.add_method("SetBay", "us", "", set_bay)

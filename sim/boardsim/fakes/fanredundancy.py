"""Fan redundancy: xyz.openbmc_project.FanRedundancy, the service that
judges the fans' redundancy from their tachometers.

    /xyz/openbmc_project/control/FanRedundancy/Tach
        xyz.openbmc_project.Control.FanRedundancy
            Status  s  "Full" at first (read-only to clients)

Control (root only): SetStatus(v) gives Status a new value, of any type
(a test's "Status" that is not a string), and emits PropertiesChanged with
it, changed or not.

Configuration: {"Status": start value}.
"""

import dbus

BUS_NAME = "xyz.openbmc_project.FanRedundancy"
PATH = "/xyz/openbmc_project/control/FanRedundancy/Tach"
INTERFACE = "xyz.openbmc_project.Control.FanRedundancy"


def start(service):
    iface = service.add_interface(PATH, INTERFACE)
    iface.add_property("Status", "s", service.config.get("Status", "Full"), any_type=True)

    def set_status(call, value):
        service.set_property(PATH, INTERFACE, "Status", value, force_emit=True)

    service.control.add_method("SetStatus", "v", "", set_status, privileged=True)


def set_status(client, value):
    """Sets Status through the fake's control interface (`value` typed, e.g.
    dbus.UInt32(3); a plain str is a string)."""
    if isinstance(value, str) and not isinstance(value, dbus.String):
        value = dbus.String(value)
    client.control(BUS_NAME, "SetStatus", "v", (value,))

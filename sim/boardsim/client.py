"""A blocking D-Bus client on a board's bus, for bmcsim and the tests."""

import math
import time

import dbus
import dbus.bus

from . import dbusvalues
from .service import CONTROL, CONTROL_PATH

PROPERTIES = "org.freedesktop.DBus.Properties"
SENSORS_ROOT = "/xyz/openbmc_project/sensors"


class Client:
    def __init__(self, address):
        self.address = address
        self.conn = dbus.bus.BusConnection(address)

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def call(self, service, path, interface, member, signature="", args=(), timeout=25.0):
        """A method call; the reply's values (one value alone, several as a tuple).

        Raises dbus.DBusException with the error's name (e.get_dbus_name())."""
        return self.conn.call_blocking(service, path, interface, member, signature, tuple(args),
                                       timeout=timeout, byte_arrays=False)

    def get(self, service, path, interface, prop):
        return self.call(service, path, PROPERTIES, "Get", "ss", (interface, prop))

    def get_all(self, service, path, interface):
        return self.call(service, path, PROPERTIES, "GetAll", "s", (interface,))

    def set(self, service, path, interface, prop, value, signature=None):
        """Properties.Set; a plain value is typed by `signature` or by the JSON rules."""
        if not dbusvalues.is_typed(value):
            value = (dbusvalues.to_dbus(value, signature) if signature
                     else dbusvalues.from_json(value))
        return self.call(service, path, PROPERTIES, "Set", "ssv", (interface, prop, value))

    def managed_objects(self, service, path="/", timeout=25.0):
        return self.call(service, path, "org.freedesktop.DBus.ObjectManager",
                         "GetManagedObjects", timeout=timeout)

    def names(self):
        return [str(n) for n in self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "ListNames")]

    def has_owner(self, name):
        return bool(self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner", "s", (name,)))

    def owner(self, name):
        return str(self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", "s", (name,)))

    def pid_of(self, name):
        return int(self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", (name,)))

    def wait_name(self, name, timeout=30.0):
        """Waits until `name` has an owner; raises TimeoutError otherwise."""
        deadline = time.monotonic() + timeout
        while not self.has_owner(name):
            if time.monotonic() > deadline:
                raise TimeoutError(f"{name} did not appear on the bus within {timeout} s")
            time.sleep(0.02)

    def control(self, service, member, signature="", args=(), timeout=25.0):
        """A call of a fake's control interface (bmc.sim.Control at /bmc/sim)."""
        return self.call(service, CONTROL_PATH, CONTROL, member, signature, args, timeout)

    def object_managers(self):
        """{unique name: set of object manager paths}: "/" of every connection
        that owns a well-known name, and every manager the object mapper knows."""
        out = {}
        for name in sorted(self.names()):
            if name.startswith(":") or name == "org.freedesktop.DBus":
                continue
            try:
                out.setdefault(self.owner(name), set()).add("/")
            except dbus.DBusException:
                continue
        try:
            tree = self.call("xyz.openbmc_project.ObjectMapper", "/xyz/openbmc_project/object_mapper",
                             "xyz.openbmc_project.ObjectMapper", "GetSubTree", "sias",
                             ("/", 0, dbus.Array(["org.freedesktop.DBus.ObjectManager"], "s")),
                             timeout=5.0)
        except dbus.DBusException:
            tree = {}
        for path, services in tree.items():
            for name in services:
                try:
                    out.setdefault(self.owner(str(name)), set()).add(str(path))
                except dbus.DBusException:
                    continue
        return out

    def sensors(self, timeout=5.0):
        """{path: {interface: {property: value}}} of every object under
        /xyz/openbmc_project/sensors, from the object managers of the bus."""
        out = {}
        for owner, managers in self.object_managers().items():
            for manager in sorted(managers):
                try:
                    objects = self.managed_objects(owner, manager, timeout=timeout)
                except dbus.DBusException:
                    continue
                for path, ifaces in objects.items():
                    path = str(path)
                    if path.startswith(SENSORS_ROOT + "/"):
                        out.setdefault(path, {}).update(ifaces)
        return out


def format_value(value):
    if value is None:
        return "-"
    v = float(value)
    if math.isnan(v):
        return "nan"
    if v == int(v) and abs(v) < 1e15:
        return str(int(v))
    return f"{v:.3f}".rstrip("0")


_ALARMS = [
    ("xyz.openbmc_project.Sensor.Threshold.Critical", "CriticalAlarmHigh", "critical-high"),
    ("xyz.openbmc_project.Sensor.Threshold.Critical", "CriticalAlarmLow", "critical-low"),
    ("xyz.openbmc_project.Sensor.Threshold.Warning", "WarningAlarmHigh", "warning-high"),
    ("xyz.openbmc_project.Sensor.Threshold.Warning", "WarningAlarmLow", "warning-low"),
]


def sensor_lines(sensors, strip=""):
    """One line per sensor: path (less the prefix `strip`), Value, and
    Asserted (with Enabled when it is not 1) or the alarms."""
    rows = []
    for path in sorted(sensors):
        ifaces = sensors[path]
        value = ifaces.get("xyz.openbmc_project.Sensor.Value", {}).get("Value")
        unit = str(ifaces.get("xyz.openbmc_project.Sensor.Value", {}).get("Unit", ""))
        unit = unit.rsplit(".", 1)[-1] if unit else ""
        state = []
        discrete = ifaces.get("xyz.openbmc_project.Sensor.DiscreteState")
        if discrete is not None and "Asserted" in discrete:
            state.append(f"Asserted=0x{int(discrete['Asserted']):04x}")
        if discrete is not None and "Enabled" in discrete and int(discrete["Enabled"]) != 1:
            state.append(f"Enabled={int(discrete['Enabled'])}")
        has_thresholds = any(i in ifaces for i, _, _ in _ALARMS)
        if has_thresholds:
            alarms = [label for i, p, label in _ALARMS if bool(ifaces.get(i, {}).get(p, False))]
            state.append("alarms=" + (",".join(alarms) if alarms else "none"))
        avail = ifaces.get("xyz.openbmc_project.State.Decorator.Availability", {})
        if "Available" in avail and not bool(avail["Available"]):
            state.append("unavailable")
        oper = ifaces.get("xyz.openbmc_project.State.Decorator.OperationalStatus", {})
        if "Functional" in oper and not bool(oper["Functional"]):
            state.append("not-functional")
        shown = format_value(value) + (f" {unit}" if unit and value is not None else "")
        if strip and path.startswith(strip):
            path = path[len(strip):]
        rows.append((path, shown, " ".join(state)))
    width = max((len(r[0]) for r in rows), default=0)
    vwidth = max((len(r[1]) for r in rows), default=0)
    return [f"{p:<{width}}  {v:>{vwidth}}  {s}".rstrip() for p, v, s in rows]

#!/usr/bin/python3
"""A small service for the harness's own tests.

    testserver.py NAME OBJECTS-JSON

Connects to $DBUS_SYSTEM_BUS_ADDRESS, serves the objects ({path: {interface:
{property: json value}}}, typed as in the board files) with an object
manager at "/", and bmc.test.Echo.Ping -> "pong" at /bmc/test; owns NAME
unless it is empty; prints its unique name on one line; runs until SIGTERM.
Control (bmc.sim.Control at /bmc/sim): AddObjects(s json) adds objects and
announces them with InterfacesAdded.
"""

import json
import os
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))

import dbus  # noqa: E402
import dbus.bus  # noqa: E402
from dbus.mainloop.glib import DBusGMainLoop  # noqa: E402
from gi.repository import GLib  # noqa: E402

from boardsim import dbusvalues  # noqa: E402
from boardsim.service import Service  # noqa: E402


def add(service, objects):
    for path, ifaces in objects.items():
        for name, props in ifaces.items():
            iface = service.add_interface(path, name)
            for prop, value in props.items():
                typed = dbusvalues.from_json(value)
                iface.add_property(prop, dbusvalues.signature_of(typed), typed, writable=True)


def main():
    name, objects = sys.argv[1], json.loads(sys.argv[2])
    DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    service = Service(conn, "testserver", None, Path("/"))
    service.add_manager("/")
    add(service, objects)
    # Served to every caller the bus lets through, so that tests see the
    # bus's own rules.
    service.add_interface("/bmc/test", "bmc.test.Echo").add_method(
        "Ping", "", "s", lambda call: "pong", privileged=False)

    def add_objects(call, text):
        new = json.loads(text)
        add(service, new)
        for path, ifaces in new.items():
            service.announce(path, list(ifaces))

    service.control.add_method("AddObjects", "s", "", add_objects, privileged=True)
    if name:
        reply = conn.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            print("could not own", name, file=sys.stderr)
            return 1
    print(conn.get_unique_name(), flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

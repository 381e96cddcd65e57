"""Service manager: org.freedesktop.systemd1 at /org/freedesktop/systemd1.

Interface org.freedesktop.systemd1.Manager:
    StartUnit(s name, s mode) -> o   the call is recorded; the reply is a new
                                     job path /org/freedesktop/systemd1/job/<n>
Nothing is started. Served to root only, as the service manager does.
"""

import itertools

import dbus

BUS_NAME = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
INTERFACE = "org.freedesktop.systemd1.Manager"


def start(service):
    jobs = itertools.count(1)
    iface = service.add_interface(PATH, INTERFACE)

    def start_unit(call, name, mode):
        return dbus.ObjectPath(f"{PATH}/job/{next(jobs)}")

    iface.add_method("StartUnit", "ss", "o", start_unit)

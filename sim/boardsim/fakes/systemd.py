"""Service manager: org.freedesktop.systemd1 at /org/freedesktop/systemd1.

Interface org.freedesktop.systemd1.Manager:
    StartUnit(s name, s mode) -> o   the call is recorded; the reply is a new
                                     job path /org/freedesktop/systemd1/job/<n>
Nothing is started, except with the configuration {"reboot": true} (as
`bmcsim up` starts it; the tests do not): then "force-reboot.service" runs
`bmcsim reboot DIR` once the reply is sent, in a session of its own (log
run/bmcsim/log/reboot.log), as the controller resets. Served to root only,
as the service manager does.
"""

import itertools
import os
import subprocess
from pathlib import Path

import dbus
from gi.repository import GLib

from .. import paths, procs

BUS_NAME = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
INTERFACE = "org.freedesktop.systemd1.Manager"
FORCE_REBOOT = "force-reboot.service"


def _start_reboot(root):
    # Not marked as the board's: the reset stops the board's processes, not
    # itself.
    env = {k: v for k, v in os.environ.items() if k != procs.MARKER}
    root = Path(root)
    log_dir = root / "run" / "bmcsim" / "log"
    log_dir.mkdir(parents=True, exist_ok=True)
    with open(log_dir / "reboot.log", "ab") as log:
        subprocess.Popen([paths.PYTHON, str(paths.BMCSIM), "reboot", str(root)], env=env,
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                         start_new_session=True)
    return False


def start(service):
    jobs = itertools.count(1)
    iface = service.add_interface(PATH, INTERFACE)
    reboots = bool(service.config.get("reboot", False))

    def start_unit(call, name, mode):
        if reboots and name == FORCE_REBOOT:
            GLib.idle_add(_start_reboot, service.root)
        return dbus.ObjectPath(f"{PATH}/job/{next(jobs)}")

    iface.add_method("StartUnit", "ss", "o", start_unit)

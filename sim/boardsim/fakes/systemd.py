"""Service manager: org.freedesktop.systemd1 at /org/freedesktop/systemd1.

Interface org.freedesktop.systemd1.Manager:
    StartUnit(s name, s mode) -> o   the call is recorded; the reply is a new
                                     job path /org/freedesktop/systemd1/job/<n>
Nothing is started, except with the configuration {"reboot": true} (as
`bmcsim up` starts it; the tests do not): then "force-reboot.service" runs
`bmcsim reboot DIR --reset corst` once the reply is sent, in a session of its
own (log run/bmcsim/log/reboot.log), as the controller resets itself (the
watchdog's boot status then tells a controller-only reset). Served to root
only, as the service manager does; FailMethod refuses a start before
anything runs.

With the same configuration it stands in for the CPLD's virtual AC cycle:
a 1 written to BMC_REQ_VIRTUAL_AC_CYCLE (CPLD pin 85) cycles the whole
system's power, so the pin goes back to 0 and `bmcsim reboot DIR --reset ac`
runs (the boot status then tells an AC power-on).

With {"updates": true} (`bmcsim up` too) "pelmaUpdate@ID.service" runs
`bmcsim ctrl-update DIR ID` once the reply is sent (log
run/bmcsim/log/ctrl-update.log): the simulated controller update, reporting
through ctrl_flasher updatestatus.
"""

import itertools
import os
import re
import subprocess
from pathlib import Path

import dbus
from gi.repository import GLib

from .. import paths, procs
from ..hw import HardwareError, cpld

BUS_NAME = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
INTERFACE = "org.freedesktop.systemd1.Manager"
FORCE_REBOOT = "force-reboot.service"
CTRL_UPDATE = re.compile(r"^pelmaUpdate@([A-Za-z0-9_]{1,64})\.service$")
# BMC_REQ_VIRTUAL_AC_CYCLE in the board's pin map, and how often it is
# looked at.
VIRTUAL_AC_PIN = 85
VIRTUAL_AC_POLL_MS = 50


def _start_reboot(root, cause):
    # Not marked as the board's: the reset stops the board's processes, not
    # itself.
    env = {k: v for k, v in os.environ.items() if k != procs.MARKER}
    root = Path(root)
    log_dir = root / "run" / "bmcsim" / "log"
    log_dir.mkdir(parents=True, exist_ok=True)
    with open(log_dir / "reboot.log", "ab") as log:
        return subprocess.Popen([paths.PYTHON, str(paths.BMCSIM), "reboot", str(root), "--reset",
                                 cause], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=log, start_new_session=True)


def _watch_virtual_ac(root):
    """Polls the virtual AC pin; a 1 cycles the board (one cycle at a time:
    the pin is looked at again once the reboot has ended)."""
    running = []

    def poll():
        if running and running[0].poll() is None:
            return True
        running.clear()
        try:
            requested = cpld.read_number(root, VIRTUAL_AC_PIN) != 0
        except (OSError, HardwareError):  # a board being laid out or torn down
            return True
        if requested:
            cpld.write_number(root, VIRTUAL_AC_PIN, 0)
            running.append(_start_reboot(root, "ac"))
        return True

    GLib.timeout_add(VIRTUAL_AC_POLL_MS, poll)


def _start_ctrl_update(root, image_id):
    # The board's own: `down` stops an update still running.
    root = Path(root)
    log_dir = root / "run" / "bmcsim" / "log"
    log_dir.mkdir(parents=True, exist_ok=True)
    with open(log_dir / "ctrl-update.log", "ab") as log:
        subprocess.Popen([paths.PYTHON, str(paths.BMCSIM), "ctrl-update", str(root), image_id],
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                         start_new_session=True)
    return False


def start(service):
    jobs = itertools.count(1)
    iface = service.add_interface(PATH, INTERFACE)
    reboots = bool(service.config.get("reboot", False))
    updates = bool(service.config.get("updates", False))

    def reset_controller():
        _start_reboot(service.root, "corst")
        return False  # once

    def start_unit(call, name, mode):
        if reboots and name == FORCE_REBOOT:
            GLib.idle_add(reset_controller)
        update = CTRL_UPDATE.match(name) if updates else None
        if update:
            GLib.idle_add(_start_ctrl_update, service.root, update.group(1))
        return dbus.ObjectPath(f"{PATH}/job/{next(jobs)}")

    iface.add_method("StartUnit", "ss", "o", start_unit)
    if reboots:
        _watch_virtual_ac(Path(service.root))

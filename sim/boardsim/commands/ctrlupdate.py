"""bmcsim ctrl-update DIR ID: the controller firmware update of an uploaded
image, as the unit "pelmaUpdate@ID.service" runs it. It finds the image's
job on the controller updater (JobID of /xyz/openbmc_project/software/ID)
and reports through the installed ctrl_flasher: "updatestatus JOB 50 0",
then, a second later (at the board's time scale), "updatestatus JOB 100 1".
Prints each report and what ctrl_flasher said.

Under `bmcsim up` the service manager fake runs this when the unit is
started (log: run/bmcsim/log/ctrl-update.log)."""

import re
import subprocess
import time

import dbus

from ..board import Board
from ..hw import HardwareError
from ..hw.cli import guarded

UPDATER = "xyz.openbmc_project.Software.PELMA.Updater"
SOFTWARE = "/xyz/openbmc_project/software"
JOB = "xyz.openbmc_project.Software.JobControl"
UNIT = re.compile(r"^pelmaUpdate@([A-Za-z0-9_]{1,64})\.service$")
# The reports, and the wait before each (seconds, scaled).
STEPS = ((0.0, 50, 0), (1.0, 100, 1))


def image_of_unit(name):
    """The version id the unit name carries, or None for any other unit."""
    m = UNIT.match(name)
    return m.group(1) if m else None


def run_update(board, image_id):
    """The reports of the update; yields the lines to print as they come."""
    with board.client() as c:
        try:
            job = str(c.get(UPDATER, f"{SOFTWARE}/{image_id}", JOB, "JobID"))
        except dbus.DBusException as e:
            raise HardwareError(f"no job for {image_id} on {UPDATER}: "
                                f"{e.get_dbus_message()}") from None
    tool = board.program("ctrl_flasher")
    for wait, progress, status in STEPS:
        time.sleep(wait * float(board.time_scale))
        r = subprocess.run([str(tool), "updatestatus", job, str(progress), str(status)],
                           env=board.env(), capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        yield f"ctrl_flasher updatestatus {job} {progress} {status}: status {r.returncode}"
        for line in (r.stdout + r.stderr).splitlines():
            yield f"  {line}"


@guarded
def cmd_ctrl_update(args):
    if image_of_unit(f"pelmaUpdate@{args.id}.service") is None:
        raise HardwareError(f"version id {args.id!r} must be 1-64 letters, digits or underscores")
    board = Board(args.dir).ensure_up()
    for line in run_update(board, args.id):
        print(line, flush=True)
    return 0


def register(subparsers):
    p = subparsers.add_parser("ctrl-update", help="the controller update of an uploaded image, "
                                                  "as pelmaUpdate@ID.service runs it")
    p.add_argument("dir", help="board root")
    p.add_argument("id", help="the image's version id")
    p.set_defaults(func=cmd_ctrl_update)

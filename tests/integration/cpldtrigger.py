#!/usr/bin/python3
"""A stand-in of the CPLD update service's one method, for the job tool's
tests.

    cpldtrigger.py BOARD reply N | error NAME | leave

Owns xyz.openbmc_project.CPLD_AUR.update on $DBUS_SYSTEM_BUS_ADDRESS and
serves cpldUpdateTrigger(sss) -> i at /xyz/openbmc_project/CPLD_AUR/update
to root: "reply N" answers N (a refusal), "error NAME" answers that error,
"leave" ends the process without an answer, as the service does when the
controller resets in the middle of the request (the caller gets NoReply).
Every call is recorded in BOARD/run/bmcsim/fakes/cpldtrigger.jsonl. Prints
its unique name once it owns the name; runs until SIGTERM.
"""

import os
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))

import dbus  # noqa: E402
import dbus.bus  # noqa: E402
from dbus.mainloop.glib import DBusGMainLoop  # noqa: E402
from gi.repository import GLib  # noqa: E402

from boardsim.fakes import record_file  # noqa: E402
from boardsim.service import Call, Error, Service  # noqa: E402

NAME = "xyz.openbmc_project.CPLD_AUR.update"
PATH = "/xyz/openbmc_project/CPLD_AUR/update"
INTERFACE = "xyz.openbmc_project.CPLD_AUR.update"
RECORD = "cpldtrigger"


def main():
    board, mode, value = Path(sys.argv[1]), sys.argv[2], (sys.argv[3:] or [""])[0]
    DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    rec = record_file(board, RECORD)
    rec.parent.mkdir(parents=True, exist_ok=True)
    service = Service(conn, RECORD, rec, board)
    service.add_manager("/")
    loop = GLib.MainLoop()

    def trigger(call, job_id, version_id, path):
        if mode == "reply":
            return int(value)
        if mode == "error":
            raise Error(value, "refused by the test")
        GLib.idle_add(loop.quit)
        return Call.DEFER

    service.add_interface(PATH, INTERFACE).add_method("cpldUpdateTrigger", "sss", "i", trigger)
    reply = conn.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("could not own", NAME, file=sys.stderr)
        return 1
    print(conn.get_unique_name(), flush=True)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

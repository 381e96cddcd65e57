"""bmcsim sel-event DIR HEX32: hands one SEL record to the board's broadcaster.

The record is given as exactly 32 hex digits (16 bytes, first byte first) and
sent to ProcessSELEvent of xyz.openbmc_project.sel-broadcast on the board's
system bus; every listener of SignalSELEvent then receives it.
"""

import re
import shlex
import subprocess
import sys
from pathlib import Path

SERVICE = "xyz.openbmc_project.sel-broadcast"
OBJECT_PATH = "/xyz/openbmc_project/sel_broadcast"
INTERFACE = "xyz.openbmc_project.sel"
RECORD_BYTES = 16
CALL_TIMEOUT_MS = 10000

_RECORD = re.compile(r"[0-9A-Fa-f]{%d}" % (2 * RECORD_BYTES))


class CommandError(Exception):
    """A failure reported to the user as one line on standard error; `status`
    is the exit status (2 for a malformed command line, as argparse uses)."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def parse_record(text):
    """The 16 bytes written as `text`, which must be exactly 32 hex digits."""
    if _RECORD.fullmatch(text) is None:
        raise CommandError(
            "sel-event: the record must be exactly %d hex digits (%d bytes), got %r"
            % (2 * RECORD_BYTES, RECORD_BYTES, text), status=2)
    return bytes.fromhex(text)


def board_bus_address(board):
    """The system bus address of the board at `board`, from `bmcsim env`."""
    bmcsim = Path(__file__).resolve().parents[2] / "bmcsim"
    try:
        done = subprocess.run([sys.executable, str(bmcsim), "env", str(board)],
                              capture_output=True, text=True, timeout=60, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise CommandError("sel-event: cannot run bmcsim env: %s" % e) from e
    if done.returncode == 0:
        for line in done.stdout.splitlines():
            words = shlex.split(line, comments=True)
            if words and words[0] == "export":
                words = words[1:]
            for word in words:
                name, sep, value = word.partition("=")
                if sep and name == "DBUS_SYSTEM_BUS_ADDRESS" and value:
                    return value
    raise CommandError("sel-event: no system bus known for the board at %s" % board)


def process_sel_event(address, record):
    """Calls ProcessSELEvent with `record` on the bus at `address`; its result."""
    from gi.repository import Gio, GLib

    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    try:
        conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    except GLib.Error as e:
        raise CommandError("sel-event: cannot connect to %s: %s" % (address, e.message)) from e
    try:
        reply = conn.call_sync(SERVICE, OBJECT_PATH, INTERFACE, "ProcessSELEvent",
                               GLib.Variant("(ay)", (record,)), GLib.VariantType("(b)"),
                               Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
    except GLib.Error as e:
        # A remote error reads "GDBus.Error:<name>: <text>".
        text = e.message
        if text.startswith("GDBus.Error:"):
            text = text[len("GDBus.Error:"):]
        raise CommandError("sel-event: ProcessSELEvent failed: %s" % text) from e
    finally:
        conn.close_sync(None)
    return reply.unpack()[0]


def run(args):
    try:
        record = parse_record(args.record)
        address = args.bus or board_bus_address(args.dir)
        accepted = process_sel_event(address, record)
    except CommandError as e:
        print(e, file=sys.stderr)
        return e.status
    print("true" if accepted else "false")
    return 0 if accepted else 1


def register(subparsers):
    parser = subparsers.add_parser(
        "sel-event", help="broadcast one SEL record (ProcessSELEvent)",
        description=__doc__.split("\n\n", 1)[1].strip())
    parser.add_argument("dir", metavar="DIR", help="the board root")
    parser.add_argument("record", metavar="HEX32",
                        help="the 16-byte record as 32 hex digits, e.g. 0001...0f")
    parser.add_argument("--bus", metavar="ADDRESS",
                        help="the bus address to use instead of the board's own")
    parser.set_defaults(func=run)

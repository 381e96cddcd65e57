"""bmcsim powercap DIR [on|off [WATTS]], bmcsim timesync DIR [ntp|manual] and
bmcsim clock DIR [EPOCH]: the user's power cap and time synchronisation
method on the settings service, and the controller's clock of the time
manager."""

import datetime

import dbus

from ..board import Board
from ..fakes import settings, timemanager
from ..hw.cli import board_root, guarded, integer

UINT32_MAX = (1 << 32) - 1


def _show_cap(c):
    values = c.get_all(settings.BUS_NAME, settings.POWER_CAP_PATH, settings.POWER_CAP)
    enabled = values.get("PowerCapEnable")
    cap = values.get("PowerCap")
    print(f"power cap {'on' if enabled else 'off'}, {int(cap) if cap is not None else '-'} W")


@guarded
def cmd_powercap(args):
    if args.state is None and args.watts is not None:
        print("bmcsim powercap: give on or off before the watts")
        return 2
    watts = None if args.watts is None else integer(args.watts, 0, UINT32_MAX, "power cap")
    with Board(args.dir).ensure_up().client() as c:
        # The cap first, then the switch: a reader that follows the switch
        # finds the new cap already there.
        if watts is not None:
            c.set(settings.BUS_NAME, settings.POWER_CAP_PATH, settings.POWER_CAP, "PowerCap",
                  dbus.UInt32(watts))
        if args.state is not None:
            c.set(settings.BUS_NAME, settings.POWER_CAP_PATH, settings.POWER_CAP,
                  "PowerCapEnable", dbus.Boolean(args.state == "on"))
        _show_cap(c)
    return 0


@guarded
def cmd_timesync(args):
    with Board(args.dir).ensure_up().client() as c:
        if args.method is not None:
            c.set(settings.BUS_NAME, settings.SYNC_PATH, settings.SYNC, "TimeSyncMethod",
                  settings.NTP if args.method == "ntp" else settings.MANUAL, "s")
        method = str(c.get(settings.BUS_NAME, settings.SYNC_PATH, settings.SYNC,
                           "TimeSyncMethod"))
    print(f"time synchronisation {method.rsplit('.', 1)[-1]} ({method})")
    return 0


@guarded
def cmd_clock(args):
    root = board_root(args)
    if args.epoch is not None:
        timemanager.set_elapsed(root, integer(args.epoch, 0, (1 << 63) // 1000000,
                                              "clock") * 1000000, fixed=False)
    value = timemanager.elapsed(root)
    seconds = value // 1000000
    try:
        text = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat()
    except (OverflowError, ValueError, OSError):
        text = "beyond the calendar"
    offset = timemanager.offset_us(root) / 1000000
    print(f"controller clock {seconds} ({text}), {offset:+.0f} s from this machine's clock")
    return 0


def register(subparsers):
    p = subparsers.add_parser("powercap", help="the user's power cap on the settings service")
    p.add_argument("dir", help="board root")
    p.add_argument("state", nargs="?", choices=["on", "off"], help="PowerCapEnable")
    p.add_argument("watts", nargs="?", help="PowerCap in watts (written before the switch)")
    p.set_defaults(func=cmd_powercap)

    p = subparsers.add_parser("timesync", help="the time synchronisation method (settings)")
    p.add_argument("dir", help="board root")
    p.add_argument("method", nargs="?", choices=["ntp", "manual"], help="the method to set")
    p.set_defaults(func=cmd_timesync)

    p = subparsers.add_parser("clock", help="the controller's clock of the time manager")
    p.add_argument("dir", help="board root")
    p.add_argument("epoch", nargs="?", help="set it to read EPOCH (seconds) now")
    p.set_defaults(func=cmd_clock)

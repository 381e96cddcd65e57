"""Time manager: xyz.openbmc_project.Time.Manager, the controller's clock.

/xyz/openbmc_project/time/bmc, xyz.openbmc_project.Time.EpochTime:
    Elapsed  t  microseconds since the epoch: this machine's clock plus the
                board's offset (run/bmcsim/time/clock.json, {"offset_us": N};
                none: 0), or, for a test that needs it to stand still,
                {"fixed_us": N}: always N. Writable by root: a write moves the offset so that
                the clock reads the written value from then on; this
                machine's clock never moves. As a time manager does, a write
                is refused with xyz.openbmc_project.Time.Error.NotAllowed
                while TimeSyncMethod of the settings service is NTP (and
                with ...Common.Error.Unavailable when that cannot be read).

`bmcsim clock DIR [EPOCH]` reads and sets the same offset.
"""

import json
import time

import dbus

from ..hw.state import replace_file, state_path
from ..service import Error
from . import settings

BUS_NAME = "xyz.openbmc_project.Time.Manager"
PATH = "/xyz/openbmc_project/time/bmc"
INTERFACE = "xyz.openbmc_project.Time.EpochTime"
ERR_NOT_ALLOWED = "xyz.openbmc_project.Time.Error.NotAllowed"
ERR_UNAVAILABLE = "xyz.openbmc_project.Common.Error.Unavailable"
UINT64_MAX = (1 << 64) - 1


def clock_path(root):
    return state_path(root, "time", "clock.json")


def _state(root):
    try:
        with open(clock_path(root)) as f:
            state = json.load(f)
    except (FileNotFoundError, ValueError):
        return {}
    if not isinstance(state, dict):
        return {}
    return {k: v for k, v in state.items()
            if k in ("offset_us", "fixed_us") and isinstance(v, int) and not isinstance(v, bool)}


def fixed_us(root):
    """The value a standing clock reads, None when it runs."""
    return _state(root).get("fixed_us")


def offset_us(root):
    """The board clock's offset from this machine's clock, microseconds."""
    fixed = fixed_us(root)
    return _state(root).get("offset_us", 0) if fixed is None else fixed - now_us()


def now_us():
    return time.time_ns() // 1000


def elapsed(root):
    """What Elapsed reads now."""
    fixed = fixed_us(root)
    value = now_us() + offset_us(root) if fixed is None else fixed
    return min(max(value, 0), UINT64_MAX)


def set_elapsed(root, value, fixed=None):
    """The board clock reads `value` (microseconds) from now on; a standing
    clock (`fixed`, by default as it was) stays at `value`."""
    if fixed is None:
        fixed = fixed_us(root) is not None
    state = {"fixed_us": int(value)} if fixed else {"offset_us": int(value) - now_us()}
    replace_file(clock_path(root), (json.dumps(state) + "\n").encode())


def start(service):
    def write(call, prop, value):
        try:
            method = service.conn.call_blocking(
                settings.BUS_NAME, settings.SYNC_PATH, "org.freedesktop.DBus.Properties", "Get",
                "ss", (settings.SYNC, "TimeSyncMethod"), timeout=5)
        except dbus.DBusException as e:
            raise Error(ERR_UNAVAILABLE,
                        f"the time synchronisation method cannot be read: {e}") from None
        if str(method).endswith(".NTP"):
            raise Error(ERR_NOT_ALLOWED, "the time is set by NTP")
        set_elapsed(service.root, int(value))
        service.note(elapsed=int(value))
        return value

    service.add_interface(PATH, INTERFACE).add_property(
        "Elapsed", "t", 0, writable=True, setter=write, getter=lambda: elapsed(service.root))

"""Settings: xyz.openbmc_project.Settings, the user's settings that the
controller's programs read.

Objects, interfaces and properties (writable by root; PropertiesChanged of
the written property when its value changed):
    /xyz/openbmc_project/control/host0/power_cap
        xyz.openbmc_project.Control.Power.Cap
            PowerCapEnable  b  false at first
            PowerCap        u  0 at first (watts)
    /xyz/openbmc_project/time/sync_method
        xyz.openbmc_project.Time.Synchronization
            TimeSyncMethod  s  "xyz.openbmc_project.Time.Synchronization.Method.NTP"
                               at first; only the NTP and Manual values are taken
    /xyz/openbmc_project/software/apply_time
        xyz.openbmc_project.Software.ApplyTime
            RequestedApplyTime  s  "xyz.openbmc_project.Software.ApplyTime.
                               RequestedApplyTimes.Immediate" at first; only the
                               Immediate and OnReset values are taken

Configuration (start values): {"PowerCapEnable": b, "PowerCap": u,
"TimeSyncMethod": s, "RequestedApplyTime": s}; "omit": [property names] leaves properties of the
power-cap interface out (a settings object of an older layout), "types":
{name: signature} serves a power-cap property with another type (its value
given in that type), for the tests of a daemon that reads them.
"""

from ..service import ERR_INVALID_ARGS, Error

BUS_NAME = "xyz.openbmc_project.Settings"
POWER_CAP_PATH = "/xyz/openbmc_project/control/host0/power_cap"
POWER_CAP = "xyz.openbmc_project.Control.Power.Cap"
SYNC_PATH = "/xyz/openbmc_project/time/sync_method"
SYNC = "xyz.openbmc_project.Time.Synchronization"
METHOD_PREFIX = "xyz.openbmc_project.Time.Synchronization.Method."
NTP = METHOD_PREFIX + "NTP"
MANUAL = METHOD_PREFIX + "Manual"
APPLY_TIME_PATH = "/xyz/openbmc_project/software/apply_time"
APPLY_TIME = "xyz.openbmc_project.Software.ApplyTime"
APPLY_PREFIX = "xyz.openbmc_project.Software.ApplyTime.RequestedApplyTimes."
IMMEDIATE = APPLY_PREFIX + "Immediate"
ON_RESET = APPLY_PREFIX + "OnReset"


def _method(call, prop, value):
    if value not in (NTP, MANUAL):
        raise Error(ERR_INVALID_ARGS, f"{value!r} is not a time synchronisation method")
    return value


def _apply_time(call, prop, value):
    if value not in (IMMEDIATE, ON_RESET):
        raise Error(ERR_INVALID_ARGS, f"{value!r} is not an apply time")
    return value


def start(service):
    config = service.config
    omit = set(config.get("omit", []))
    types = config.get("types", {})
    cap = service.add_interface(POWER_CAP_PATH, POWER_CAP)
    for name, sig, default in (("PowerCapEnable", "b", False), ("PowerCap", "u", 0)):
        if name not in omit:
            cap.add_property(name, types.get(name, sig), config.get(name, default),
                             writable=True)
    method = config.get("TimeSyncMethod", NTP)
    if method not in (NTP, MANUAL):
        raise ValueError(f"TimeSyncMethod {method!r} is not a time synchronisation method")
    service.add_interface(SYNC_PATH, SYNC).add_property("TimeSyncMethod", "s", method,
                                                        writable=True, setter=_method)
    apply_time = config.get("RequestedApplyTime", IMMEDIATE)
    if apply_time not in (IMMEDIATE, ON_RESET):
        raise ValueError(f"RequestedApplyTime {apply_time!r} is not an apply time")
    service.add_interface(APPLY_TIME_PATH, APPLY_TIME).add_property(
        "RequestedApplyTime", "s", apply_time, writable=True, setter=_apply_time)

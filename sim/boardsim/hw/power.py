"""The power library and the node manager as their stand-ins see them
(libpowerpelma: DIR/run/bmcsim/power, libmgmtengine: DIR/run/bmcsim/nodemgr;
layout in platform/README.md): the library's settings and call record, the
node manager's presence and clock."""

import json
import re
import time

from . import HardwareError
from .state import locked, opened, read_at, replace_file, state_path, write_at

SLOTS = 6
# The supplies with a status word in segment 16.
STATUS_WORDS = 2
UPDATE_MODES = ("caller", "thread")
# The calls whose result can be injected, and the result a failure gives.
INJECTABLE = {
    "QuorCreateTaskThreads": -1, "PowerManagerInit": -1, "init_rbw_table": 0,
    "PowerPSUMgmtInit": -1, "PowerMonInit": -1, "QuorCreateImmortalThreads": -1,
    "AddTask_ext": -1, "InitPsuMgmtSem": -1, "removeResidualFiles": -1,
    "Defer_QuorPowerMERecovery_IPCProv": -1, "QuorHWROTStatus_IPCProv": -1,
    "checkPSUDiscovery": -1, "ZUB_VirtualAcCycleReq_IPCProv": -1,
    "PowerPSUMgmtPSUCheck": -1, "psu_group_control_read": -1, "power_enable_PSU_slot": -1,
    "power_disable_PSU_slot": -1,
}
DEFAULTS = {"generation": 5, "platform_type": 0, "bios_post_done": 1}
UPDATE_DEFAULTS = {"mode": "caller", "steps": [0, 25, 50, 75, 100], "status": 1, "result": 0,
                   "hold": 0}
INT32 = (-(1 << 31), (1 << 31) - 1)


def settings_path(root):
    return state_path(root, "power", "settings.json")


def calls_path(root):
    return state_path(root, "power", "calls.jsonl")


def nodemgr_path(root):
    return state_path(root, "nodemgr", "state.json")


def _read_json(path, what):
    try:
        with open(path) as f:
            data = json.load(f)
    except FileNotFoundError:
        return {}
    except ValueError as e:
        raise HardwareError(f"{path} is not JSON: {e}") from None
    if not isinstance(data, dict):
        raise HardwareError(f"{path}: the {what} must be a JSON object")
    return data


def read_settings(root):
    return _read_json(settings_path(root), "settings")


def write_settings(root, settings):
    replace_file(settings_path(root), (json.dumps(settings, indent=1, sort_keys=True) + "\n").encode())


def effective(settings):
    """The settings with every default filled in, as the library answers."""
    out = dict(DEFAULTS)
    out.update({k: settings[k] for k in DEFAULTS if k in settings})
    presence = list(settings.get("presence", []))[:SLOTS]
    out["presence"] = presence + [0] * (SLOTS - len(presence))
    status = settings.get("psu_status")
    out["psu_status"] = (list(status)[:STATUS_WORDS] + [0] * STATUS_WORDS)[:STATUS_WORDS] \
        if status is not None else None
    update = dict(UPDATE_DEFAULTS)
    update.update(settings.get("update", {}))
    out["update"] = update
    out["results"] = dict(settings.get("results", {}))
    return out


def check_int(value, low, high, what):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise HardwareError(f"{what} {value!r} is not a whole number in {low}-{high}")
    return value


def change(root, **changes):
    """Applies `changes` to the settings and returns the new settings.

    Keys: generation, platform_type, bios_post_done (numbers), presence
    ({slot: value}), psu_status ({index: word}), update ({mode, steps, status, result, hold}), fail
    ({call: result}), no_fail ([call]), clear_failures (bool)."""
    s = read_settings(root)
    for key in DEFAULTS:
        if changes.get(key) is not None:
            s[key] = check_int(changes[key], 0, INT32[1], key.replace("_", " "))
    for index, word in (changes.get("psu_status") or {}).items():
        check_int(index, 0, STATUS_WORDS - 1, "PSU status word index")
        words = list(s.get("psu_status", []))
        words += [0] * (STATUS_WORDS - len(words))
        words[index] = check_int(word, 0, 0xFFFF, "status word")
        s["psu_status"] = words[:STATUS_WORDS]
    for slot, value in (changes.get("presence") or {}).items():
        check_int(slot, 0, SLOTS - 1, "PSU slot")
        presence = list(s.get("presence", []))
        presence += [0] * (SLOTS - len(presence))
        presence[slot] = check_int(value, 0, 255, "presence byte")
        s["presence"] = presence[:SLOTS]
    update = changes.get("update") or {}
    if update:
        u = dict(s.get("update", {}))
        for key, value in update.items():
            if key == "mode":
                if value not in UPDATE_MODES:
                    raise HardwareError(f"update mode {value!r} is not one of {', '.join(UPDATE_MODES)}")
            elif key == "steps":
                value = [check_int(v, *INT32, "progress step") for v in value]
            elif key == "hold":
                value = 1 if value else 0
            else:
                value = check_int(value, *INT32, f"update {key}")
            u[key] = value
        s["update"] = u
    results = dict(s.get("results", {}))
    if changes.get("clear_failures"):
        results = {}
    for call in changes.get("no_fail") or []:
        _known_call(call)
        results.pop(call, None)
    for call, result in (changes.get("fail") or {}).items():
        _known_call(call)
        results[call] = INJECTABLE[call] if result is None else check_int(result, *INT32, "result")
    if results:
        s["results"] = results
    else:
        s.pop("results", None)
    write_settings(root, s)
    return s


def _known_call(call):
    if call not in INJECTABLE:
        raise HardwareError(f"no injectable call {call!r} (have: {', '.join(sorted(INJECTABLE))})")


def read_calls(root, name=None):
    """The library's call record, oldest first; with `name` only those calls."""
    out = []
    try:
        with open(calls_path(root)) as f:
            for line in f:
                if line.strip():
                    entry = json.loads(line)
                    if name is None or entry.get("call") == name:
                        out.append(entry)
    except FileNotFoundError:
        pass
    return out


def clear_calls(root):
    replace_file(calls_path(root), b"")


# The node manager -------------------------------------------------------

def read_nodemgr(root):
    return _read_json(nodemgr_path(root), "node manager state")


def set_nodemgr(root, present, epoch=None, offset=None, now=None):
    """The node manager absent, or present with its clock at `epoch` now or
    `offset` seconds from this machine's clock (an absent one keeps an
    `offset` given for its return)."""
    now = time.time() if now is None else now
    if not present:
        state = {"present": False}
        if offset is not None:
            state["offset"] = int(offset)
    elif epoch is not None:
        check_int(epoch, 0, (1 << 32) - 1, "node-manager time")
        state = {"present": True, "offset": int(epoch - int(now))}
    else:
        state = {"present": True, "offset": int(offset or 0)}
    replace_file(nodemgr_path(root), (json.dumps(state) + "\n").encode())
    return state


def nodemgr_clock(state, now=None):
    """The node manager's clock as the library answers it, None when absent."""
    if not state.get("present"):
        return None
    now = int(time.time() if now is None else now)
    return min(max(now + int(state.get("offset", 0)), 0), (1 << 32) - 1)


# PSU slots and PMBus ----------------------------------------------------

# Every slot 0-5 enabled until changed, as the library starts the mask.
SLOTS_DEFAULT = (1 << SLOTS) - 1
HEX_BYTES = re.compile(r"^(?:[0-9a-fA-F]{2})*$")


def slots_path(root):
    return state_path(root, "power", "slots")


def _init_slots(content):
    content[0:2] = SLOTS_DEFAULT.to_bytes(2, "little")


def read_slots(root):
    """The 16-bit PSU slot enable mask (bit n: slot n)."""
    with opened(slots_path(root), 2, _init_slots) as fd, locked(fd, exclusive=False):
        return int.from_bytes(read_at(fd, 0, 2), "little")


def set_slots(root, mask):
    check_int(mask, 0, 0xFFFF, "slot mask")
    with opened(slots_path(root), 2, _init_slots) as fd, locked(fd, exclusive=True):
        write_at(fd, 0, mask.to_bytes(2, "little"))


def pmbus_path(root, psu):
    return state_path(root, "power", "pmbus", f"{psu}.json")


def read_pmbus(root, psu):
    """{command: reply bytes} of a PSU's PMBus replies."""
    check_int(psu, 0, SLOTS - 1, "PSU")
    path = pmbus_path(root, psu)
    data = _read_json(path, "PMBus replies")
    try:
        return {int(k, 0): bytes.fromhex(v) for k, v in data.items()}
    except (TypeError, ValueError):
        raise HardwareError(f"{path}: not command codes with hex reply bytes") from None


def set_pmbus(root, psu, command, reply):
    """The PSU answers `command` with the bytes `reply` (None: not at all)."""
    check_int(psu, 0, SLOTS - 1, "PSU")
    check_int(command, 0, 0xFF, "PMBus command")
    replies = read_pmbus(root, psu)
    if reply is None:
        replies.pop(command, None)
    else:
        if len(reply) > 255:
            raise HardwareError("a PMBus reply holds at most 255 bytes")
        replies[command] = bytes(reply)
    text = json.dumps({f"0x{c:02x}": r.hex() for c, r in sorted(replies.items())}, indent=1)
    replace_file(pmbus_path(root, psu), (text + "\n").encode())


def parse_hex_bytes(text, what="reply"):
    if text.lower().startswith("0x"):
        text = text[2:]
    if not HEX_BYTES.match(text):
        raise HardwareError(f"{what} {text!r} is not hex bytes such as 41424344")
    return bytes.fromhex(text)

"""The file-save service and the tools' logger of the simulated board, as
libtulclient keeps them under DIR/run/bmcsim/tul (layout in
platform/README.md): the script the service answers from, its record of the
requests, the files it saved and the log.

service.json: "ticket" (the ticket of a new save), "polls" (polls answered
"in progress" before the outcome), "state" and "result" (the outcome: 4 and
1 saved, 4 and 2 failed), "results" ({CALL: R}: the result CALL gives
instead of its own), "log_level" (the highest priority the logger keeps,
6 by default: trace lines are priority 7)."""

import json

from . import HardwareError
from .state import number, replace_file, state_path

# The ticket requests by the codes the service knows them by, the save, and
# the document calls.
CALLS = ("first", "second", "poll", "final", "save", "readJSONdoc", "makeJSONstringFromDoc",
         "makeJSONstringFromDocWithTimeStamp")
RESULTS = {"saved": 1, "failed": 2}
DEFAULT_TICKET = "TULFS_0001"
DEFAULT_LEVEL = 6
INT32 = (-(1 << 31), (1 << 31) - 1)


def service_path(root):
    return state_path(root, "tul", "service.json")


def calls_path(root):
    return state_path(root, "tul", "calls.jsonl")


def log_path(root):
    return state_path(root, "tul", "log")


def saved_dir(root):
    return state_path(root, "tul", "saved")


def read_script(root):
    try:
        with open(service_path(root)) as f:
            data = json.load(f)
    except FileNotFoundError:
        return {}
    except ValueError as e:
        raise HardwareError(f"{service_path(root)} is not JSON: {e}") from None
    if not isinstance(data, dict):
        raise HardwareError(f"{service_path(root)}: the script must be a JSON object")
    return data


def write_script(root, script):
    replace_file(service_path(root), (json.dumps(script, indent=1, sort_keys=True) + "\n").encode())


def _call(name):
    if name not in CALLS:
        raise HardwareError(f"no call {name!r} (have: {', '.join(CALLS)})")
    return name


def change(root, polls=None, result=None, state=None, ticket=None, fail=None, no_fail=(),
           clear_failures=False, log_level=None):
    """Applies the changes to the script and returns it. `result`: "saved",
    "failed" or a number; `fail`: {CALL: R}."""
    s = read_script(root)
    before = json.dumps(s, sort_keys=True)
    if polls is not None:
        s["polls"] = number(polls, 0, 1 << 40, "polls")
    if result is not None:
        s["result"] = RESULTS[result] if result in RESULTS else number(result, 0, 255, "result")
    if state is not None:
        s["state"] = number(state, 0, 255, "state")
    if ticket is not None:
        if not ticket or "\0" in ticket:
            raise HardwareError("a ticket is a non-empty text without NUL")
        s["ticket"] = ticket
    if log_level is not None:
        s["log_level"] = number(log_level, 0, 7, "log level")
    results = {} if clear_failures else dict(s.get("results", {}))
    for name in no_fail:
        results.pop(_call(name), None)
    for name, value in (fail or {}).items():
        results[_call(name)] = number(value, *INT32, "result")
    if results:
        s["results"] = results
    else:
        s.pop("results", None)
    if json.dumps(s, sort_keys=True) != before:
        write_script(root, s)
    return s


def read_calls(root):
    """The requests the service received, oldest first."""
    out = []
    try:
        with open(calls_path(root)) as f:
            for line in f:
                if line.strip():
                    out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


def clear_calls(root):
    replace_file(calls_path(root), b"")


def read_log(root):
    try:
        return log_path(root).read_text(errors="replace").splitlines()
    except FileNotFoundError:
        return []


def saved(root):
    """(ticket, file name, size) of every file the service saved."""
    base = saved_dir(root)
    if not base.is_dir():
        return []
    return sorted((t.name, f.name, f.stat().st_size)
                  for t in base.iterdir() if t.is_dir() for f in t.iterdir() if f.is_file())


def _text(data, offset, size):
    field = data[offset:offset + size]
    end = field.find(b"\0")
    if end < 0:
        return f"<{size} bytes without an end>"
    return json.dumps(field[:end].decode(errors="replace"))


def _le(data, offset, size):
    return int.from_bytes(data[offset:offset + size], "little")


def describe(entry):
    """One request of the record as a line of text."""
    request = bytes.fromhex(entry.get("request", ""))
    result = entry.get("result")
    if entry.get("call") == "TUL_SaveRequest":
        if len(request) < 366:
            return f"save: a record of {len(request)} bytes -> {result}"
        mode = _le(request, 8, 4)
        what = {1: "append", 2: "replace"}.get(mode, "?")
        return (f"save under {json.dumps(entry.get('ticket'))}: mode {mode} ({what}), "
                f"path {_text(request, 110, 256)}, associated ticket {_text(request, 12, 98)}"
                f" -> {result}")
    if len(request) < 138:
        return f"{entry.get('kind')}: a record of {len(request)} bytes -> {result}"
    line = (f"{entry.get('kind')}: code {request[8]}/{request[9]}, 0x{_le(request, 10, 2):04x} "
            f"0x{_le(request, 12, 2):04x}, service {_text(request, 14, 9)}, operation "
            f"{_text(request, 23, 17)}, ticket {_text(request, 40, 98)}, status "
            f"{entry.get('status')} -> {result}")
    response = bytes.fromhex(entry.get("response", ""))
    if len(response) >= 128:
        line += (f"; state {response[28]}, result {response[29]}, ticket "
                 f"{_text(response, 30, 98)}")
    return line


def summary(root):
    """The script as the service answers it, one line per setting."""
    s = read_script(root)
    lines = [f"ticket {json.dumps(s.get('ticket', DEFAULT_TICKET))}, polls in progress "
             f"{s.get('polls', 0)}, then state {s.get('state', 4)} result {s.get('result', 1)}",
             f"log level {s.get('log_level', DEFAULT_LEVEL)}"]
    lines += [f"result {k}={v}" for k, v in sorted(s.get("results", {}).items())]
    lines += [f"saved {t}/{name} ({size} bytes)" for t, name, size in saved(root)]
    return lines

"""The outside programs the gated shell starts, as the simulated board
plays them (platform/cmdrecorder): /usr/bin/ipmitool and
/usr/bin/obmc-console-client record each run in
run/bmcsim/<program>/calls.jsonl ({"pid": N, "argv": [...]}) and exit with
the status in run/bmcsim/<program>/status (none: 0)."""

import json

from .state import number, replace_file, state_path

PROGRAMS = ("ipmitool", "obmc-console-client")


def runs(root, program):
    """The argument vectors of the program's runs (argv[0] included), oldest first."""
    try:
        with open(state_path(root, program, "calls.jsonl")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        try:
            out.append(json.loads(line)["argv"])
        except (ValueError, KeyError, TypeError):
            continue
    return out


def set_status(root, program, status):
    """The exit status of the program's next runs (None: 0)."""
    path = state_path(root, program, "status")
    if status is None:
        path.unlink(missing_ok=True)
        return
    replace_file(path, f"{number(status, 0, 255, 'exit status')}\n".encode())

"""The host firmware check /usr/bin/imgwarden of the simulated board
(platform/imgwarden): its outcome and the runs it recorded.

`run/bmcsim/imgwarden/outcome` holds "<code> <seconds>": the exit code of the
next runs and how long each waits first (real seconds, not scaled); without
it a run passes at once. `run/bmcsim/imgwarden/calls` gets one line per run:
its pid, then its arguments."""

import math
import os

from . import HardwareError
from .state import number

OUTCOMES = {"pass": 0, "fail": 1, "busy": 3}
MAX_DELAY = 3600.0


def _dir(root):
    return os.path.join(str(root), "run", "bmcsim", "imgwarden")


def set_outcome(root, outcome, delay=0.0):
    code = OUTCOMES[outcome] if outcome in OUTCOMES else number(outcome, 0, 255, "exit code")
    try:
        seconds = float(delay)
    except (TypeError, ValueError):
        raise HardwareError(f"delay {delay!r} is not a number") from None
    if not math.isfinite(seconds) or not 0.0 <= seconds <= MAX_DELAY:
        raise HardwareError(f"delay {delay} is outside 0-{MAX_DELAY:g} s")
    os.makedirs(_dir(root), exist_ok=True)
    path = os.path.join(_dir(root), "outcome")
    temporary = f"{path}.{os.getpid()}"
    with open(temporary, "w") as f:
        f.write(f"{code} {seconds!r}\n")
    os.replace(temporary, path)


def outcome(root):
    """(code, seconds) of the next runs."""
    try:
        with open(os.path.join(_dir(root), "outcome")) as f:
            code, seconds = f.read().split()
        return int(code), float(seconds)
    except FileNotFoundError:
        return 0, 0.0
    except ValueError:
        raise HardwareError("the imgwarden setting is unreadable") from None


def calls(root):
    """The runs so far: (pid, [arguments]) each, oldest first."""
    try:
        with open(os.path.join(_dir(root), "calls")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    runs = []
    for line in lines:
        fields = line.split(" ")
        if fields and fields[0].isdigit():
            runs.append((int(fields[0]), fields[1:]))
    return runs


def show(root):
    code, seconds = outcome(root)
    name = {v: k for k, v in OUTCOMES.items()}.get(code)
    lines = [f"imgwarden: exits {code}{f' ({name})' if name else ''} after {seconds:g} s"]
    runs = calls(root)
    lines.append(f"runs: {len(runs)}")
    lines += [f"  pid {pid}: {' '.join(args)}" for pid, args in runs]
    return lines

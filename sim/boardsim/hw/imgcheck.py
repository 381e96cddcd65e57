"""The image-validation library of the simulated board (platform/libimgcheck):
the firmware components the inventory publishers registered, each call they
made, and the refusals asked for.

Under run/bmcsim/imgcheck/: `registry.json` ({"registrations": [...]}, one
object per component: componentId, purpose, purposeName, updater,
inventoryPath, version), `calls.jsonl` (one line per call with its result),
`fail.json` ({"register": N, "deregister": N}: the next N calls of that kind
throw std::logic_error, -1 every call) and `lock` (held by the library for a
whole call and here for every change)."""

import contextlib
import fcntl
import json
import os

from . import HardwareError
from .state import number, replace_file

KINDS = ("register", "deregister")


def _dir(root):
    return os.path.join(str(root), "run", "bmcsim", "imgcheck")


@contextlib.contextmanager
def _locked(root):
    os.makedirs(_dir(root), exist_ok=True)
    fd = os.open(os.path.join(_dir(root), "lock"),
                 os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _read_json(path, fallback):
    try:
        with open(path) as f:
            value = json.load(f)
    except FileNotFoundError:
        return fallback
    except ValueError:
        raise HardwareError(f"{path} is not JSON") from None
    if not isinstance(value, dict):
        raise HardwareError(f"{path} is not a JSON object")
    return value


def registrations(root):
    """The registered components, in the order they were first registered."""
    with _locked(root):
        registry = _read_json(os.path.join(_dir(root), "registry.json"), {})
    entries = registry.get("registrations", [])
    if not isinstance(entries, list):
        raise HardwareError("the registry's \"registrations\" is not a list")
    return entries


def calls(root):
    """Every call the library served so far, oldest first."""
    try:
        with open(os.path.join(_dir(root), "calls.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def failures(root):
    with _locked(root):
        return _read_json(os.path.join(_dir(root), "fail.json"), {})


def set_failure(root, kind, count):
    """The next `count` calls of `kind` refuse (-1: every one, 0: none)."""
    if kind not in KINDS:
        raise HardwareError(f"{kind!r} is not one of {', '.join(KINDS)}")
    count = number(count, -1, 1_000_000, "count")
    path = os.path.join(_dir(root), "fail.json")
    with _locked(root):
        fail = _read_json(path, {})
        fail[kind] = count
        replace_file(path, (json.dumps(fail) + "\n").encode())


def updater_of(root, component_id):
    """(updater, entry) of the first registration of `component_id` with an
    updater, or (None, None)."""
    for entry in registrations(root):
        if entry.get("componentId") == component_id and entry.get("updater"):
            return entry["updater"], entry
    return None, None


def show(root):
    lines = []
    entries = registrations(root)
    lines.append(f"registrations: {len(entries)}")
    for e in entries:
        lines.append(f"  {e.get('componentId')!r} purpose {e.get('purpose')} "
                     f"({e.get('purposeName')}) updater {e.get('updater')!r} "
                     f"at {e.get('inventoryPath')} version {e.get('version')!r}")
    fail = failures(root)
    for kind in KINDS:
        left = fail.get(kind, 0)
        if left:
            lines.append(f"{kind}: {'every call' if left == -1 else f'next {left}'} refused")
    return lines

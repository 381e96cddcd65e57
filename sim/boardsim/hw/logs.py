"""The event logs that libevtrecord writes, and the Redfish event log's
changes that the simulator makes: entries added, the log rotated, cleared."""

import datetime
import fcntl
import os
import re
from pathlib import Path

from . import HardwareError

SEL_LOG = Path("var", "log", "ipmi_sel")
REDFISH_LOG = Path("var", "log", "redfish")
_ROTATED = re.compile(r"redfish\.([0-9]+)")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def _lines(path):
    try:
        with open(path, errors="replace") as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def sel_entries(root):
    """The SEL log: one dict per entry (record bytes, sensor name and path)."""
    out = []
    for line in _lines(Path(root) / SEL_LOG):
        parts = line.split(" ", 2)
        if len(parts) != 3 or len(parts[0]) != 32:
            continue
        out.append({"record": bytes.fromhex(parts[0]), "name": parts[1], "path": parts[2]})
    return out


def events(root):
    """The Redfish event log: one dict per line (time stamp, MessageId, arguments)."""
    out = []
    for line in _lines(Path(root) / REDFISH_LOG):
        stamp, _, message = line.partition(" ")
        fields = message.lstrip(" ").split(",")
        out.append({"timestamp": stamp, "message_id": fields[0], "args": fields[1:],
                    "line": line})
    return out


def timestamp():
    """The local time now as libevtrecord writes it: 2024-05-01T12:34:56.123456+02:00."""
    return datetime.datetime.now().astimezone().isoformat(timespec="microseconds")


def add_event(root, message_id, args=()):
    """Appends one entry to the Redfish event log as libevtrecord does: the
    time stamp, a space, the MessageId, each argument after a comma (a
    control character in an argument becomes a space), one write under an
    exclusive lock. Returns the line written."""
    if not message_id or _CONTROL.search(message_id) or " " in message_id:
        raise HardwareError(f"the MessageId {message_id!r} must be one word on one line")
    line = timestamp() + " " + message_id + "".join("," + _CONTROL.sub(" ", a) for a in args)
    path = Path(root) / REDFISH_LOG
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        data = (line + "\n").encode()
        while data:
            data = data[os.write(fd, data):]
    finally:
        os.close(fd)
    return line


def _rotated(directory):
    """(number, path) of every redfish.N, oldest (highest number) first."""
    found = []
    for entry in directory.iterdir() if directory.is_dir() else ():
        m = _ROTATED.fullmatch(entry.name)
        if m:
            found.append((int(m.group(1)), entry))
    return sorted(found, reverse=True)


def rotate_events(root):
    """Shifts the Redfish event log: redfish.N to redfish.N+1 (oldest first),
    then redfish to redfish.1. Returns the (old, new) names moved."""
    directory = Path(root) / REDFISH_LOG.parent
    moves = [(p, p.with_name(f"redfish.{n + 1}")) for n, p in _rotated(directory)]
    current = directory / REDFISH_LOG.name
    if current.exists() or current.is_symlink():
        moves.append((current, current.with_name("redfish.1")))
    for old, new in moves:
        os.rename(old, new)
    return [(old.name, new.name) for old, new in moves]


def clear_events(root):
    """Removes every event log file (each name under var/log that begins
    with "redfish"), redfish itself last: the health-fault monitor rescans
    when redfish goes, and then finds nothing left. Returns the names removed."""
    directory = Path(root) / REDFISH_LOG.parent
    entries = [e for e in (directory.iterdir() if directory.is_dir() else ())
               if e.name.startswith("redfish") and not e.is_dir()]
    entries.sort(key=lambda e: (e.name == REDFISH_LOG.name, e.name))
    for entry in entries:
        entry.unlink()
    return [e.name for e in entries]

"""The board's syslog: a sink on DIR/dev/log (a datagram socket, as the
controller's /dev/log) that writes each message as one line of
DIR/var/log/syslog:

    <facility> <priority> <text>

facility and priority by their syslog names (local7 info), text the
message after its header's time stamp ("gatesig[1234]: INFO: ..."), with a
trailing line end dropped and other control characters written as spaces.
"""

import fcntl
import os
import re
import signal
import socket
from pathlib import Path

SOCKET = Path("dev", "log")
LOG = Path("var", "log", "syslog")

FACILITIES = ["kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp",
              "cron", "authpriv", "ftp", "ntp", "security", "console", "solaris-cron",
              "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"]
PRIORITIES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]

_HEADER = re.compile(rb"<(\d{1,3})>")
_STAMP = re.compile(rb"[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def parse(datagram):
    """(facility name, priority name, text) of one datagram."""
    pri = 8 | 5  # user.notice, as for a message without a header
    m = _HEADER.match(datagram)
    if m and int(m.group(1)) < len(FACILITIES) * 8:
        pri = int(m.group(1))
        datagram = datagram[m.end():]
    m = _STAMP.match(datagram)
    if m:
        datagram = datagram[m.end():]
    text = datagram.decode(errors="replace").rstrip("\n\0")
    return FACILITIES[pri >> 3], PRIORITIES[pri & 7], _CONTROL.sub(" ", text)


def entries(root):
    """The board's syslog: one (facility, priority, text) per line."""
    try:
        with open(Path(root) / LOG, errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        parts = line.split(" ", 2)
        if len(parts) == 3:
            out.append(tuple(parts))
    return out


def _append(path, line):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW,
                 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def serve(root):
    """Runs the sink until SIGTERM or SIGINT."""
    root = Path(root)
    path = root / SOCKET
    log = root / LOG
    path.parent.mkdir(parents=True, exist_ok=True)
    log.parent.mkdir(parents=True, exist_ok=True)
    if len(os.fsencode(path)) > 107:
        raise OSError(f"{path} is too long for a socket path")
    try:
        path.unlink()
    except FileNotFoundError:
        pass

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        sock.bind(str(path))
        os.chmod(path, 0o666)  # every program of the board may log
        while True:
            facility, priority, text = parse(sock.recv(65536))
            _append(log, f"{facility} {priority} {text}\n")
    finally:
        sock.close()
        try:
            path.unlink()
        except FileNotFoundError:
            pass

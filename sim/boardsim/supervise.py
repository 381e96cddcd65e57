"""The board's service manager: starts the daemons and restarts them the way
their installed units tell systemd to.

`bmcsim up` runs one supervisor per board (`bmcsim supervise DIR ...`, in a
process group of its own). It reads Restart=, RestartSec=,
StartLimitIntervalSec= and StartLimitBurst= of each daemon's unit under the
board root (systemd's defaults where a unit leaves them out), starts every
daemon as its child, and when one ends:

- restarts it after RestartSec when Restart= says so for the way it ended;
- refuses a start once StartLimitBurst starts fell within
  StartLimitIntervalSec (the daemon is then "failed (start limit hit)" and
  stays stopped, as systemd leaves a unit in the failed state).

Both spans run at the board's time scale, like the daemons' own clocks: the
ratio the unit sets between the restart delay and the start window is kept,
so a daemon that ends at once over and over reaches the start limit on the
simulated board exactly when it would on the controller.

The state of every daemon is in DIR/run/bmcsim/services.json (written whole
at each change), read by `bmcsim status`. SIGTERM stops the supervisor: it
stops its daemons (SIGTERM, SIGKILL after the stop time-out), reaps them and
ends; it starts nothing after it was told to stop.
"""

import json
import os
import re
import select
import signal
import sys
import time
from collections import deque

from . import paths, procs

STATE_FILE = "services.json"

# systemd's defaults (systemd.service(5), systemd.unit(5)).
DEFAULT_RESTART = "no"
DEFAULT_RESTART_SEC = 0.1
DEFAULT_START_LIMIT_INTERVAL = 10.0
DEFAULT_START_LIMIT_BURST = 5

RESTART_VALUES = ("no", "always", "on-success", "on-failure", "on-abnormal", "on-abort",
                  "on-watchdog")
# Signals after which systemd counts a service's end as clean.
CLEAN_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE)

_SPAN_UNITS = {
    "usec": 1e-6, "us": 1e-6, "µs": 1e-6,
    "msec": 1e-3, "ms": 1e-3,
    "seconds": 1.0, "second": 1.0, "sec": 1.0, "s": 1.0, "": 1.0,
    "minutes": 60.0, "minute": 60.0, "min": 60.0, "m": 60.0,
    "hours": 3600.0, "hour": 3600.0, "hr": 3600.0, "h": 3600.0,
    "days": 86400.0, "day": 86400.0, "d": 86400.0,
    "weeks": 604800.0, "week": 604800.0, "w": 604800.0,
}
_SPAN_PART = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([a-zµ]*)")


class UnitError(ValueError):
    pass


def parse_timespan(text):
    """A systemd time span ("5", "100ms", "1min 30s", "infinity") in seconds."""
    text = text.strip()
    if text == "infinity":
        return float("inf")
    if not text:
        raise UnitError("empty time span")
    total, pos = 0.0, 0
    while pos < len(text):
        m = _SPAN_PART.match(text, pos)
        if not m or m.group(2) not in _SPAN_UNITS:
            raise UnitError(f"bad time span {text!r}")
        total += float(m.group(1)) * _SPAN_UNITS[m.group(2)]
        pos = m.end()
        while pos < len(text) and text[pos].isspace():
            pos += 1
    return total


class UnitPolicy:
    """What a unit tells systemd about restarting its service."""

    def __init__(self, restart=DEFAULT_RESTART, restart_sec=DEFAULT_RESTART_SEC,
                 start_limit_interval=DEFAULT_START_LIMIT_INTERVAL,
                 start_limit_burst=DEFAULT_START_LIMIT_BURST):
        self.restart = restart
        self.restart_sec = restart_sec
        self.start_limit_interval = start_limit_interval
        self.start_limit_burst = start_limit_burst

    def as_dict(self):
        return {"restart": self.restart, "restart_sec": self.restart_sec,
                "start_limit_interval": self.start_limit_interval,
                "start_limit_burst": self.start_limit_burst}

    def restarts_after(self, status):
        """Whether the service is restarted after it ended with `status`
        (subprocess's returncode: the exit code, or minus the signal)."""
        clean = status == 0 or (status < 0 and -status in CLEAN_SIGNALS)
        killed = status < 0 and not clean
        return {
            "no": False,
            "always": True,
            "on-success": clean,
            "on-failure": not clean,
            "on-abnormal": killed,
            "on-abort": killed,
            "on-watchdog": False,
        }[self.restart]


def _assignments(text):
    """(section, key, value) of a unit file, continuation lines joined."""
    section = None
    pending = ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        if "=" in line:
            key, value = line.split("=", 1)
            yield section, key.strip(), value.strip()


def read_unit(path):
    """The restart policy of the unit file `path` (systemd's defaults for what
    it leaves out; an empty assignment resets to the default)."""
    policy = UnitPolicy()
    try:
        text = path.read_text()
    except OSError as e:
        raise UnitError(f"{path}: {e.strerror}") from e
    for section, key, value in _assignments(text):
        try:
            if section == "Service" and key == "Restart":
                if value and value not in RESTART_VALUES:
                    raise UnitError(f"Restart={value} is not one of {', '.join(RESTART_VALUES)}")
                policy.restart = value or DEFAULT_RESTART
            elif section == "Service" and key == "RestartSec":
                policy.restart_sec = parse_timespan(value) if value else DEFAULT_RESTART_SEC
            elif section == "Unit" and key == "StartLimitIntervalSec":
                policy.start_limit_interval = (parse_timespan(value) if value
                                               else DEFAULT_START_LIMIT_INTERVAL)
            elif section == "Unit" and key == "StartLimitBurst":
                policy.start_limit_burst = int(value) if value else DEFAULT_START_LIMIT_BURST
        except ValueError as e:
            raise UnitError(f"{path}: {key}={value}: {e}") from e
    return policy


def unit_file(root, name):
    return paths.in_root(root, "unitdir") / f"{name}.service"


def load_state(root):
    """{daemon: {"pid", "state", "restarts", "status", ...}} as the supervisor
    last wrote it, or {} when no supervisor ran."""
    try:
        with open(root / "run" / "bmcsim" / STATE_FILE) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def describe(entry):
    """The state of a supervised daemon as `bmcsim status` shows it."""
    state = entry.get("state")
    if state == "ended":
        return f"ended (status {entry.get('status')})"
    if state == "failed":
        return "failed (start limit hit)"
    return state or "unknown"


class Service:
    def __init__(self, name, policy):
        self.name = name
        self.policy = policy
        self.proc = None
        self.state = "starting"
        self.restarts = 0
        self.status = None
        self.starts = deque()
        self.restart_at = None

    def as_dict(self):
        return {"pid": self.proc.pid if self.proc else None, "state": self.state,
                "restarts": self.restarts, "status": self.status,
                "unit": self.policy.as_dict()}


class Supervisor:
    def __init__(self, board, names, stop_timeout=10.0):
        self.board = board
        self.stop_timeout = stop_timeout
        self.scale = float(board.time_scale)
        self.stopping = False
        self.services = []
        for name in names:
            try:
                policy = read_unit(unit_file(board.root, name))
            except UnitError as e:
                self.log(f"{name}: {e}; it is not restarted")
                policy = UnitPolicy()
            self.services.append(Service(name, policy))

    def log(self, text):
        print(f"{time.strftime('%H:%M:%S')} {text}", flush=True)

    def save(self):
        path = self.board.run_dir / STATE_FILE
        tmp = path.with_suffix(".tmp")
        with open(tmp, "w") as f:
            json.dump({s.name: s.as_dict() for s in self.services}, f, indent=1)
        os.replace(tmp, path)

    def start(self, service, now, restart=False):
        window = service.policy.start_limit_interval * self.scale
        while service.starts and now - service.starts[0] > window:
            service.starts.popleft()
        if service.policy.start_limit_burst > 0 and \
                len(service.starts) >= service.policy.start_limit_burst:
            service.state = "failed"
            self.log(f"{service.name}: start request repeated too quickly; "
                     f"failed with result 'start-limit-hit'")
            return
        try:
            service.proc = self.board.start_daemon(service.name)
        except (OSError, paths.SetupError) as e:
            service.state = "failed"
            self.log(f"{service.name}: cannot start: {e}")
            return
        service.starts.append(now)
        service.state = "running"
        if restart:
            service.restarts += 1
        self.log(f"{service.name}: started, pid {service.proc.pid}")

    def reap(self, now):
        for s in self.services:
            if s.state != "running" or s.proc.popen.poll() is None:
                continue
            s.status = s.proc.popen.returncode
            self.log(f"{s.name}: pid {s.proc.pid} ended with status {s.status}")
            if not self.stopping and s.policy.restarts_after(s.status):
                s.state = "restarting"
                s.restart_at = now + s.policy.restart_sec * self.scale
            else:
                s.state = "ended"

    def due(self, now):
        for s in self.services:
            if s.state == "restarting" and now >= s.restart_at:
                self.start(s, now, restart=True)

    def timeout(self, now):
        waits = [s.restart_at - now for s in self.services if s.state == "restarting"]
        return max(0.0, min(waits)) if waits else None

    def run(self):
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_r, False)
        os.set_blocking(wake_w, False)
        signal.set_wakeup_fd(wake_w)

        def stop(signum, frame):
            self.stopping = True

        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, stop)
        signal.signal(signal.SIGCHLD, lambda signum, frame: None)

        now = time.monotonic()
        for s in self.services:
            if not self.stopping:
                self.start(s, now)
        self.save()
        while not self.stopping:
            select.select([wake_r], [], [], self.timeout(time.monotonic()))
            try:
                while os.read(wake_r, 512):
                    pass
            except BlockingIOError:
                pass
            now = time.monotonic()
            self.reap(now)
            if not self.stopping:
                self.due(now)
            self.save()
        self.shutdown()
        return 0

    def shutdown(self):
        running = [s.proc for s in self.services if s.state == "running"]
        procs.stop_all(running, self.stop_timeout)
        self.reap(time.monotonic())
        for s in self.services:
            if s.state == "restarting":
                s.state = "ended"
        self.save()
        self.log("stopped")


def main(board, names):
    """Supervises `names` on `board` (a boardsim.board.Board: its root, time
    scale and start_daemon) until told to stop."""
    try:
        return Supervisor(board, names).run()
    except Exception as e:  # pylint: disable=broad-except
        print(f"bmcsim supervise: {e}", file=sys.stderr, flush=True)
        raise

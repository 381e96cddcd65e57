"""The board's service manager: starts the daemons and restarts them the way
their installed units tell systemd to.

`bmcsim up` runs one supervisor per board (`bmcsim supervise DIR ...`, in a
process group of its own). It reads Restart=, RestartSec=,
StartLimitIntervalSec= and StartLimitBurst= of each daemon's unit under the
board root (systemd's defaults where a unit leaves them out), starts every
daemon as its child, and when one ends:

- ends every process the daemon started, as systemd stops a unit with the
  default KillMode=control-group: the daemon's process group and every
  process that carries its unit's marker (BMCSIM_UNIT=<name>, given to the
  daemon and inherited by what it starts, so a child that left the group
  is found too) get SIGTERM (and SIGCONT), and SIGKILL when they are still
  there after the stop time-out; until they have ended the daemon is
  "stopping", and nothing of its next start runs beside them;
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
stops its daemons' units side by side (every process of each, as above:
SIGTERM, SIGKILL after the stop time-out), reaps the daemons and ends; it
starts nothing after it was told to stop.
"""

import json
import os
import re
import select
import signal
import subprocess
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
# How often the processes of a stopping unit are looked for (they are not
# our children: their ends wake nothing).
STOP_POLL = 0.05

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
        # While the unit stops: when SIGKILL is due (or, once sent, when
        # the processes are given up on), and the pids sent SIGTERM.
        self.stop_deadline = None
        self.killed = False
        self.signalled = set()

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
            service.proc = self.board.start_daemon(service.name,
                                                   extra_env={procs.UNIT_MARKER: service.name})
        except (OSError, paths.SetupError) as e:
            service.state = "failed"
            self.log(f"{service.name}: cannot start: {e}")
            return
        service.starts.append(now)
        service.state = "running"
        if restart:
            service.restarts += 1
        self.log(f"{service.name}: started, pid {service.proc.pid}")

    def unit_processes(self, service, found=None):
        """The live processes of the daemon's unit: its process group and
        every process carrying its unit's marker (from `found`, a walk of
        procs.unit_processes, or a walk of its own)."""
        if found is None:
            found = procs.unit_processes(self.board.root)
        return {pid for pid, group, unit in found
                if group == service.proc.pid or unit == service.name}

    def signal_unit(self, service, pids, sig):
        for pid in sorted(pids):
            try:
                os.kill(pid, sig)
                if sig == signal.SIGTERM:
                    os.kill(pid, signal.SIGCONT)  # a stopped process gets it too
            except ProcessLookupError:
                pass

    def stop_unit(self, service, now, found=None):
        """The daemon has ended (or is told to stop): every process of its
        unit gets SIGTERM; the unit is "stopping" until they have ended."""
        service.state = "stopping"
        service.stop_deadline = now + self.stop_timeout
        service.killed = False
        service.signalled = self.unit_processes(service, found)
        others = sorted(service.signalled - {service.proc.pid})
        if others:
            self.log(f"{service.name}: stopping the rest of its unit: pids "
                     f"{' '.join(map(str, others))}")
        self.signal_unit(service, service.signalled, signal.SIGTERM)

    def settle(self, service, now, found=None):
        """A stopping unit: a process that shows up gets SIGTERM too, every
        one left SIGKILL once the stop time-out has passed; once none is
        left (or they outlast SIGKILL as long again, as systemd then gives
        up on them), the daemon is restarted or stays ended, as its unit
        says."""
        if service.status is None and service.proc.popen.poll() is not None:
            service.status = service.proc.popen.returncode
        left = self.unit_processes(service, found)
        if left:
            if not service.killed and now < service.stop_deadline:
                self.signal_unit(service, left - service.signalled, signal.SIGTERM)
                service.signalled |= left
                return
            if not service.killed:
                self.log(f"{service.name}: pids {' '.join(map(str, sorted(left)))} still there "
                         f"after {self.stop_timeout} s: SIGKILL")
                service.killed = True
                service.stop_deadline = now + self.stop_timeout
            if now < service.stop_deadline:
                self.signal_unit(service, left, signal.SIGKILL)
                return
            self.log(f"{service.name}: pids {' '.join(map(str, sorted(left)))} outlasted SIGKILL")
        if not self.stopping and service.status is not None and \
                service.policy.restarts_after(service.status):
            service.state = "restarting"
            service.restart_at = now + service.policy.restart_sec * self.scale
        else:
            service.state = "ended"

    def reap(self, now):
        ended = [s for s in self.services
                 if s.state == "running" and s.proc.popen.poll() is not None]
        stopping = [s for s in self.services if s.state == "stopping"]
        if not ended and not stopping:
            return
        found = procs.unit_processes(self.board.root)
        for s in stopping:
            self.settle(s, now, found)
        for s in ended:
            s.status = s.proc.popen.returncode
            self.log(f"{s.name}: pid {s.proc.pid} ended with status {s.status}")
            self.stop_unit(s, now, found)

    def due(self, now):
        for s in self.services:
            if s.state == "restarting" and now >= s.restart_at:
                self.start(s, now, restart=True)

    def timeout(self, now):
        waits = [s.restart_at - now for s in self.services if s.state == "restarting"]
        waits += [STOP_POLL for s in self.services if s.state == "stopping"]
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
        now = time.monotonic()
        found = procs.unit_processes(self.board.root)
        for s in self.services:
            if s.state == "running":
                s.status = s.proc.popen.poll()
                self.stop_unit(s, now, found)
            elif s.state == "restarting":
                s.state = "ended"
        # Side by side, as systemd stops units at shutdown.
        while any(s.state == "stopping" for s in self.services):
            time.sleep(STOP_POLL)
            now = time.monotonic()
            found = procs.unit_processes(self.board.root)
            for s in self.services:
                if s.state == "stopping":
                    self.settle(s, now, found)
        for s in self.services:
            if s.proc is not None:
                try:
                    s.proc.popen.wait(timeout=self.stop_timeout)
                except subprocess.TimeoutExpired:
                    pass
                if s.status is None:
                    s.status = s.proc.popen.returncode
                s.proc.pidfile.unlink(missing_ok=True)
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

"""Processes of a simulated board: started in process groups of their own,
recorded in pid files, stopped group by group.

Every process gets BMCSIM_BOARD=<board root> in its environment, so that a
process that left its group (a double-forked child of a daemon) is still
found and stopped by `stop_leftovers`.
"""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

MARKER = "BMCSIM_BOARD"
# Set by the supervisor for the processes of one daemon's unit (the daemon
# and everything it starts), as systemd keeps them in the unit's control
# group.
UNIT_MARKER = "BMCSIM_UNIT"


def _stat(pid):
    """(state, pgrp, starttime) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode(errors="replace")
    except OSError:
        return None
    rest = data[data.rindex(")") + 2:].split()
    return rest[0], int(rest[2]), int(rest[19])


def start_ticks(pid):
    """When process `pid` started, in clock ticks since the boot (the
    starttime of /proc/PID/stat), or None when it is gone."""
    st = _stat(pid)
    return None if st is None else st[2]


def _threads_left(pid):
    """True while a thread of process `pid` other than its first still runs.

    The first thread of a process that ends shows as a zombie while the
    kernel still ends the others (a thread busy in a system call, memory
    still being freed): the process has not ended until they have."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat", "rb") as f:
                data = f.read().decode(errors="replace")
        except OSError:
            continue
        if data[data.rindex(")") + 2:].split()[0] not in ("Z", "X"):
            return True
    return False


def _running(pid, st):
    """Whether the process of `st` (_stat) still runs: not a zombie, or a
    zombie first thread whose other threads are still ending. A zombie that
    only waits for its parent to collect it has ended."""
    return st is not None and (st[0] not in ("Z", "X") or _threads_left(pid))


def alive(pid, starttime=None):
    """True while the process runs (a zombie counts as ended once every
    thread of it has)."""
    st = _stat(pid)
    if not _running(pid, st):
        return False
    return starttime is None or st[2] == starttime


def group_members(pgid):
    """Live processes of process group `pgid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        st = _stat(int(entry))
        if st and st[1] == pgid and _running(int(entry), st):
            out.append(int(entry))
    return out


def marked_processes(root):
    """Live processes whose environment carries the marker of board `root`."""
    want = f"{MARKER}={root}".encode()
    out = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if want in env and alive(int(entry)):
            out.append(int(entry))
    return out


def unit_processes(root):
    """[(pid, process group, unit)] of every live process, from one walk of
    /proc: unit is the value of UNIT_MARKER for a process that carries the
    marker of board `root`, else None."""
    board = f"{MARKER}={root}".encode()
    unit_key = f"{UNIT_MARKER}=".encode()
    me = os.getpid()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        pid = int(entry)
        st = _stat(pid)
        if not _running(pid, st):
            continue
        unit = None
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            env = []
        if board in env:
            unit = next((v[len(unit_key):].decode(errors="replace") for v in env
                         if v.startswith(unit_key)), None)
        out.append((pid, st[1], unit))
    return out


class Process:
    """A started process and its pid file."""

    def __init__(self, name, kind, pid, starttime, argv, log, pidfile, popen=None):
        self.name = name
        self.kind = kind
        self.pid = pid
        self.starttime = starttime
        self.argv = argv
        self.log = log
        self.pidfile = pidfile
        self.popen = popen

    def running(self):
        if self.popen is not None and self.popen.poll() is not None:
            return False
        return alive(self.pid, self.starttime)

    def exit_status(self):
        """The exit status when this process is our child and has ended, else None."""
        if self.popen is None:
            return None
        return self.popen.poll()

    @classmethod
    def load(cls, pidfile):
        with open(pidfile) as f:
            d = json.load(f)
        return cls(d["name"], d["kind"], d["pid"], d["start"], d["argv"], d.get("log"),
                   Path(pidfile))

    def save(self):
        tmp = self.pidfile.with_suffix(".tmp")
        with open(tmp, "w") as f:
            json.dump({"name": self.name, "kind": self.kind, "pid": self.pid,
                       "start": self.starttime, "argv": self.argv, "log": str(self.log)}, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.pidfile)

    def stop(self, timeout=10.0):
        """SIGTERM to the process group, SIGKILL after `timeout`; waits for the group."""
        if self.running() or group_members(self.pid):
            _signal_group(self.pid, signal.SIGTERM)
            if not _wait_group(self.pid, self.popen, timeout):
                _signal_group(self.pid, signal.SIGKILL)
                _wait_group(self.pid, self.popen, timeout)
        if self.popen is not None:
            try:
                self.popen.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
        try:
            self.pidfile.unlink()
        except FileNotFoundError:
            pass


def _may_have_members(pgid):
    """False once process group `pgid` is empty, told by one kill(2) of
    signal 0 rather than a walk of /proc. Zombies still answer it, so a
    group that does is looked at closely (group_members, live_groups)."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def live_groups():
    """{process group: [pid]} of every live process, from one walk of /proc."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        st = _stat(int(entry))
        if _running(int(entry), st):
            out.setdefault(st[1], []).append(int(entry))
    return out


def _wait_groups(processes, deadline):
    """Waits until no process of `processes` has a live group member (our
    children reaped as they end); returns those still alive at `deadline`."""
    live = list(processes)
    while True:
        for p in live:
            if p.popen is not None:
                p.popen.poll()
        live = [p for p in live if _may_have_members(p.pid)]
        if live:
            groups = live_groups()
            live = [p for p in live if p.pid in groups]
        if not live or time.monotonic() >= deadline:
            return live
        time.sleep(0.02)


def stop_all(processes, timeout=10.0):
    """Stops several processes side by side: SIGTERM to every group, SIGKILL
    to the groups still alive after `timeout`; returns once every group has
    ended (each walk of /proc serves all of them)."""
    processes = list(processes)
    groups = live_groups()
    live = [p for p in processes if p.pid in groups or p.running()]
    for p in live:
        _signal_group(p.pid, signal.SIGTERM)
    live = _wait_groups(live, time.monotonic() + timeout)
    for p in live:
        _signal_group(p.pid, signal.SIGKILL)
    _wait_groups(live, time.monotonic() + timeout)
    for p in processes:
        if p.popen is not None:
            try:
                p.popen.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
        p.pidfile.unlink(missing_ok=True)


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


def _wait_group(pgid, popen, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if popen is not None:
            popen.poll()
        if not _may_have_members(pgid) or not group_members(pgid):
            return True
        time.sleep(0.02)
    return False


def start(name, kind, argv, env, log, piddir, stdout=None, stderr=None, pass_fds=(),
          umask=-1, cwd="/"):
    """Starts `argv` in a new session (process group = pid) and writes its pid file.

    Output goes to the file `log` unless `stdout`/`stderr` are given."""
    piddir.mkdir(parents=True, exist_ok=True)
    out = err = None
    if stdout is None or stderr is None:
        log.parent.mkdir(parents=True, exist_ok=True)
        logf = open(log, "ab", buffering=0)
        out = logf if stdout is None else stdout
        err = logf if stderr is None else stderr
    else:
        logf = None
        out, err = stdout, stderr
    try:
        popen = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, start_new_session=True, pass_fds=pass_fds,
                                 close_fds=True, umask=umask, cwd=cwd)
    finally:
        if logf is not None:
            logf.close()
    st = _stat(popen.pid)
    proc = Process(name, kind, popen.pid, st[2] if st else 0, list(argv), log,
                   piddir / f"{name}.pid", popen)
    proc.save()
    return proc


def load_all(piddir):
    """The processes recorded in `piddir`, by name."""
    out = {}
    if not piddir.is_dir():
        return out
    for p in sorted(piddir.glob("*.pid")):
        try:
            proc = Process.load(p)
        except (OSError, ValueError, KeyError):
            p.unlink(missing_ok=True)
            continue
        out[proc.name] = proc
    return out


def stop_leftovers(root, timeout=5.0):
    """Stops every process still carrying the marker of board `root`."""
    pids = marked_processes(root)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    while pids and time.monotonic() < deadline:
        pids = [p for p in pids if alive(p)]
        time.sleep(0.02)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return pids

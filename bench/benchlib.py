"""What the Python benchmarks share: a process's CPU time and memory
(private and PSS) from /proc, the messages a connection sends as `busctl monitor` sees them, a
bounded wait, and instruction counts of processes run under callgrind."""

import json
import subprocess
import threading
import time
from pathlib import Path


def cpu_ns(pid):
    """CPU time of every thread of `pid` so far (schedstat), in nanoseconds."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total


def status_kb(pid, field):
    """A "VmRSS"-style line of /proc/<pid>/status, in kB; -1 when absent."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return -1


def memory_kb(pid):
    """What process `pid` costs the board, from /proc/<pid>/smaps_rollup, in
    kB: "private" (its pages no other process maps: Private_Clean and
    Private_Dirty), "pss" (its private pages and its share of every shared
    one; the board's processes' PSS add up to the memory they use) and
    "rss" (every page it maps, shared ones whole: not what it costs)."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        key, _, rest = line.partition(":")
        fields[key] = int(rest.split()[0])
    return {"private": fields["Private_Clean"] + fields["Private_Dirty"],
            "pss": fields["Pss"], "rss": fields["Rss"]}


def wait(predicate, what, timeout=60.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(step)
    raise SystemExit(f"timed out waiting for {what}")


def count_kinds(messages):
    kinds = {}
    for m in messages:
        kinds[m] = kinds.get(m, 0) + 1
    return kinds


class Sent:
    """Counts the messages a connection sends, by kind and member; replies
    to the benchmark's own calls (destination `ignored`) are left out."""

    def __init__(self, board, sender, ignored):
        self.sender = sender
        self.ignored = ignored
        self.lock = threading.Lock()
        self.messages = []
        self.proc = subprocess.Popen(
            ["/usr/bin/busctl", f"--address={board.address}", "monitor", "--json=short"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=board.env(), start_new_session=True)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            try:
                m = json.loads(line)
            except ValueError:
                continue
            if m.get("sender") == self.sender and m.get("destination") != self.ignored:
                with self.lock:
                    self.messages.append(f"{m.get('type')} {m.get('member')}")

    def take(self):
        with self.lock:
            out, self.messages = self.messages, []
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class BusRecording:
    """The board's bus as `busctl monitor` records it to `path`, from the
    moment `board.up` starts the fakes (the bus is up then, and the daemons
    come after them): pass `step` to `board.up` as its progress."""

    def __init__(self, board, path):
        self.board = board
        self.path = Path(path)
        self.out = None
        self.proc = None

    def step(self, text):
        if self.proc is None and "fake" in text:
            self.out = self.path.open("w")
            self.proc = subprocess.Popen(
                ["busctl", f"--address={self.board.address}", "monitor", "--json=short"],
                stdout=self.out, stderr=subprocess.DEVNULL)

    def messages(self):
        """Every message recorded so far, as busctl's JSON has it."""
        found = []
        if not self.path.exists():
            return found  # the fakes never started
        for line in self.path.read_text().splitlines():
            try:
                found.append(json.loads(line))
            except ValueError:
                pass  # the line the monitor is writing, or was when it was stopped
        return found

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(10)
            self.out.close()
            self.proc = None


class Callgrind:
    """Runs commands under callgrind and counts their instructions between
    a zeroing of the counters and a dump (callgrind_control), so start-up
    is left out. Disabled, it runs them plainly and counts nothing."""

    def __init__(self, enabled, out_dir):
        self.enabled = enabled
        self.out_dir = Path(out_dir)

    def argv(self, argv):
        if not self.enabled:
            return list(argv)
        return ["valgrind", "-q", "--tool=callgrind",
                f"--callgrind-out-file={self.out_dir}/cg.%p", *argv]

    def _control(self, what, pid):
        subprocess.run(["callgrind_control", what, str(pid)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _dumps(self, pid):
        prefix = f"cg.{pid}."
        found = [p for p in self.out_dir.glob(prefix + "*") if p.name[len(prefix):].isdigit()]
        return sorted(found, key=lambda p: int(p.name[len(prefix):]))

    def zero(self, *pids):
        if self.enabled:
            for pid in pids:
                self._control("-z", pid)

    def dump(self, pid):
        """Instructions of `pid` since it was last zeroed (0 when disabled)."""
        if not self.enabled:
            return 0
        before = len(self._dumps(pid))
        self._control("-d", pid)
        wait(lambda: len(self._dumps(pid)) > before, f"a callgrind dump of {pid}", timeout=60)
        time.sleep(0.2)  # the dump is written after the file appears
        for line in self._dumps(pid)[-1].read_text(errors="replace").splitlines():
            if line.startswith(("totals:", "summary:")):
                return int(line.split(":", 1)[1].split()[0])
        raise SystemExit(f"no totals in the callgrind dump of {pid}")

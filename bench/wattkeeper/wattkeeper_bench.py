#!/usr/bin/python3
"""wattkeeper on the simulated board while nothing changes: its resident
memory after start and over the idle time, the D-Bus messages it sends per
second, and its CPU time.

    build/bench/wattkeeper/wattkeeper_bench [--idle-minutes M] [--window S]

Lays out a board root of its own in /tmp (needs `make stage`), starts the
bus, the fake platform services and wattkeeper alone at time scale 1, waits
for its name and for the power library to mark itself active, then idles M
minutes (default 10). Every S seconds (default 60) it notes the resident
memory (VmRSS), the CPU time of all the daemon's threads (schedstat: the
power library's threads included) and the messages whose sender is the
daemon's unique name, as `busctl monitor` sees them (replies to the
benchmark's own calls left out).
"""

import argparse
import json
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# The build tree's copy of this file has the source tree filled in here.
SOURCE = "@SOURCE_ROOT@"
if SOURCE.startswith("@"):
    SOURCE = str(Path(__file__).resolve().parents[2])
sys.path.insert(0, str(Path(SOURCE) / "sim"))

from boardsim.board import Board  # noqa: E402
from boardsim.hw import shm  # noqa: E402

SERVICE = "xyz.openbmc_project.powerd"


def cpu_ns(pid):
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def status_kb(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return -1


class Sent:
    """Counts the messages a connection sends, by kind and member."""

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


def wait(predicate, what, timeout=120.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise SystemExit(f"timed out waiting for {what}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--idle-minutes", type=float, default=10.0)
    p.add_argument("--window", type=float, default=60.0)
    args = p.parse_args()

    root = Path(tempfile.mkdtemp(prefix="bmc-bench-"))
    board = Board(root, time_scale=1)
    board.up(daemons=["wattkeeper"])
    sent = None
    try:
        with board.client() as c:
            c.wait_name(SERVICE)
            pid = c.pid_of(SERVICE)
            wait(lambda: shm.read(root, 16, 656, 1)[0] == 1, "the power library to be active")
            sent = Sent(board, c.owner(SERVICE), c.conn.get_unique_name())
            time.sleep(2)
            start_rss = status_kb(pid, "VmRSS")
            print(f"wattkeeper pid {pid}: resident after start {start_rss} kB")
            print("| minute | resident | CPU | messages/s | kinds |")
            print("|---|---|---|---|---|")
            sent.take()
            begin = time.monotonic()
            while time.monotonic() - begin < args.idle_minutes * 60:
                t0, c0 = time.monotonic(), cpu_ns(pid)
                time.sleep(args.window)
                took = time.monotonic() - t0
                used = cpu_ns(pid) - c0
                messages = sent.take()
                kinds = {}
                for m in messages:
                    kinds[m] = kinds.get(m, 0) + 1
                print(f"| {(time.monotonic() - begin) / 60:.1f} | {status_kb(pid, 'VmRSS')} kB "
                      f"| {100.0 * used / 1e9 / took:.2f} % | {len(messages) / took:.2f} "
                      f"| {kinds or '-'} |", flush=True)
            print(f"resident {status_kb(pid, 'VmRSS')} kB (after start {start_rss} kB), "
                  f"peak {status_kb(pid, 'VmHWM')} kB")
    finally:
        if sent is not None:
            sent.stop()
        board.down()
        subprocess.run(["rm", "-rf", str(root)], check=False)


if __name__ == "__main__":
    main()

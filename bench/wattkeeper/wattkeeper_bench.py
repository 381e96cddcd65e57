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
benchmark's own calls left out). Beside the daemon, on the same board and
in the same windows, runs the baseline `monitor_baseline`: the bare
stand-in calls of the monitor's 100 ms sample and a bus connection; the
CPU figure is also given as the daemon's CPU to the baseline's.
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The build tree's copy of this file has the source tree filled in here.
SOURCE = "@SOURCE_ROOT@"
if SOURCE.startswith("@"):
    SOURCE = str(Path(__file__).resolve().parents[2])
sys.path.insert(0, str(Path(SOURCE) / "sim"))
sys.path.insert(0, str(Path(SOURCE) / "bench"))

from benchlib import Sent, count_kinds, cpu_ns, status_kb, wait  # noqa: E402
from boardsim.board import Board  # noqa: E402
from boardsim.hw import shm  # noqa: E402

MONITOR_BASELINE = "@MONITOR_BASELINE@"
if MONITOR_BASELINE.startswith("@"):
    MONITOR_BASELINE = str(Path(SOURCE) / "build/bench/wattkeeper/monitor_baseline")
SERVICE = "xyz.openbmc_project.powerd"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--idle-minutes", type=float, default=10.0)
    p.add_argument("--window", type=float, default=60.0)
    args = p.parse_args()

    root = Path(tempfile.mkdtemp(prefix="bmc-bench-"))
    board = Board(root, time_scale=1)
    board.up(daemons=["wattkeeper"])
    sent = None
    base = None
    try:
        base = subprocess.Popen([MONITOR_BASELINE], env=board.env())
        with board.client() as c:
            c.wait_name(SERVICE)
            pid = c.pid_of(SERVICE)
            wait(lambda: shm.read(root, 16, 656, 1)[0] == 1, "the power library to be active",
                 timeout=120.0, step=0.1)
            sent = Sent(board, c.owner(SERVICE), c.conn.get_unique_name())
            time.sleep(2)
            start_rss = status_kb(pid, "VmRSS")
            print(f"wattkeeper pid {pid}: resident after start {start_rss} kB")
            print("| minute | resident | CPU | baseline CPU | ratio | messages/s | kinds |")
            print("|---|---|---|---|---|---|---|")
            sent.take()
            begin = time.monotonic()
            while time.monotonic() - begin < args.idle_minutes * 60:
                t0, c0, b0 = time.monotonic(), cpu_ns(pid), cpu_ns(base.pid)
                time.sleep(args.window)
                took = time.monotonic() - t0
                used = cpu_ns(pid) - c0
                bare = cpu_ns(base.pid) - b0
                messages = sent.take()
                kinds = count_kinds(messages)
                print(f"| {(time.monotonic() - begin) / 60:.1f} | {status_kb(pid, 'VmRSS')} kB "
                      f"| {100.0 * used / 1e9 / took:.2f} % | {100.0 * bare / 1e9 / took:.2f} % "
                      f"| {used / bare if bare else float('nan'):.2f} | {len(messages) / took:.2f} "
                      f"| {kinds or '-'} |", flush=True)
            print(f"resident {status_kb(pid, 'VmRSS')} kB (after start {start_rss} kB), "
                  f"peak {status_kb(pid, 'VmHWM')} kB")
    finally:
        if sent is not None:
            sent.stop()
        if base is not None:
            base.terminate()
            base.wait()
        board.down()
        subprocess.run(["rm", "-rf", str(root)], check=False)


if __name__ == "__main__":
    main()

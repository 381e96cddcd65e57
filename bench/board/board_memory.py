#!/usr/bin/python3
"""Resident memory of every daemon on the simulated board, as `bmcsim up`
runs them (all daemons, the fakes, the sample board's configuration).

    build/bench/board/board_memory [--seconds S] [--time-scale X]

Lays out a board root of its own in /tmp (needs `make stage`), brings it up
with every built daemon at time scale X (default 1), waits until each
daemon runs and the board's sensors are on the bus, lets it run S seconds
(default 30), then prints VmRSS and VmHWM of each daemon and, as the
baseline measured in the same run, of a bare process of the same kind: a
raw sd-bus connection that only waits (`busctl monitor` is no use, it
buffers), i.e. the libraries and a bus connection and nothing of the
daemon's own. The ratio is the daemon's resident memory to that baseline.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = "@SOURCE_ROOT@"
if SOURCE.startswith("@"):
    SOURCE = str(Path(__file__).resolve().parents[2])
sys.path.insert(0, str(Path(SOURCE) / "sim"))

from boardsim.board import Board  # noqa: E402

# A client with one bus connection that waits, as small as a C++ program on
# sd-bus gets: the baseline of a daemon's resident memory.
BASELINE = "@BASELINE@"


def status_kb(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--time-scale", default="1")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="bmc-mem-", dir="/tmp")
    Path(root).chmod(0o755)
    board = Board(root, time_scale=args.time_scale)
    base = None
    try:
        board.up()
        deadline = time.monotonic() + 60
        with board.client() as c:
            while not c.sensors():
                if time.monotonic() > deadline:
                    raise SystemExit("no sensors on the board after 60 s")
                time.sleep(0.2)
        base = subprocess.Popen([BASELINE], env=board.env(), stdin=subprocess.DEVNULL)
        time.sleep(args.seconds)
        rows = [r for r in board.status() if r.kind == "daemon"]
        if base.poll() is not None:
            raise SystemExit(f"the baseline process ended with status {base.returncode}")
        base_rss = status_kb(base.pid, "VmRSS")
        print(f"board up {args.seconds:g} s at time scale {args.time_scale}; baseline "
              f"(bare sd-bus connection) {base_rss} kB")
        print(f"{'daemon':<16} {'state':<10} {'VmRSS kB':>9} {'VmHWM kB':>9} {'ratio':>6}")
        for r in rows:
            name = r.name[len("daemon-"):]
            if not r.running:
                print(f"{name:<16} {r.state}")
                continue
            rss = status_kb(r.pid, "VmRSS")
            print(f"{name:<16} {r.state:<10} {rss:>9} {status_kb(r.pid, 'VmHWM'):>9} "
                  f"{rss / base_rss:>6.2f}")
    finally:
        if base is not None:
            base.terminate()
            base.wait(10)
        board.down()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

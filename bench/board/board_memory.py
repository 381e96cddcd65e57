#!/usr/bin/python3
"""What every daemon costs in memory on the simulated board, and its
start-up, as `bmcsim up` runs them (all daemons, the fakes, the sample
board's configuration).

    build/bench/board/board_memory [--seconds S] [--time-scale X]

Lays out a board root of its own in /tmp (needs `make stage`), brings it up
with every built daemon at time scale X (default 1), recording the board's
bus with `busctl monitor` from before the daemons start, and waits until
each daemon runs and the board's sensors are on the bus. Then, for each
daemon, its start-up: the CPU time it has used so far (every thread's
`schedstat`) and the time from its process's start to the first well-known
name its connection took (the bus's timestamp of the NameOwnerChanged; "-"
for a daemon that takes none). After S seconds more (default 30) its memory
as the board pays it (smaps_rollup): its private pages (clean and dirty,
mapped by no other process) and its PSS (those and its share of each page
it shares), each beside the baseline measured in the same run: a bare
sdbus-c++ program (one connection, one object with one property, the
library's loop), i.e. the libraries and a bus connection and nothing of the
daemon's own. "beyond" is the daemon's private memory less the baseline's:
what the daemon itself holds. Last, the board's sums: every daemon's
private memory and PSS added up (the PSS of the processes of a board add up
to the memory they use), and the same for as many baselines.
"""

import argparse
import os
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
sys.path.insert(0, str(Path(SOURCE) / "bench"))

from benchlib import BusRecording, cpu_ns, memory_kb  # noqa: E402
from boardsim import procs  # noqa: E402
from boardsim.board import Board  # noqa: E402

# A bare sdbus-c++ program (one connection, one object, the library's loop):
# the baseline of a daemon's memory.
BASELINE = "@BASELINE@"


def started_at(pid):
    """The realtime second at which process `pid` started (to a clock tick)."""
    ticks = procs.start_ticks(pid)
    if ticks is None:
        raise SystemExit(f"process {pid} ended while measured")
    uptime = float(Path("/proc/uptime").read_text().split()[0])
    return time.time() - uptime + ticks / os.sysconf("SC_CLK_TCK")


def names_taken(messages):
    """{well-known name: realtime second it was first taken} from the
    bus's messages."""
    taken = {}
    for m in messages:
        data = m.get("payload", {}).get("data", [])
        if (m.get("member") == "NameOwnerChanged" and len(data) == 3
                and not str(data[0]).startswith(":") and data[2]):
            taken.setdefault(str(data[0]), m.get("timestamp-realtime", 0) / 1e6)
    return taken


def first_names(client, taken):
    """{pid: realtime second of the first well-known name its connection took}
    for the names that still have an owner."""
    first = {}
    for name, when in taken.items():
        try:
            pid = client.pid_of(name)
        except Exception:  # pylint: disable=broad-except
            continue  # its owner has gone since
        first[pid] = min(when, first.get(pid, when))
    return first


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--time-scale", default="1")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="bmc-mem-", dir="/tmp")
    Path(root).chmod(0o755)
    board = Board(root, time_scale=args.time_scale)
    recording = BusRecording(board, Path(root) / "monitor.json")
    base = None
    try:
        board.up(progress=recording.step)
        deadline = time.monotonic() + 60
        with board.client() as c:
            while not c.sensors():
                if time.monotonic() > deadline:
                    raise SystemExit("no sensors on the board after 60 s")
                time.sleep(0.2)
            rows = [r for r in board.status() if r.kind == "daemon"]
            start_cpu = {r.pid: cpu_ns(r.pid) for r in rows if r.running}
            named = first_names(c, names_taken(recording.messages()))
        start_at = {r.pid: started_at(r.pid) for r in rows if r.running}
        base = subprocess.Popen([BASELINE], env=board.env(), stdin=subprocess.DEVNULL)
        time.sleep(args.seconds)
        if base.poll() is not None:
            raise SystemExit(f"the baseline process ended with status {base.returncode}")
        base_mem = memory_kb(base.pid)
        print(f"board up {args.seconds:g} s at time scale {args.time_scale}; baseline "
              f"(bare sdbus-c++ program): private {base_mem['private']} kB, "
              f"PSS {base_mem['pss']} kB")
        print(f"{'daemon':<16} {'state':<10} {'private kB':>10} {'ratio':>6} {'beyond kB':>9} "
              f"{'PSS kB':>7} {'ratio':>6} {'start CPU ms':>12} {'name after ms':>13}")
        now = {r.name: r for r in board.status()}
        total = {"private": 0, "pss": 0}
        measured = 0
        for r in rows:
            name = r.name[len("daemon-"):]
            if not r.running:
                print(f"{name:<16} {r.state}")
                continue
            if r.name not in now or now[r.name].pid != r.pid or not now[r.name].running:
                print(f"{name:<16} ended or restarted while measured")
                continue
            mem = memory_kb(r.pid)
            measured += 1
            for key in total:
                total[key] += mem[key]
            after = (f"{(named[r.pid] - start_at[r.pid]) * 1000:.0f}" if r.pid in named
                     else "-")
            print(f"{name:<16} {r.state:<10} {mem['private']:>10} "
                  f"{mem['private'] / base_mem['private']:>6.2f} "
                  f"{mem['private'] - base_mem['private']:>9} {mem['pss']:>7} "
                  f"{mem['pss'] / base_mem['pss']:>6.2f} {start_cpu[r.pid] / 1e6:>12.1f} "
                  f"{after:>13}")
        print(f"the board's {measured} daemons: private {total['private']} kB, "
              f"PSS {total['pss']} kB; as many baselines: private "
              f"{measured * base_mem['private']} kB, PSS {measured * base_mem['pss']} kB")
    finally:
        if base is not None:
            base.terminate()
            base.wait(10)
        recording.stop()
        board.down()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

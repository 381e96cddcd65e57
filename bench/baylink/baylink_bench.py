#!/usr/bin/python3
"""baylink_tool on the simulated backplane bus: loops per second, I2C
transfers per loop and CPU time per loop, with 1 and with 4 workers.

    build/bench/baylink/baylink_bench [--seconds S] [--threads N,...]

Lays out a board root of its own in /tmp (needs `make stage`; nothing is
started on it), then runs the installed baylink_tool on the sample board's
SEP (planar 0 pout 1: bus 12, 0xc6) with -d 0 and each thread count
(default 1 and 4) for S seconds (default 10), at time scale 1 and
LOG_LEVEL CRITICAL. The figures are taken between the first and the last
report the tool prints (every 2 s): the loops from the reports, the
transfers the SEP answered (its state file's count) and the CPU time of all
the tool's threads (schedstat), both read as soon as the report is seen.
"""

import argparse
import os
import re
import signal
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
sys.path.insert(0, str(Path(SOURCE) / "bench"))

from benchlib import cpu_ns  # noqa: E402
from boardsim.board import Board  # noqa: E402
from boardsim.hw import i2c  # noqa: E402

BUS, SEP = 12, 0xC6
REPORT_END = "=" * 68 + "\n\n"
WORKER = re.compile(rb"thread: +\d+, loops: +(\d+), i2c errs: +(\d+), cmp errs: +(\d+)\n")


class Reports:
    """Reads the tool's standard error; at each complete report notes the
    time, the loops, the errors, the SEP's transfers and the tool's CPU."""

    def __init__(self, proc, root):
        self.proc = proc
        self.root = root
        self.samples = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        end = REPORT_END.encode()
        while True:
            chunk = os.read(self.proc.stderr.fileno(), 1 << 16)
            if not chunk:
                return
            pending += chunk
            while True:
                at = pending.find(b"OPTIONS:")
                stop = pending.find(end, at) if at >= 0 else -1
                if stop < 0:
                    # Keep only what a report still to come may need.
                    pending = pending[at:] if at >= 0 else pending[-200:]
                    break
                report = pending[at:stop]
                pending = pending[stop + len(end):]
                self._note(report)

    def _note(self, report):
        now = time.monotonic()
        transfers = i2c.transfers(self.root, BUS, SEP)
        cpu = cpu_ns(self.proc.pid)
        workers = [tuple(int(v) for v in m.groups()) for m in WORKER.finditer(report)]
        with self.lock:
            self.samples.append({"time": now, "transfers": transfers, "cpu": cpu,
                                 "loops": sum(w[0] for w in workers),
                                 "errors": sum(w[1] + w[2] for w in workers)})

    def taken(self):
        with self.lock:
            return list(self.samples)


def run(board, threads, seconds):
    env = board.env({"LOG_LEVEL": "CRITICAL"})
    tool = board.program("baylink_tool")
    proc = subprocess.Popen([str(tool), "-t", str(threads), "-d", "0"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    reports = Reports(proc, board.root)
    try:
        # The first report comes before the workers have started.
        deadline = time.monotonic() + seconds + 30
        while time.monotonic() < deadline:
            s = [x for x in reports.taken() if x["loops"] > 0]
            if len(s) >= 2 and s[-1]["time"] - s[0]["time"] >= seconds:
                break
            if proc.poll() is not None:
                raise SystemExit(f"baylink_tool ended with status {proc.returncode}")
            time.sleep(0.05)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)
    s = [x for x in reports.taken() if x["loops"] > 0]
    if len(s) < 2:
        raise SystemExit("baylink_tool printed fewer than two reports with loops")
    first, last = s[0], s[-1]
    loops = last["loops"] - first["loops"]
    took = last["time"] - first["time"]
    return {"threads": threads, "seconds": took, "loops": loops,
            "rate": loops / took, "transfers": (last["transfers"] - first["transfers"]) / loops,
            "cpu_us": (last["cpu"] - first["cpu"]) / 1000 / loops,
            "errors": last["errors"]}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--threads", default="1,4")
    args = p.parse_args()

    root = Path(tempfile.mkdtemp(prefix="bmc-bench-"))
    os.chmod(root, 0o755)
    board = Board(root, time_scale=1)
    try:
        board.layout()
        print("| workers | seconds | loops | loops/s | transfers per loop | CPU per loop "
              "| errors |")
        print("|---|---|---|---|---|---|---|")
        for threads in (int(t) for t in args.threads.split(",")):
            r = run(board, threads, args.seconds)
            print(f"| {r['threads']} | {r['seconds']:.1f} | {r['loops']} | {r['rate']:.0f} "
                  f"| {r['transfers']:.4f} | {r['cpu_us']:.1f} µs | {r['errors']} |", flush=True)
    finally:
        subprocess.run(["rm", "-rf", str(root)], check=False)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""memheatprobe on the simulated board: its CPU time per poll, its resident
memory, and the D-Bus messages it sends per second, with the host on and
nothing changing, and with the host off.

    build/bench/memheatprobe/memheatprobe_bench [--seconds S] [--rounds N]

Lays out a board root of its own in /tmp (needs `make stage`), starts the
bus, the fake platform services and memheatprobe alone at time scale 1
(polls every 500 ms, two sensors), waits for both sensors and then, for N
rounds (default 3), measures two phases of S seconds each (default 20):
the host on with segment 14 unchanged, then the host off (the unavailable
path, which writes Value = NaN on every poll). CPU time is the daemon's
threads' schedstat run time; messages are those whose sender is the
daemon's unique name, as `busctl monitor` sees them.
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

SERVICE = "xyz.openbmc_project.MemHeatProbe"
SENSORS = ["/xyz/openbmc_project/sensors/temperature/DIMM_Max_CPU1",
           "/xyz/openbmc_project/sensors/temperature/DIMM_Max_CPU2"]
HOST = "xyz.openbmc_project.State.Host"
HOST_PATH = "/xyz/openbmc_project/state/host0"
RUNNING = "xyz.openbmc_project.State.Host.HostState.Running"
OFF = "xyz.openbmc_project.State.Host.HostState.Off"
POLLS_PER_SECOND = 2 * 2  # two sensors, every 500 ms


def cpu_ns(pid):
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        total += int((task / "schedstat").read_text().split()[0])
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
            # Replies to the benchmark's own calls are not the daemon's doing.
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


def is_number(v):
    return v == v  # NaN is the only value that differs from itself


def wait(predicate, what, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def phase(pid, sent, seconds):
    sent.take()
    start = time.monotonic()
    before = cpu_ns(pid)
    time.sleep(seconds)
    used = cpu_ns(pid) - before
    took = time.monotonic() - start
    messages = sent.take()
    kinds = {}
    for m in messages:
        kinds[m] = kinds.get(m, 0) + 1
    return {"cpu_us_per_poll": used / 1000.0 / (took * POLLS_PER_SECOND),
            "messages_per_s": len(messages) / took,
            "kinds": {k: round(v / took, 2) for k, v in sorted(kinds.items())}}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()

    root = Path(tempfile.mkdtemp(prefix="bmc-bench-"))
    board = Board(root, time_scale=1)
    board.up(daemons=["memheatprobe"])
    sent = None
    try:
        with board.client() as c:
            c.wait_name(SERVICE)
            wait(lambda: all(is_number(c.get(SERVICE, s, "xyz.openbmc_project.Sensor.Value",
                                             "Value")) for s in SENSORS), "both sensors")
            pid = c.pid_of(SERVICE)
            sent = Sent(board, c.owner(SERVICE), c.conn.get_unique_name())
            time.sleep(2)
            print(f"memheatprobe pid {pid}, {args.rounds} rounds of {args.seconds:g} s per phase")
            print("| round | host on: CPU/poll | msgs/s | host off: CPU/poll | msgs/s | off: kinds |")
            print("|---|---|---|---|---|---|")
            for r in range(args.rounds):
                c.set(HOST, HOST_PATH, HOST, "CurrentHostState", RUNNING, "s")
                # Trusted again 10 s after the host turns on.
                wait(lambda: all(c.get(SERVICE, s, "xyz.openbmc_project.State.Decorator."
                                       "Availability", "Available") for s in SENSORS),
                     "the sensors to be available", timeout=30)
                on = phase(pid, sent, args.seconds)
                c.set(HOST, HOST_PATH, HOST, "CurrentHostState", OFF, "s")
                time.sleep(1)
                off = phase(pid, sent, args.seconds)
                print(f"| {r + 1} | {on['cpu_us_per_poll']:.1f} µs | {on['messages_per_s']:.2f} "
                      f"| {off['cpu_us_per_poll']:.1f} µs | {off['messages_per_s']:.2f} "
                      f"| {off['kinds']} |", flush=True)
                if on["messages_per_s"] > 0:
                    print(f"  host on sent: {on['kinds']}")
            print(f"resident {status_kb(pid, 'VmRSS')} kB, peak {status_kb(pid, 'VmHWM')} kB")
    finally:
        if sent is not None:
            sent.stop()
        board.down()
        subprocess.run(["rm", "-rf", str(root)], check=False)


if __name__ == "__main__":
    main()

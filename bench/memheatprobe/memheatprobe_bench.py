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

The baseline, measured in the same phases, is `poll_baseline`: a process
with a bus connection that makes the daemon's shared-memory reads at the
same rate and publishes nothing; the ratio is the daemon's CPU per poll to
the baseline's. With --callgrind both run under callgrind and each phase's
instructions are counted too (start-up left out).
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import dbus

# The build tree's copy of this file has the source tree filled in here.
SOURCE = "@SOURCE_ROOT@"
if SOURCE.startswith("@"):
    SOURCE = str(Path(__file__).resolve().parents[2])
sys.path.insert(0, str(Path(SOURCE) / "sim"))
sys.path.insert(0, str(Path(SOURCE) / "bench"))

from benchlib import Callgrind, Sent, count_kinds, cpu_ns, status_kb, wait  # noqa: E402
from boardsim.board import Board  # noqa: E402

POLL_BASELINE = "@POLL_BASELINE@"
SERVICE = "xyz.openbmc_project.MemHeatProbe"
SENSORS = ["/xyz/openbmc_project/sensors/temperature/DIMM_Max_CPU1",
           "/xyz/openbmc_project/sensors/temperature/DIMM_Max_CPU2"]
HOST = "xyz.openbmc_project.State.Host"
HOST_PATH = "/xyz/openbmc_project/state/host0"
RUNNING = "xyz.openbmc_project.State.Host.HostState.Running"
OFF = "xyz.openbmc_project.State.Host.HostState.Off"
POLLS_PER_SECOND = 2 * 2  # two sensors, every 500 ms
# The daemon's reads: segment 14, two bytes per CPU from offset 664.
BASELINE_ARGS = ["shm", "14", "664", "2", "2", "500"]


def is_number(v):
    return v == v  # NaN is the only value that differs from itself


def reading(c, sensor):
    """The sensor's Value; NaN while it is not on the bus yet."""
    try:
        return c.get(SERVICE, sensor, "xyz.openbmc_project.Sensor.Value", "Value")
    except dbus.exceptions.DBusException:
        return float("nan")


def phase(pid, base, cg, sent, seconds):
    sent.take()
    cg.zero(pid, base)
    start = time.monotonic()
    before, base_before = cpu_ns(pid), cpu_ns(base)
    time.sleep(seconds)
    used, base_used = cpu_ns(pid) - before, cpu_ns(base) - base_before
    took = time.monotonic() - start
    messages = sent.take()
    polls = took * POLLS_PER_SECOND
    ins, base_ins = cg.dump(pid), cg.dump(base)
    return {"cpu_us_per_poll": used / 1000.0 / polls,
            "ratio": used / base_used if base_used else float("nan"),
            "ins_k_per_poll": ins / 1000.0 / polls,
            "ins_ratio": ins / base_ins if base_ins else float("nan"),
            "messages_per_s": len(messages) / took,
            "kinds": {k: round(v / took, 2) for k, v in sorted(count_kinds(messages).items())}}


def cell(r):
    text = f"{r['cpu_us_per_poll']:.1f} µs ({r['ratio']:.2f})"
    if r["ins_k_per_poll"]:
        text += f", {r['ins_k_per_poll']:.1f} k ins ({r['ins_ratio']:.2f})"
    return text


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--callgrind", action="store_true",
                   help="run the daemon and the baseline under callgrind, count instructions")
    args = p.parse_args()

    root = Path(tempfile.mkdtemp(prefix="bmc-bench-"))
    board = Board(root, time_scale=1)
    cg = Callgrind(args.callgrind, root)
    own = []  # processes started here rather than by the board
    # Under callgrind the daemon is started here, wrapped; otherwise the
    # board's supervisor starts it as `bmcsim up` does.
    board.up(daemons=[] if args.callgrind else ["memheatprobe"])
    sent = None
    try:
        if args.callgrind:
            own.append(subprocess.Popen(cg.argv([str(board.program("memheatprobe"))]),
                                        env=board.env(), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        base = subprocess.Popen(cg.argv([POLL_BASELINE, *BASELINE_ARGS]), env=board.env())
        own.append(base)
        with board.client() as c:
            c.wait_name(SERVICE, timeout=300)
            wait(lambda: all(is_number(reading(c, s)) for s in SENSORS), "both sensors",
                 timeout=300)
            pid = c.pid_of(SERVICE)
            sent = Sent(board, c.owner(SERVICE), c.conn.get_unique_name())
            time.sleep(2)
            print(f"memheatprobe pid {pid}, {args.rounds} rounds of {args.seconds:g} s per phase"
                  f"{', under callgrind' if args.callgrind else ''}; CPU per poll (ratio to the "
                  "baseline)")
            print("| round | host on: CPU/poll | msgs/s | host off: CPU/poll | msgs/s | off: kinds |")
            print("|---|---|---|---|---|---|")
            for r in range(args.rounds):
                c.set(HOST, HOST_PATH, HOST, "CurrentHostState", RUNNING, "s")
                # Trusted again 10 s after the host turns on.
                wait(lambda: all(c.get(SERVICE, s, "xyz.openbmc_project.State.Decorator."
                                       "Availability", "Available") for s in SENSORS),
                     "the sensors to be available", timeout=30)
                on = phase(pid, base.pid, cg, sent, args.seconds)
                c.set(HOST, HOST_PATH, HOST, "CurrentHostState", OFF, "s")
                time.sleep(1)
                off = phase(pid, base.pid, cg, sent, args.seconds)
                print(f"| {r + 1} | {cell(on)} | {on['messages_per_s']:.2f} "
                      f"| {cell(off)} | {off['messages_per_s']:.2f} "
                      f"| {off['kinds']} |", flush=True)
                if on["messages_per_s"] > 0:
                    print(f"  host on sent: {on['kinds']}")
            print(f"resident {status_kb(pid, 'VmRSS')} kB, peak {status_kb(pid, 'VmHWM')} kB")
    finally:
        if sent is not None:
            sent.stop()
        for proc in own:
            proc.terminate()
            proc.wait(timeout=30)
        board.down()
        subprocess.run(["rm", "-rf", str(root)], check=False)


if __name__ == "__main__":
    main()

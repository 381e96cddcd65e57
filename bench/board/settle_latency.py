#!/usr/bin/python3
"""How long after its configuration settles railokprobe has published its
last sensor, on the simulated board.

    build/bench/board/settle_latency [--runs N]

Each run lays out a board root of its own in /tmp (needs `make stage`) and
brings it up as `bmcsim up` does (every built daemon, the fakes, the sample
board's configuration, time scale 1), recording the board's bus with
`busctl monitor` from before the daemons start. The configuration manager's
last PropertiesChanged of railokprobe's configuration interface starts the
daemon's 1 s settle timer; the figure is the time from that signal to the
last InterfacesAdded of a railokprobe sensor, less the 1 s, in milliseconds
(both times are the bus's own timestamps of the messages). Prints each run
and the median of N runs (default 5).
"""

import argparse
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

SOURCE = "@SOURCE_ROOT@"
if SOURCE.startswith("@"):
    SOURCE = str(Path(__file__).resolve().parents[2])
sys.path.insert(0, str(Path(SOURCE) / "sim"))
sys.path.insert(0, str(Path(SOURCE) / "bench"))

from benchlib import BusRecording  # noqa: E402
from boardsim.board import Board  # noqa: E402

BUS_NAME = "xyz.openbmc_project.RailOkProbe"
CONFIG_INTERFACE = "xyz.openbmc_project.Configuration.RailOkProbes"
SENSOR_ROOT = "/xyz/openbmc_project/sensors/railokprobes/"
SETTLE_S = 1.0


def latency(messages):
    """(ms beyond the settle time, sensors published) from the monitor's
    messages; None when either end is missing."""
    owner = None
    settled_from = None
    published = {}
    for m in messages:
        seconds = m.get("timestamp-realtime", 0) / 1e6
        data = m.get("payload", {}).get("data", [])
        member = m.get("member")
        if member == "NameOwnerChanged" and len(data) == 3 and data[0] == BUS_NAME and data[2]:
            owner = data[2]
        elif member == "PropertiesChanged" and data and str(data[0]).startswith(CONFIG_INTERFACE):
            settled_from = seconds
        elif (member == "InterfacesAdded" and data and m.get("sender") == owner
              and str(data[0]).startswith(SENSOR_ROOT)):
            published[data[0]] = seconds
    if settled_from is None or not published:
        return None
    return (max(published.values()) - settled_from - SETTLE_S) * 1000, len(published)


def one_run():
    root = tempfile.mkdtemp(prefix="bmc-settle-", dir="/tmp")
    Path(root).chmod(0o755)
    board = Board(root, time_scale="1")
    recording = BusRecording(board, Path(root) / "monitor.json")
    try:
        board.up(progress=recording.step)
        board.wait_sensors_settled(quiet=3.0)
    finally:
        recording.stop()
        board.down()
    messages = recording.messages()
    shutil.rmtree(root, ignore_errors=True)
    return latency(messages)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    figures = []
    for run in range(1, args.runs + 1):
        found = one_run()
        if found is None:
            raise SystemExit(f"run {run}: the settle signal or railokprobe's sensors were not seen")
        ms, sensors = found
        figures.append(ms)
        print(f"run {run}: {sensors} sensors, the last {ms:.1f} ms after the 1 s settle time")
    print(f"median {statistics.median(figures):.1f} ms (from {min(figures):.1f} to "
          f"{max(figures):.1f})")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The simulated board's start-up: `bmcsim up` until every sensor of the
sample board is on the bus.

    build/bench/board/board_startup [--runs N] [--time-scale X]

Each run lays out a board root of its own in /tmp (needs `make stage`) and
brings it up as `bmcsim up` does (every built daemon under the supervisor,
the fakes, the sample board's configuration, time scale X, default 1), then
waits until every sensor the board has is there: the set a first run found
once it stopped changing for 5 s. Prints each run's steps (layout; syslog
sink and bus; fakes; daemons; the configuration announced; the last sensor
there) and the median of N runs (default 5). The baseline, measured in
every run: the staged tree laid out as the layout does it (programs and
libraries hard-linked, the rest copied) against a copy of the whole tree,
which is what the layout did before.
"""

import argparse
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

SOURCE = "@SOURCE_ROOT@"
if SOURCE.startswith("@"):
    SOURCE = str(Path(__file__).resolve().parents[2])
sys.path.insert(0, str(Path(SOURCE) / "sim"))

from boardsim import paths  # noqa: E402
from boardsim import board as board_module  # noqa: E402
from boardsim.board import Board  # noqa: E402

STEPS = ("layout", "bus", "fakes", "daemons", "announce", "sensors")


def bring_up(scale, wanted=None):
    """One board up: ({step: seconds from the start}, the sensors seen)."""
    root = tempfile.mkdtemp(prefix="bmc-up-", dir="/tmp")
    Path(root).chmod(0o755)
    board = Board(root, time_scale=scale)
    marks = {}
    start = time.monotonic()
    # Board.up tells each step as it begins: each ends where the next begins.
    order = iter(STEPS)

    def step(_text):
        name = next(order)
        if name != "layout":
            marks[STEPS[STEPS.index(name) - 1]] = time.monotonic() - start
    try:
        board.up(progress=step)
        for name in STEPS[:-1]:
            marks.setdefault(name, time.monotonic() - start)
        with board.client() as c:
            if wanted is None:
                board.wait_sensors_settled(quiet=5.0)
                seen = set(c.sensors())
            else:
                deadline = time.monotonic() + 120
                while not wanted <= (seen := set(c.sensors())):
                    if time.monotonic() > deadline:
                        raise SystemExit(f"{len(wanted - seen)} sensors missing after 120 s")
                    time.sleep(0.02)
        marks["sensors"] = time.monotonic() - start
        return marks, seen
    finally:
        board.down()
        shutil.rmtree(root, ignore_errors=True)


def lay_out_stage(copy):
    """Seconds to lay the staged tree out in a directory of its own: as the
    layout does (programs and libraries linked), or as a whole copy."""
    target = tempfile.mkdtemp(prefix="bmc-tree-", dir="/tmp")
    start = time.monotonic()
    if copy:
        shutil.copytree(paths.stage_dir(), target, symlinks=True, dirs_exist_ok=True)
    else:
        board_module._lay_tree(paths.stage_dir(), target, link=board_module._is_elf)
    seconds = time.monotonic() - start
    shutil.rmtree(target, ignore_errors=True)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--time-scale", default="1")
    args = parser.parse_args()
    if not 1 <= args.runs <= 100:
        parser.error("--runs must be 1 to 100")
    _, wanted = bring_up(args.time_scale)
    print(f"{len(wanted)} sensors on the settled board; time scale {args.time_scale}; "
          "seconds from the start of up to the end of each step")
    print(f"{'run':<5}" + "".join(f"{s:>10}" for s in STEPS)
          + f"{'tree':>10}{'copied':>10}{'ratio':>8}")
    rows = []
    for run in range(1, args.runs + 1):
        marks, _ = bring_up(args.time_scale, wanted)
        # Alternately first, so that a cache warmed by one helps both.
        linked, copied = ((lay_out_stage(False), lay_out_stage(True)) if run % 2 else
                          reversed((lay_out_stage(True), lay_out_stage(False))))
        rows.append((marks, linked, copied))
        print(f"{run:<5}" + "".join(f"{marks[s]:>10.2f}" for s in STEPS)
              + f"{linked:>10.3f}{copied:>10.3f}{linked / copied:>8.2f}", flush=True)
    median = {s: statistics.median(m[s] for m, _, _ in rows) for s in STEPS}
    linked = statistics.median(r[1] for r in rows)
    copied = statistics.median(r[2] for r in rows)
    print(f"{'med':<5}" + "".join(f"{median[s]:>10.2f}" for s in STEPS)
          + f"{linked:>10.3f}{copied:>10.3f}{linked / copied:>8.2f}")
    print(f"up -> all {len(wanted)} sensors present: median {median['sensors']:.2f} s; the staged "
          f"tree laid out in {linked:.3f} s against {copied:.3f} s for a copy of it")

if __name__ == "__main__":
    main()

"""The integration tests split into shares that run side by side.

meson runs the suite as several tests, integration-1 to integration-N; each
sets BMC_TEST_SHARD to "K/N" and conftest.py keeps the test files of share
K (all of a file's tests stay in one share: a module's fixtures, such as the
board of test_restart.py, are made once). Every board is private (its own
root, bus and IPC names), so the shares do not meet.

The files are dealt out by their running time, longest first, each to the
share with the least time so far. The times come from durations.json,
measured on an earlier run; a file not listed there (a new one) counts as
its number of tests times the median time per test of the listed files, so
a new file joins a share by itself. To measure again after a run:

    python3 tests/integration/shards.py build/meson-logs/integration-*.xml \\
        > tests/integration/durations.json
"""

import json
import statistics
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

ENV = "BMC_TEST_SHARD"
DURATIONS = Path(__file__).resolve().parent / "durations.json"
# Seconds per test when nothing has been measured at all.
DEFAULT_PER_TEST = 5.0


def parse(text):
    """(K, N) from "K/N" with 1 <= K <= N; ValueError otherwise."""
    try:
        k, n = (int(part) for part in text.split("/"))
    except ValueError:
        raise ValueError(f"{ENV}={text!r} is not K/N (such as 2/4)") from None
    if not 1 <= k <= n:
        raise ValueError(f"{ENV}={text!r}: K must be between 1 and N")
    return k, n


def load_durations(path=DURATIONS):
    try:
        data = json.loads(Path(path).read_text())
    except FileNotFoundError:
        return {}
    return {str(f): float(s) for f, s in data.items()}


def assign(tests, durations, shares):
    """{file: share index 0..shares-1} for `tests` ({file: number of
    tests}), dealt out by the measured `durations` ({file: seconds})."""
    per_test = [durations[f] / n for f, n in tests.items() if f in durations and n]
    median = statistics.median(per_test) if per_test else DEFAULT_PER_TEST
    weight = {f: durations.get(f, median * n) for f, n in tests.items()}
    load = [0.0] * shares
    owner = {}
    for f in sorted(tests, key=lambda f: (-weight[f], f)):
        i = min(range(shares), key=lambda s: (load[s], s))
        owner[f] = i
        load[i] += weight[f]
    return owner


def measured(junit_files):
    """{file: seconds} summed over the test cases of junit XML reports."""
    out = {}
    for report in junit_files:
        for case in ET.parse(report).iter("testcase"):
            module = case.get("classname", "").split(".")[0]
            if module:
                f = module + ".py"
                out[f] = out.get(f, 0.0) + float(case.get("time", 0))
    return out


def main(argv):
    if len(argv) < 2:
        print(f"usage: {argv[0]} JUNIT.xml...", file=sys.stderr)
        return 2
    times = measured(argv[1:])
    json.dump({f: round(s, 1) for f, s in sorted(times.items())}, sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

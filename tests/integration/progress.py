#!/usr/bin/python3
"""How far each integration share has come, while `make test` runs.

meson shows a test's output only once it ends, and the integration shares
run for minutes. Each share (BMC_TEST_SHARD=K/N, see shards.py) keeps the
file BMC_TEST_PROGRESS names, <build>/meson-logs/integration-K.progress
(meson.build sets both), up to date: tests done, failed, of the total
(conftest.py calls `Progress`). `make test` runs meson through
this script, which prints one line whenever a share moves on:

    progress.py BUILD_DIR COMMAND...

    integration: 1: 12/40  2: 30/41 (1 failed)  3: 9/38  4: 40/40  5: 22/39

and ends with the command's exit status.
"""

import json
import os
import subprocess
import sys
import threading
from pathlib import Path

ENV = "BMC_TEST_PROGRESS"
# How often the files are looked at, in seconds.
PERIOD = 15.0


class Progress:
    """The progress file of one share, written whole at each change."""

    def __init__(self, path, total):
        self.path = Path(path)
        self.done = self.failed = 0
        self.total = total
        self._write()

    def test_done(self, failed):
        self.done += 1
        self.failed += bool(failed)
        self._write()

    def _write(self):
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            tmp = self.path.with_suffix(".tmp")
            tmp.write_text(json.dumps({"done": self.done, "failed": self.failed,
                                       "total": self.total}))
            os.replace(tmp, self.path)
        except OSError:
            pass  # progress is a courtesy; the tests go on without it


def read_all(build):
    """{share: (done, failed, total)} of the progress files there are."""
    out = {}
    for f in sorted((Path(build) / "meson-logs").glob("integration-*.progress")):
        try:
            d = json.loads(f.read_text())
            out[int(f.stem.split("-", 1)[1])] = (int(d["done"]), int(d["failed"]),
                                                  int(d["total"]))
        except (OSError, ValueError, KeyError):
            continue
    return out


def line(shares):
    parts = []
    for k in sorted(shares):
        done, failed, total = shares[k]
        parts.append(f"{k}: {done}/{total}" + (f" ({failed} failed)" if failed else ""))
    return "integration: " + "  ".join(parts)


def main(argv):
    if len(argv) < 3:
        print("usage: progress.py BUILD_DIR COMMAND...", file=sys.stderr)
        return 2
    build = argv[1]
    for f in (Path(build) / "meson-logs").glob("integration-*.progress"):
        f.unlink(missing_ok=True)
    proc = subprocess.Popen(argv[2:])
    finished = threading.Event()

    def watch():
        shown = None
        while not finished.wait(PERIOD):
            shares = read_all(build)
            if shares and shares != shown:
                print(line(shares), flush=True)
                shown = shares

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        status = proc.wait()
    except KeyboardInterrupt:
        proc.wait()
        status = 130
    finished.set()
    watcher.join()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))

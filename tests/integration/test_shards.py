"""The suite's shares (shards.py): each test runs in exactly one share, a
file's tests stay together, and files are dealt out by their time."""

import os
import subprocess
from pathlib import Path

import pytest

import progress
import shards
from boardsim import paths

HERE = Path(__file__).resolve().parent


@pytest.mark.parametrize("tests, durations, count, expected", [
    # Longest first, each to the share with the least time so far.
    ({"a.py": 3, "b.py": 3, "c.py": 3, "d.py": 3},
     {"a.py": 100.0, "b.py": 60.0, "c.py": 50.0, "d.py": 10.0}, 2,
     {"a.py": 0, "b.py": 1, "c.py": 1, "d.py": 0}),
    # A file without a time counts as its tests times the median time per
    # test: new.py (20 tests x 10 s) outweighs a.py.
    ({"a.py": 10, "b.py": 2, "new.py": 20}, {"a.py": 100.0, "b.py": 20.0}, 2,
     {"new.py": 0, "a.py": 1, "b.py": 1}),
    # Times of files that are gone change nothing; more shares than files.
    ({"a.py": 1}, {"gone.py": 500.0}, 3, {"a.py": 0}),
    # Nothing measured: by the number of tests, ties by name.
    ({"x.py": 1, "y.py": 4, "z.py": 1}, {}, 2, {"y.py": 0, "x.py": 1, "z.py": 1}),
], ids=["by-time", "new-file", "stale-times", "unmeasured"])
def test_files_are_dealt_out_by_time(tests, durations, count, expected):
    assert shards.assign(tests, durations, count) == expected


@pytest.mark.parametrize("text", ["0/4", "5/4", "2", "a/b", "1/0", ""])
def test_a_bad_share_is_refused(text):
    with pytest.raises(ValueError, match=shards.ENV):
        shards.parse(text)


def test_the_measured_times_are_summed_per_file(tmp_path):
    report = tmp_path / "r.xml"
    report.write_text(
        '<testsuites><testsuite name="pytest">'
        '<testcase classname="test_a" name="t1" time="1.5"/>'
        '<testcase classname="test_a.TestX" name="t2" time="2.0"/>'
        '<testcase classname="test_b" name="t1" time="4.25"/>'
        '</testsuite></testsuites>')
    assert shards.measured([report]) == {"test_a.py": 3.5, "test_b.py": 4.25}


def collected(share):
    env = dict(os.environ)
    env.pop(shards.ENV, None)
    if share:
        env[shards.ENV] = share
    r = subprocess.run([paths.PYTHON, "-m", "pytest", str(HERE), "--collect-only", "-q"],
                       env=env, capture_output=True, text=True, timeout=300, cwd=HERE)
    assert r.returncode == 0, r.stdout + r.stderr
    return [line for line in r.stdout.splitlines() if "::" in line]


def test_the_shares_of_this_suite_run_every_test_once():
    every = collected(None)
    count = 4
    parts = [collected(f"{k}/{count}") for k in range(1, count + 1)]
    assert sorted(t for part in parts for t in part) == sorted(every)
    files = [{t.split("::")[0] for t in part} for part in parts]
    for i, mine in enumerate(files):
        for other in files[i + 1:]:
            assert not mine & other, "a file split between shares"
    assert all(parts), "a share without tests"


def test_make_test_shows_how_far_each_share_has_come(tmp_path):
    """The shares' progress files, as conftest.py writes them while a share
    runs, and the line progress.py prints of them; it ends with the status
    of the command it ran."""
    logs = tmp_path / "meson-logs"
    first = progress.Progress(logs / "integration-1.progress", 3)
    second = progress.Progress(logs / "integration-2.progress", 2)
    first.test_done(False)
    first.test_done(True)
    second.test_done(False)
    (logs / "integration-3.progress").write_text("half a fi")     # being replaced: skipped
    shares = progress.read_all(tmp_path)
    assert shares == {1: (2, 1, 3), 2: (1, 0, 2)}
    assert progress.line(shares) == "integration: 1: 2/3 (1 failed)  2: 1/2"
    r = subprocess.run([paths.PYTHON, str(HERE / "progress.py"), str(tmp_path), "sh", "-c",
                        "exit 3"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 3
    assert not list(logs.glob("*.progress")), "a run starts with no progress of an earlier one"

"""The harness's daemon runner and bus monitor."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import harness

# A stand-in daemon: prints on both streams, never flushes, reports its
# environment and waits to be stopped (Python buffers stdout fully when it is
# not a terminal, and SIGTERM ends it without flushing).
DAEMON = """#!/usr/bin/python3
import os, sys, time
print("started with scale", os.environ["BMC_TIME_SCALE"], "root", os.environ["BMC_SYSROOT"])
print("to stderr", file=sys.stderr, flush=True)
if len(sys.argv) > 1:
    sys.exit(int(sys.argv[1]))
time.sleep(1000)
"""


@pytest.fixture
def installed(board):
    exe = board.root / "usr/bin/standin"
    exe.parent.mkdir(parents=True, exist_ok=True)
    exe.write_text(DAEMON)
    exe.chmod(0o755)
    return "standin"


def test_daemon_output_status_and_environment(board, daemon, installed):
    d = daemon(installed)
    d.wait_output(f"started with scale 0.05 root {board.root}\n", stream="stdout")
    d.wait_output("to stderr\n", stream="stderr")
    result = d.stop()
    assert result.status == -signal.SIGTERM
    assert result.stdout.startswith("started with scale")
    assert (board.log_dir / "standin.out").read_text() == result.stdout
    assert not harness.procs.alive(d.pid)


def test_daemon_that_ends(daemon, installed):
    d = daemon(installed, args=["3"], env={"BMC_TIME_SCALE": "0.5"})
    result = d.wait_exit()
    assert result.status == 3
    assert "started with scale 0.5" in result.stdout


def test_an_unexpected_end_is_reported(daemon, installed):
    d = daemon(installed, args=["0"], expect_exit=False)
    d.proc.popen.wait(30)
    result = d.stop()
    with pytest.raises(AssertionError, match="ended during the test with status 0"):
        d.check(result, ended_by_itself=True)
    d.expect_exit = True     # the fixture's own check at the end of this test


def test_monitor_sees_signals_in_bus_order(fakes, monitor):
    em = fakes.entitymanager
    path = "/xyz/openbmc_project/inventory/system/board/Baseboard_FRU"
    em.announce(path, "xyz.openbmc_project.Inventory.Item.Board")
    fakes.hoststate.set_host(False)
    em.announce(path, "xyz.openbmc_project.Inventory.Decorator.Asset")
    got = monitor.wait_signal("PropertiesChanged", count=3)
    assert [s["payload"]["data"][0] for s in got] == [
        "xyz.openbmc_project.Inventory.Item.Board", "xyz.openbmc_project.State.Host",
        "xyz.openbmc_project.Inventory.Decorator.Asset"]


def test_wait_name(board, daemon, installed):
    server = board.root / "usr/bin/standin-server"
    server.write_text(f"#!/bin/sh\nexec /usr/bin/python3 {Path(__file__).parent}"
                      "/testserver.py bmc.test.Daemon '{}'\n")
    server.chmod(0o755)
    daemon("standin-server").wait_name("bmc.test.Daemon")
    quitter = daemon(installed, args=["4"], expect_exit=True)
    with pytest.raises(AssertionError, match="ended \\(status 4\\) before owning"):
        quitter.wait_name("bmc.test.Never")


# A run of the suite ended from outside while a board is up.
ENDED_RUN = """
import os, time
from pathlib import Path

def test_waits(board, fakes):
    # Whole when it is seen: written aside, then renamed.
    ready = Path(os.environ["BMC_TEST_READY"])
    aside = ready.with_name(ready.name + ".part")
    aside.write_text(str(board.root))
    aside.rename(ready)
    time.sleep(600)
"""


def test_a_run_ended_by_sigterm_stops_its_boards(tmp_path):
    (tmp_path / "test_ended.py").write_text(ENDED_RUN)
    ready = tmp_path / "ready"
    here = Path(__file__).resolve().parent
    env = dict(os.environ, BMC_TEST_READY=str(ready),
               PYTHONPATH=os.pathsep.join([str(here), os.environ.get("PYTHONPATH", "")]))
    env.pop("BMC_TEST_SHARD", None)
    run = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "conftest",
                            "-p", "no:cacheprovider", "--rootdir", str(tmp_path),
                            str(tmp_path / "test_ended.py")],
                           cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 120
        while not ready.exists() and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        assert ready.exists(), run.communicate(timeout=30)[0] if run.poll() is not None else ""
        root = ready.read_text()
        assert harness.leftover_processes(root), "the board was not up"
        run.send_signal(signal.SIGTERM)
        output = run.communicate(timeout=120)[0]
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert not harness.leftover_processes(root), output
    assert not Path(root).exists(), "the board root was left behind"

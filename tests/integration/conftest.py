"""Fixtures of the integration tests: a board root per test, its private
bus, the fake platform services, built daemons, clients and a bus monitor.

    def test_something(fakes, daemon, dbus_client, monitor):
        d = daemon("memheatprobe")                # from <board>/usr/bin, BMC_TIME_SCALE 0.05
        fakes.entitymanager.announce()            # PropertiesChanged of every object
        d.wait_output("EM timer is called", stream="stdout")
        ...

Overridable fixtures (define one with the same name in a test module or
class to change it there):
    time_scale           BMC_TIME_SCALE of the board's programs (0.05)
    extra_bus_policies   extra <policy> fragments of the bus ([])
    fake_names           the fakes to start (None: every autostart fake)
    fake_configs         {fake name: configuration} (see each fake's module)
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
import progress  # noqa: E402
import shards  # noqa: E402
from boardsim import paths  # noqa: E402
from boardsim.board import Board  # noqa: E402
from boardsim.client import Client  # noqa: E402
from boardsim.hw import cpld_image  # noqa: E402


def _interrupt_on_sigterm(signum, frame):
    # meson ends a test that overran its time-out with SIGTERM: as an
    # interrupt it lets pytest tear the fixtures down, so the boards they
    # started are stopped rather than left running.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    raise KeyboardInterrupt


def pytest_sessionstart(session):
    signal.signal(signal.SIGTERM, _interrupt_on_sigterm)
    try:
        stage = paths.stage_dir()
    except paths.SetupError as e:
        raise pytest.UsageError(f"integration tests: {e}") from e
    if os.geteuid() != 0:
        raise pytest.UsageError("integration tests: run them as root (the fakes and daemons "
                                "own their names as root; clients run as nobody)")
    session.config.bmc_stage = stage
    session.config.bmc_stage_files = _linked_files(stage)
    # Every board of the session is signed with one CPLD key: making a
    # 4096-bit key takes seconds.
    if not os.environ.get(cpld_image.KEY_ENV):
        keys = tempfile.mkdtemp(prefix="bmc-key-", dir="/tmp")
        key = Path(keys) / "cpld.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:4096", "-out", str(key)], check=True,
                       capture_output=True)
        os.environ[cpld_image.KEY_ENV] = str(key)
        session.config.bmc_key_dir = keys


def _linked_files(stage):
    """Size and time of each program and library of the staged tree: the
    boards run them through hard links, so a test that writes a board's
    program in place (instead of replacing it) changes every later board."""
    files = {}
    for top in ("usr/bin", "usr/sbin", "usr/lib", "usr/libexec"):
        for path in (Path(stage) / top).rglob("*"):
            if path.is_file() and not path.is_symlink():
                st = path.stat()
                files[path] = (st.st_size, st.st_mtime_ns)
    return files


@pytest.fixture(autouse=True)
def _staged_tree_untouched(request):
    yield
    before = request.config.bmc_stage_files
    changed = []
    for path, seen in before.items():
        try:
            st = path.stat()
        except FileNotFoundError:
            changed.append(path)
            continue
        if (st.st_size, st.st_mtime_ns) != seen:
            changed.append(path)
    if changed:
        request.config.bmc_stage_files = _linked_files(request.config.bmc_stage)
        pytest.fail("the test wrote through a board's hard link into the staged tree "
                    "(replace a board's program, do not write it in place): " +
                    ", ".join(str(p) for p in changed[:5]), pytrace=False)


def _file_of(item):
    return item.nodeid.split("::")[0]


def pytest_collection_modifyitems(session, config, items):
    """Under BMC_TEST_SHARD=K/N only the test files of share K (shards.py)."""
    share = os.environ.get(shards.ENV)
    if not share:
        return
    try:
        k, n = shards.parse(share)
    except ValueError as e:
        raise pytest.UsageError(f"integration tests: {e}") from e
    counts = {}
    for item in items:
        counts[_file_of(item)] = counts.get(_file_of(item), 0) + 1
    owner = shards.assign(counts, shards.load_durations(), n)
    kept = [item for item in items if owner[_file_of(item)] == k - 1]
    left = [item for item in items if owner[_file_of(item)] != k - 1]
    if left:
        config.hook.pytest_deselected(items=left)
    items[:] = kept
    # How far the share has come, for `make test` to show (progress.py).
    target = os.environ.get(progress.ENV)
    if target and not config.option.collectonly:
        config.bmc_progress = progress.Progress(target, len(kept))


def pytest_runtest_logreport(report):
    tracker = getattr(_config, "bmc_progress", None) if _config else None
    if tracker is None:
        return
    if report.when == "teardown":
        failed = report.failed or report.nodeid in _failed
        _failed.discard(report.nodeid)
        tracker.test_done(failed)
    elif report.failed:
        _failed.add(report.nodeid)


_config = None
_failed = set()


def pytest_configure(config):
    global _config
    _config = config


def pytest_sessionfinish(session):
    keys = getattr(session.config, "bmc_key_dir", None)
    if keys:
        shutil.rmtree(keys, ignore_errors=True)


@pytest.fixture
def time_scale():
    return 0.05


@pytest.fixture
def extra_bus_policies():
    return []


@pytest.fixture
def fake_names():
    return None


@pytest.fixture
def fake_configs():
    return {}


@pytest.fixture
def board(time_scale):
    """A fresh board root (build/stage + sim/board/root) in a short temp dir."""
    root = tempfile.mkdtemp(prefix="bmc-", dir="/tmp")
    os.chmod(root, 0o755)
    b = Board(root, time_scale=time_scale)
    b.layout()
    yield b
    b.down()
    left = harness.leftover_processes(b.root)
    if not os.environ.get("BMC_TEST_KEEP"):
        shutil.rmtree(root, ignore_errors=True)
    assert not left, f"processes left behind: {left}"


@pytest.fixture
def bus(board, extra_bus_policies):
    """The board's private system bus; its address."""
    board.start_bus(extra_bus_policies)
    return board.address


@pytest.fixture
def dbus_client(bus):
    """A D-Bus client as root on the board's bus (boardsim.client.Client)."""
    c = Client(bus)
    yield c
    c.close()


@pytest.fixture
def fakes(board, dbus_client, fake_names, fake_configs):
    """The fake platform services, started side by side (harness.Fakes)."""
    names = board.start_fakes(fake_names, fake_configs)
    out = harness.Fakes()
    for n in names:
        cls = harness.HANDLES.get(n, harness.Fake)
        out[n] = cls(board, dbus_client, n, board.processes[f"fake-{n}"], fake_configs.get(n))
    yield out
    for f in out.values():
        f.stop()


@pytest.fixture
def daemon(board, bus):
    """Starts a built daemon: daemon(name, args=(), env=None, expect_exit=False).

    When the test ends, every daemon still running is stopped with SIGTERM;
    the test fails when a daemon ended by itself without expect_exit (or
    wait_exit), did not stop, or printed a sanitizer report."""
    started = []

    def start(name, args=(), env=None, expect_exit=False):
        d = harness.Daemon(board, name, args, env, expect_exit)
        started.append(d)
        return d

    yield start
    problems = []
    for d in started:
        ended = d.result is None and not d.running()
        try:
            result = d.stop()
            d.check(result, ended)
        except AssertionError as e:
            problems.append(str(e))
    if problems:
        pytest.fail("\n\n".join(problems), pytrace=False)


@pytest.fixture
def monitor(board, dbus_client):
    """A bus monitor started before the test acts (harness.Monitor)."""
    m = harness.Monitor(board, dbus_client)
    yield m
    m.stop()


@pytest.fixture
def syslog(board):
    """The board's syslog sink on DIR/dev/log, as `bmcsim up` runs it
    (harness.Syslog: entries(), wait(text))."""
    proc = board.start_syslog()
    yield harness.Syslog(board)
    proc.stop()


@pytest.fixture
def nobody(board, bus):
    """Programs and D-Bus calls as user nobody (harness.Nobody)."""
    return harness.Nobody(board)


@pytest.fixture
def extra_service(board, bus):
    """Starts a small service of our own: extra_service(name="", objects=None)
    (harness.ExtraService; a name under bmc.test may be owned as root)."""
    started = []

    def start(name="", objects=None):
        s = harness.ExtraService(board, name, objects)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()

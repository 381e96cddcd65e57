"""Helpers of the integration tests: built daemons as processes, the fakes'
records and controls, a bus monitor, clients run as nobody.

The fixtures in conftest.py hand these out; tests rarely build them directly.
"""

import contextlib
import json
import math
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
from pathlib import Path

SIM = Path(__file__).resolve().parents[2] / "sim"
if str(SIM) not in sys.path:
    sys.path.insert(0, str(SIM))

import dbus  # noqa: E402

from boardsim import dbusvalues, fakes as fake_modules, paths, procs  # noqa: E402
from boardsim.board import Board  # noqa: E402
from boardsim.commands.calls import read_calls  # noqa: E402
from boardsim.fakes import entitymanager, hoststate, osstate  # noqa: E402

NOBODY = 65534
# How long a wait lasts before it fails the test. A wait ends as soon as
# what it waits for holds, so this costs only a failing test: it covers the
# sanitized, unoptimised build on two busy cores, where the CPLD
# authentication at a daemon's start takes over 30 s.
DEFAULT_TIMEOUT = 90.0
# A bmcsim command that signs an image or waits for a daemon takes longer
# on a loaded machine.
BMCSIM_TIMEOUT = 150.0


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.02, message="condition"):
    """Polls `predicate` until it returns a true value, which is returned.
    Fails the test with `message` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {message}")
        time.sleep(interval)


def wait_for(fetch, accept, timeout=DEFAULT_TIMEOUT, interval=0.02, message="condition"):
    """Polls `fetch` until `accept` holds for the value it returned, which is
    returned. Fails the test with `message` after `timeout` seconds."""
    found = []

    def ready():
        value = fetch()
        if accept(value):
            found.append(value)
            return True
        return False

    wait_until(ready, timeout, interval, message)
    return found[0]


# FreeIPMI's FRU reader (freeipmi-tools, installed by scripts/install-deps):
# an outside parser that reads the board's FRU images as a controller's
# tools do.
IPMI_FRU = shutil.which("ipmi-fru") or next(
    (p for p in ("/usr/sbin/ipmi-fru", "/usr/bin/ipmi-fru") if os.access(p, os.X_OK)), None)


def outside_fru(path):
    """{label: value} of what `ipmi-fru --fru-file` reads from the FRU image
    `path` ("FRU Board Product Name": ...); None when ipmi-fru is not
    installed. Fails the test when it cannot read the image."""
    if IPMI_FRU is None:
        return None
    done = subprocess.run([IPMI_FRU, f"--fru-file={path}"], capture_output=True, text=True,
                          timeout=DEFAULT_TIMEOUT)
    # It ends with status 0 after most errors; it says them on a line of
    # their own.
    if done.returncode != 0 or "FRU Error" in done.stdout or done.stderr.strip():
        raise AssertionError(f"ipmi-fru cannot read {path} (status {done.returncode}):\n"
                             f"{done.stdout}{done.stderr}")
    fields = {}
    for line in done.stdout.splitlines():
        label, sep, value = line.strip().partition(": ")
        if sep and label.startswith("FRU "):
            fields[label] = value
    return fields


# Daemons -----------------------------------------------------------------


class _Output:
    """Collects a stream (a pty master) into memory and a file."""

    def __init__(self, fd, path):
        self.fd = fd
        self.path = path
        self.data = bytearray()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        with open(self.path, "ab", buffering=0) as f:
            while True:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                f.write(chunk)
                with self.lock:
                    self.data += chunk
        os.close(self.fd)

    def text(self):
        with self.lock:
            return self.data.decode(errors="replace")

    def join(self, timeout=5.0):
        self.thread.join(timeout)


class DaemonResult:
    def __init__(self, name, status, stdout, stderr):
        self.name = name
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"DaemonResult({self.name}, status={self.status})"


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


class Daemon:
    """A built daemon started from the board root.

    Its standard output is a pseudo-terminal (so that it is line-buffered, as
    on a console, and nothing is lost when SIGTERM ends the daemon), its
    standard error a file; both are kept in run/bmcsim/log/<name>.out/.err."""

    def __init__(self, board, name, args=(), env=None, expect_exit=False):
        self.board = board
        self.name = name
        self.expect_exit = expect_exit
        log = board.log_dir
        log.mkdir(parents=True, exist_ok=True)
        self.out_path = log / f"{name}.out"
        self.err_path = log / f"{name}.err"
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST          # no "\n" -> "\r\n"
        attrs[3] &= ~(termios.ECHO | termios.ICANON)
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        err = open(self.err_path, "ab", buffering=0)
        try:
            self.proc = board.start_daemon(name, args, env, stdout=slave, stderr=err)
        finally:
            os.close(slave)
            err.close()
        self._out = _Output(master, self.out_path)
        self.result = None

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        return self._out.text()

    def stderr(self):
        try:
            return self.err_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def output(self):
        return self.stdout() + self.stderr()

    def running(self):
        return self.proc.popen.poll() is None

    def wait_output(self, text, stream="any", timeout=DEFAULT_TIMEOUT, count=1):
        """Waits until `text` occurs `count` times on stdout, stderr or either."""
        read = {"stdout": self.stdout, "stderr": self.stderr, "any": self.output}[stream]
        try:
            return wait_until(lambda: read().count(text) >= count, timeout,
                              message=f"{text!r} x{count} on the {stream} of {self.name}")
        except AssertionError as e:
            # What it did print tells why the line never came.
            raise AssertionError(f"{e}\n--- stdout of {self.name}\n{self.stdout()[-4000:]}"
                                 f"\n--- stderr of {self.name}\n{self.stderr()[-4000:]}") from None

    def wait_name(self, bus_name, timeout=DEFAULT_TIMEOUT):
        """Waits until the daemon owns `bus_name`; fails at once, with its
        output, when the daemon ends first."""
        from boardsim.client import Client
        with Client(self.board.address) as c:
            def owned():
                if not self.running():
                    raise AssertionError(f"{self.name} ended (status {self.proc.popen.returncode})"
                                         f" before owning {bus_name}\n{self.output()[-4000:]}")
                return c.has_owner(bus_name) and c.pid_of(bus_name) == self.pid
            wait_until(owned, timeout, message=f"{self.name} to own {bus_name}")

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the daemon to end by itself; returns its DaemonResult."""
        try:
            self.proc.popen.wait(timeout)
        except subprocess.TimeoutExpired as e:
            raise AssertionError(f"{self.name} did not end within {timeout} s") from e
        self.expect_exit = True
        return self._finish()

    def stop(self, timeout=10.0):
        """SIGTERM, then SIGKILL after `timeout`; returns the DaemonResult."""
        if self.result is not None:
            return self.result
        if self.running():
            self.proc.popen.send_signal(signal.SIGTERM)
            try:
                self.proc.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.stop(1.0)
                self._finish()
                raise AssertionError(f"{self.name} did not end on SIGTERM within {timeout} s")
        self.proc.stop(timeout)
        return self._finish()

    def _finish(self):
        if self.result is None:
            self.proc.stop(5.0)
            self._out.join()
            self.result = DaemonResult(self.name, self.proc.popen.returncode, self.stdout(),
                                       self.stderr())
        return self.result

    def check(self, result, ended_by_itself):
        """The checks made when a test ends: the daemon ran until stopped and
        shows no sanitizer report."""
        problems = []
        if ended_by_itself and not self.expect_exit:
            problems.append(f"{self.name} ended during the test with status {result.status}")
        for mark in SANITIZER_MARKS:
            if mark in result.stderr:
                problems.append(f"{self.name} printed a sanitizer report ({mark})")
        if problems:
            raise AssertionError("; ".join(problems) + f"\n--- stdout\n{result.stdout[-4000:]}"
                                 f"\n--- stderr\n{result.stderr[-4000:]}")


# Sensor daemons on the sample board -------------------------------------

BMCSIM = paths.BMCSIM
SENSOR_VALUE = "xyz.openbmc_project.Sensor.Value"


def bmcsim_run(board, command, *args):
    """`bmcsim COMMAND DIR ARGS...` on the board, as it ended: for a test of
    what the command refuses."""
    return subprocess.run([paths.PYTHON, str(BMCSIM), command, str(board.root), *args],
                          capture_output=True, text=True, timeout=BMCSIM_TIMEOUT)


def bmcsim(board, command, *args):
    """`bmcsim COMMAND DIR ARGS...` on the board; fails the test with its
    error output when the command fails. Returns its standard output."""
    done = bmcsim_run(board, command, *args)
    if done.returncode != 0:
        raise AssertionError(f"bmcsim {command} {' '.join(args)} failed "
                             f"(status {done.returncode}): {done.stderr}")
    return done.stdout


def run_tool(board, name, *args, input=None, timeout=BMCSIM_TIMEOUT):
    """Runs the board's program DIR/usr/bin/NAME once with ARGS, as from a
    shell on the board, `input` on its standard input; its CompletedProcess
    (text). Fails the test when it printed a sanitizer report."""
    done = subprocess.run([str(board.program(name)), *map(str, args)], env=board.env(),
                          input=input, capture_output=True, text=True, errors="replace",
                          timeout=timeout)
    for mark in SANITIZER_MARKS:
        if mark in done.stderr:
            raise AssertionError(f"{name} printed a sanitizer report ({mark})\n{done.stderr}")
    return done


def start_sensors(daemon, client, name, service, sensors):
    """Starts the sensor daemon `name` and waits until it owns `service` and
    serves every object path of `sensors`; returns its Daemon."""
    probe = daemon(name)
    probe.wait_name(service)
    wanted = set(sensors)
    wait_until(lambda: wanted <= set(client.managed_objects(service)),
               message=f"the sensors of {name}: {', '.join(sorted(wanted))}")
    return probe


def reading(client, service, path):
    """The Value of the sensor at `path`."""
    return client.get(service, path, SENSOR_VALUE, "Value")


def wait_reading(client, service, path, expected, timeout=DEFAULT_TIMEOUT):
    """Waits until the sensor at `path` reads `expected` (NaN: not a number)."""
    def seen():
        v = reading(client, service, path)
        return math.isnan(v) if math.isnan(expected) else v == expected
    wait_until(seen, timeout, message=f"{path} reading {expected}")


# Fakes -------------------------------------------------------------------


class Fake:
    """A running fake: its record, its control interface, stop and restart."""

    def __init__(self, board, client, name, proc, config=None):
        self.board = board
        self.client = client
        self.name = name
        self.proc = proc
        self.config = config
        self.bus_name = fake_modules.load(name).BUS_NAME
        self._mark = 0

    def records(self):
        return read_calls(self.board.root, self.name)

    def calls(self, member=None, interface=None, path=None, since_mark=True):
        """The method calls received (dicts: time, sender, uid, pid, path,
        interface, member, signature, args), oldest first, filtered."""
        out = []
        for i, entry in enumerate(self.records()):
            if entry.get("note") or (since_mark and i < self._mark):
                continue
            if member is not None and entry["member"] != member:
                continue
            if interface is not None and entry["interface"] != interface:
                continue
            if path is not None and entry["path"] != path:
                continue
            out.append(entry)
        return out

    def notes(self, member=None):
        return [e for i, e in enumerate(self.records())
                if e.get("note") and i >= self._mark and (member is None or e.get("member") == member)]

    def wait_call(self, member, count=1, timeout=DEFAULT_TIMEOUT, **filters):
        """Waits until `member` was called `count` times; returns those calls."""
        return wait_for(lambda: self.calls(member=member, **filters),
                        lambda calls: len(calls) >= count, timeout,
                        message=f"{count} call(s) of {member} on fake {self.name}")

    def clear_calls(self):
        """Later calls()/wait_call() see only what arrives from now on."""
        self._mark = len(self.records())

    def control(self, member, signature="", args=()):
        return self.client.control(self.bus_name, member, signature, args)

    def fail(self, member, error="org.freedesktop.DBus.Error.Failed", count=-1, interface=""):
        """The next `count` calls of `member` (all when -1) get `error`."""
        self.control("FailMethod", "sssi", (interface, member, error, count))

    def clear_failures(self):
        self.control("ClearFailures")

    def running(self):
        return self.proc.running()

    def stop(self):
        self.proc.stop()

    def start(self, config=None):
        """(Re)starts the fake; its record goes on in the same file."""
        if self.running():
            self.stop()
        if config is not None:
            self.config = config
        self.proc = self.board.start_fake(self.name, self.config)


class EntityManager(Fake):
    def announce(self, path="", interface=""):
        """PropertiesChanged again, for one interface, one object or all."""
        self.control("Announce", "ss", (path, interface))

    def set(self, path, interface, prop, value, signature=None):
        self.client.set(entitymanager.BUS_NAME, path, interface, prop, value, signature)

    def get(self, path, interface, prop):
        return self.client.get(entitymanager.BUS_NAME, path, interface, prop)

    def add(self, objects, announce=True):
        """Adds objects given as in the board files ({path: {interface: {...}}})."""
        self.control("AddObjects", "sb", (json.dumps(objects), announce))

    def remove(self, path):
        self.control("RemoveObject", "s", (path,))

    def objects(self):
        return self.client.managed_objects(entitymanager.BUS_NAME)


class HostState(Fake):
    def set_host(self, on):
        """True/False for Running/Off, or a state text as is."""
        value = on if isinstance(on, str) else (hoststate.RUNNING if on else hoststate.OFF)
        self.client.set(hoststate.BUS_NAME, hoststate.PATH, hoststate.INTERFACE,
                        "CurrentHostState", value, "s")

    def host(self):
        return str(self.client.get(hoststate.BUS_NAME, hoststate.PATH, hoststate.INTERFACE,
                                   "CurrentHostState"))


class OsState(Fake):
    def set_os(self, state):
        self.client.set(osstate.BUS_NAME, osstate.PATH, osstate.INTERFACE,
                        "OperatingSystemState", state, "s")

    def os_state(self):
        return str(self.client.get(osstate.BUS_NAME, osstate.PATH, osstate.INTERFACE,
                                   "OperatingSystemState"))


HANDLES = {"entitymanager": EntityManager, "hoststate": HostState, "osstate": OsState}


class Fakes(dict):
    """The running fakes by name; also as attributes (fakes.entitymanager)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError as e:
            raise AttributeError(name) from e


# Bus monitor -------------------------------------------------------------


class Monitor:
    """Every message on the bus, in the order the bus delivered them
    (busctl monitor, as root). Each message is a dict with type, sender,
    destination, path, interface, member and payload {"type", "data"}."""

    MARK_PATH = "/bmc/test/monitor"
    MARK_IFACE = "bmc.test.Monitor"

    def __init__(self, board, client):
        self.client = client
        self.messages_ = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["/usr/bin/busctl", f"--address={board.address}", "monitor", "--json=short"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=board.env(), start_new_session=True)
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()
        token = f"ready{os.getpid()}{time.monotonic_ns()}"
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while not any(m.get("member") == "Mark" and m.get("payload", {}).get("data") == [token]
                      for m in self.messages()):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("the bus monitor did not start")
            self.mark(token)
            time.sleep(0.05)
        with self.lock:
            self.messages_.clear()

    def _pump(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.messages_.append(msg)

    def mark(self, token):
        """Sends a signal that shows up in the monitor (to cut the stream)."""
        msg = dbus.lowlevel.SignalMessage(self.MARK_PATH, self.MARK_IFACE, "Mark")
        msg.append(token, signature="s")
        self.client.conn.send_message(msg)
        self.client.conn.flush()

    def messages(self):
        with self.lock:
            return list(self.messages_)

    def signals(self, member=None, interface=None, path=None, sender=None):
        out = []
        for m in self.messages():
            if m.get("type") != "signal" or m.get("interface") == self.MARK_IFACE:
                continue
            if member is not None and m.get("member") != member:
                continue
            if interface is not None and m.get("interface") != interface:
                continue
            if path is not None and m.get("path") != path:
                continue
            if sender is not None and m.get("sender") != sender:
                continue
            out.append(m)
        return out

    def wait_signal(self, member, count=1, timeout=DEFAULT_TIMEOUT, **filters):
        return wait_for(lambda: self.signals(member=member, **filters),
                        lambda signals: len(signals) >= count, timeout,
                        message=f"{count} {member} signal(s)")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.thread.join(5)


# Clients as nobody -------------------------------------------------------

_CALL_SCRIPT = r"""
import json, sys
import dbus, dbus.bus
sys.path.insert(0, sys.argv[1])
from boardsim import dbusvalues
req = json.loads(sys.argv[2])
try:
    conn = dbus.bus.BusConnection(req["address"])
except dbus.DBusException as e:
    print(json.dumps({"connected": False, "error": e.get_dbus_name(), "message": e.get_dbus_message()}))
    sys.exit(0)
sig = req["signature"]
args = [dbusvalues.to_dbus(a, t) for a, t in zip(req["args"], dbusvalues.split_signature(sig))]
try:
    r = conn.call_blocking(req["service"], req["path"], req["interface"], req["member"], sig,
                           args, timeout=req["timeout"])
    print(json.dumps({"connected": True, "ok": True, "value": dbusvalues.json_safe(r)}))
except dbus.DBusException as e:
    print(json.dumps({"connected": True, "ok": False, "error": e.get_dbus_name(),
                      "message": e.get_dbus_message()}))
"""


class CallResult:
    def __init__(self, d):
        self.connected = d.get("connected", False)
        self.ok = d.get("ok", False)
        self.error = d.get("error")
        self.message = d.get("message")
        self.value = d.get("value")

    def __repr__(self):
        return (f"CallResult(connected={self.connected}, ok={self.ok}, error={self.error}, "
                f"value={self.value!r})")


class Nobody:
    """Runs programs and D-Bus calls as user nobody on the board's bus."""

    def __init__(self, board):
        self.board = board

    def run(self, argv, timeout=DEFAULT_TIMEOUT, env=None):
        """Runs argv as nobody (no supplementary groups) with the board's
        environment; returns the CompletedProcess (text output)."""
        return subprocess.run(argv, env=self.board.env(env), user=NOBODY, group=NOBODY,
                              extra_groups=[], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout, cwd="/")

    def call(self, service, path, interface, member, signature="", args=(), timeout=10.0):
        """A method call made by a client running as nobody; JSON-typed args
        are converted by `signature`."""
        req = {"address": self.board.address, "service": service, "path": path,
               "interface": interface, "member": member, "signature": signature,
               "args": list(args), "timeout": timeout}
        r = self.run(["/usr/bin/python3", "-c", _CALL_SCRIPT, str(SIM), json.dumps(req)],
                     timeout=timeout + DEFAULT_TIMEOUT)
        if r.returncode != 0 or not r.stdout.strip():
            raise AssertionError(f"the client as nobody failed: {r.stderr}")
        return CallResult(json.loads(r.stdout.strip().splitlines()[-1]))

    def set_property(self, service, path, interface, prop, value, signature):
        return self.call(service, path, "org.freedesktop.DBus.Properties", "Set", "ssv",
                         (interface, prop, {"$type": signature, "$value": value}))


class ExtraService:
    """A small service of our own on the bus (testserver.py): objects with an
    object manager at "/", bmc.test.Echo.Ping at /bmc/test, and a control
    method AddObjects that announces new objects."""

    def __init__(self, board, name="", objects=None):
        self.board = board
        self.name = name
        r, w = os.pipe()
        script = Path(__file__).resolve().parent / "testserver.py"
        tag = name or f"anon{time.monotonic_ns()}"
        log = board.log_dir / f"test-{tag}.log"
        with os.fdopen(w, "wb", buffering=0) as out, open(log, "ab") as err:
            self.proc = procs.start(f"test-{tag}", "daemon",
                                    ["/usr/bin/python3", str(script), name,
                                     json.dumps(objects or {})],
                                    board.env(), log, board.pid_dir, stdout=out, stderr=err)
        with os.fdopen(r, "rb") as f:
            self.unique = f.readline().decode().strip()
        if not self.unique:
            raise AssertionError(f"test service {name} did not start: " + log.read_text())

    def add_objects(self, client, objects):
        client.control(self.unique, "AddObjects", "s", (json.dumps(objects),))

    def stop(self):
        self.proc.stop()


def leftover_processes(root):
    """Live processes still marked with the board root."""
    return procs.marked_processes(root)


@contextlib.contextmanager
def board_up(time_scale=0.05, force_reboot=False):
    """A whole board in a directory of its own, as `bmcsim up` starts it:
    its supervisor and every daemon (`force_reboot`: starting
    "force-reboot.service" resets it). Taken down at the end; the test fails
    when a process of the board is left behind."""
    root = tempfile.mkdtemp(prefix="bmc-", dir="/tmp")
    os.chmod(root, 0o755)
    board = Board(root, time_scale=time_scale)
    try:
        board.up(force_reboot=force_reboot)
        yield board
    finally:
        board.down()
        left = leftover_processes(board.root)
        if not os.environ.get("BMC_TEST_KEEP"):
            shutil.rmtree(root, ignore_errors=True)
    assert not left, f"processes left behind: {left}"


def supervised(board, name):
    """The status row of daemon `name` on a board that is up (board_up)."""
    return next(r for r in board.status() if r.name == f"daemon-{name}")


def crash_supervised(board, name, bus_name):
    """SIGKILL to the supervised daemon `name`, a crash of its main process:
    returns its new status row once the supervisor has ended the rest of its
    unit, started it again, and the new process owns `bus_name`."""
    # Right after a reset the supervisor may not have written its state yet.
    before = wait_for(lambda: supervised(board, name),
                      lambda r: r.running and r.restarts is not None,
                      message=f"{name} running under the supervisor")
    os.kill(before.pid, signal.SIGKILL)
    after = wait_for(lambda: supervised(board, name),
                     lambda r: r.running and r.restarts == before.restarts + 1,
                     message=f"{name} restarted")

    def owned():
        try:
            return c.pid_of(bus_name) == after.pid
        except dbus.DBusException:
            return False
    with board.client() as c:
        wait_until(owned, message=f"{name}'s new process on {bus_name}")
    return after


__all__ = ["wait_until", "wait_for", "bmcsim", "bmcsim_run", "run_tool", "start_sensors", "reading", "wait_reading", "Daemon",
           "DaemonResult", "Fake", "Fakes", "EntityManager", "HostState", "OsState", "Monitor", "Nobody", "CallResult", "ExtraService",
           "leftover_processes",
           "dbusvalues"]


class Syslog:
    """The board's syslog as the sink writes it."""

    def __init__(self, board):
        self.board = board

    def entries(self):
        """(facility, priority, text) of every line so far."""
        from boardsim.hw import syslog_sink
        return syslog_sink.entries(self.board.root)

    def wait(self, text, count=1, timeout=DEFAULT_TIMEOUT):
        """The entries once `count` of them contain `text`."""
        return wait_for(self.entries,
                        lambda entries: sum(text in t for _, _, t in entries) >= count,
                        timeout=timeout, message=f"{count} syslog lines with {text!r}")

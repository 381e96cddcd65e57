"""A simulated board: its root directory and the processes that run on it.

    board = Board("/tmp/board")
    board.up()            # layout, private bus, fakes, daemons
    board.client()        # a D-Bus client on the board's bus
    board.down()          # stops everything it started

The same pieces serve the pytest harness (tests/integration), which lays out
a board per test and starts the bus, the fakes and single daemons itself.

Layout of a board root DIR:
    DIR/...                  build/stage (make stage; its programs and libraries hard-linked,
                             the rest copied), then sim/board/root over it
    DIR/run/dbus/system_bus_socket      the private bus
    DIR/run/bmcsim/          shared state of the platform stand-ins
    DIR/run/bmcsim/board.json           how the board was started (bmcsim env)
    DIR/run/bmcsim/bus.conf             the bus configuration
    DIR/run/bmcsim/pids/     one pid file per process started
    DIR/run/bmcsim/log/      <daemon>.log, fake-<name>.log, dbus-daemon.log, syslog.log
    DIR/dev/log              the syslog sink (messages to DIR/var/log/syslog)
    DIR/.bmcsim/keys/        the board's CPLD signing key and debug capability signer's
                             key (read by nothing on the board)
    DIR/run/bmcsim/fakes/    <fake>.jsonl: the calls each fake received
"""

import contextlib
import importlib
import json
import os
import pkgutil
import shutil
import subprocess
import tempfile
import time
from collections import namedtuple
from pathlib import Path

from . import bus, fakes, paths, procs, supervise
from .fakes import _launcher
from .hw import cpld_image

MARKER_FILE = ".bmcsim-board"
# The process that forks the fakes (fakes/_launcher.py).
LAUNCHER = "fake-launcher"


class AlreadyUp(paths.SetupError):
    pass


# One process of the board as `bmcsim status` shows it: `state` is
# "running", "ended", or for a supervised daemon also "restarting",
# "ended (status N)" or "failed (start limit hit)"; `restarts` is the
# supervisor's count of restarts (None for processes it does not supervise).
StatusRow = namedtuple("StatusRow", "name kind pid running state restarts")


def prepare_hooks():
    """`prepare_board(root)` of every module in boardsim.commands and boardsim.fakes,
    in the order (package, module name)."""
    hooks = []
    for pkg_name in ("boardsim.commands", "boardsim.fakes"):
        pkg = importlib.import_module(pkg_name)
        for m in sorted(pkgutil.iter_modules(pkg.__path__), key=lambda m: m.name):
            if m.name.startswith("_"):
                continue
            module = importlib.import_module(f"{pkg_name}.{m.name}")
            hook = getattr(module, "prepare_board", None)
            if callable(hook):
                hooks.append((f"{pkg_name}.{m.name}", hook))
    return hooks


def daemon_names():
    """The daemons the build lists for the simulator (build/sim/daemons.json)."""
    f = paths.daemons_file()
    if not f.is_file():
        raise paths.SetupError(f"{f} is missing: build first ('make stage')")
    with open(f) as fh:
        return [str(d) for d in json.load(fh)]


@contextlib.contextmanager
def _cpld_key():
    """$BMCSIM_CPLD_KEY for the layout's hooks: the caller's, or a key made
    once per build (build/sim/keys/cpld.pem, 0600 in a 0700 directory),
    since making a 4096-bit key takes seconds. It signs only the simulated
    boards' images; each board keeps a copy of its own."""
    if os.environ.get(cpld_image.KEY_ENV):
        yield
        return
    keys = paths.build_dir() / "sim" / "keys"
    key = keys / "cpld.pem"
    if not key.is_file():
        keys.mkdir(parents=True, exist_ok=True)
        os.chmod(keys, 0o700)
        fd, tmp = tempfile.mkstemp(prefix="cpld.", dir=keys)
        os.close(fd)
        try:
            done = subprocess.run([cpld_image.openssl(), "genpkey", "-algorithm", "RSA",
                                   "-pkeyopt", "rsa_keygen_bits:4096", "-out", tmp],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                raise paths.SetupError(f"cannot make the board key: {done.stderr.strip()}")
            os.chmod(tmp, 0o600)
            os.replace(tmp, key)
        except BaseException:
            os.unlink(tmp)
            raise
    os.environ[cpld_image.KEY_ENV] = str(key)
    try:
        yield
    finally:
        del os.environ[cpld_image.KEY_ENV]


def _remove(path):
    """Removes a file, a link or a whole directory (nothing when missing)."""
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink(missing_ok=True)


def _is_elf(path):
    """Programs and shared libraries: what the board only runs and maps."""
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def _lay_tree(source, target, link=None):
    """Lays the tree `source` over `target`: directories made, symbolic links
    made again, each file hard-linked when `link(file)` says so and copied
    otherwise; whatever stands at a name first is replaced.

    The board runs the staged tree's programs and libraries through hard
    links, so a layout costs no copy of them. Every other file is the
    board's own copy: its programs and tests write those, and a write must
    never reach the staged tree (or the repository's sample board). Nothing
    on the board rewrites a program in place; replacing one, as an update
    does, unlinks or renames over it first, which leaves the staged file
    alone."""
    source, target = Path(source), Path(target)
    for top, dirs, files in os.walk(source):
        here = Path(top)
        there = target / here.relative_to(source)
        if there.is_symlink() or (there.exists() and not there.is_dir()):
            there.unlink()
        there.mkdir(exist_ok=True)
        shutil.copystat(here, there)
        for name in [d for d in dirs if (here / d).is_symlink()] + files:
            src, dst = here / name, there / name
            if dst.is_symlink() or dst.exists():
                _remove(dst)
            if src.is_symlink():
                os.symlink(os.readlink(src), dst)
            elif link is not None and link(src):
                try:
                    os.link(src, dst)
                except OSError:  # another file system
                    shutil.copy2(src, dst)
            else:
                shutil.copy2(src, dst)
        dirs[:] = [d for d in dirs if not (here / d).is_symlink()]


class Board:
    def __init__(self, root, time_scale=None):
        root = Path(root).absolute()
        self.root = Path(os.path.normpath(root))
        if self.root == Path("/"):
            raise paths.SetupError("the board root cannot be /")
        if time_scale is None:
            time_scale = self.saved().get("time_scale", 1)
        self.time_scale = time_scale
        self.processes = {}

    # Directories ---------------------------------------------------------

    @property
    def run_dir(self):
        return self.root / "run" / "bmcsim"

    @property
    def log_dir(self):
        return self.run_dir / "log"

    @property
    def pid_dir(self):
        return self.run_dir / "pids"

    @property
    def state_file(self):
        return self.run_dir / "board.json"

    @property
    def address(self):
        return bus.address(self.root)

    def saved(self):
        try:
            with open(self.state_file) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def save(self, **extra):
        data = {"root": str(self.root), "address": self.address,
                "time_scale": self.time_scale, "started": time.time()}
        data.update(extra)
        tmp = self.state_file.with_suffix(".tmp")
        with open(tmp, "w") as f:
            json.dump(data, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.state_file)

    # Layout --------------------------------------------------------------

    def layout(self, keep=False, progress=None):
        """Lays out the board root: build/stage, sim/board/root, the tmpfiles.d
        directories, run/bmcsim, then every prepare_board hook.

        An existing non-empty directory is only reused when bmcsim made it; it is
        emptied first unless `keep` (then only run/ and tmp/ are emptied, as at a
        controller boot, and the rest is laid out again over what it holds)."""
        stage = paths.stage_dir()
        if self.root.exists() and any(self.root.iterdir()) \
                and not (self.root / MARKER_FILE).exists():
            raise paths.SetupError(
                f"{self.root} is not empty and was not made by bmcsim; refusing to use it")
        bus.check_socket_path(self.root)
        self.root.mkdir(parents=True, exist_ok=True)
        for entry in list(self.root.iterdir()):
            if keep and entry.name not in ("run", "tmp"):
                continue
            _remove(entry)
        (self.root / MARKER_FILE).write_text("board root made by bmcsim\n")
        os.chmod(self.root, 0o755)
        _lay_tree(stage, self.root, link=_is_elf)
        overlay = paths.BOARD_DATA / "root"
        if overlay.is_dir():
            _lay_tree(overlay, self.root)
        self._tmpfiles()
        for d in (self.root / "run", self.root / "tmp", self.run_dir, self.log_dir,
                  self.pid_dir, self.run_dir / "fakes",
                  self.root / "usr" / "share" / "dbus-1" / "system.d"):
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(self.root / "run", 0o755)
        os.chmod(self.root / "tmp", 0o1777)
        os.chmod(self.run_dir, 0o755)
        with _cpld_key():
            for name, hook in prepare_hooks():
                try:
                    hook(self.root)
                except Exception as e:
                    raise paths.SetupError(f"{name}.prepare_board failed: {e}") from e

    def _tmpfiles(self):
        conf_dir = self.root / "usr" / "lib" / "tmpfiles.d"
        if not conf_dir.is_dir():
            return
        for conf in sorted(conf_dir.glob("*.conf")):
            for n, line in enumerate(conf.read_text().splitlines(), 1):
                fields = line.split()
                if not fields or fields[0].startswith("#") or fields[0].rstrip("!-") not in "dD":
                    continue
                if len(fields) < 2 or not fields[1].startswith("/") or ".." in fields[1].split("/") \
                        or "%" in fields[1]:
                    raise paths.SetupError(f"{conf}:{n}: unusable path in {line!r}")
                mode = 0o755
                if len(fields) > 2 and fields[2] != "-":
                    try:
                        mode = int(fields[2].lstrip("~"), 8) & 0o7777
                    except ValueError as e:
                        raise paths.SetupError(f"{conf}:{n}: bad mode in {line!r}") from e
                target = self.root / fields[1].lstrip("/")
                target.mkdir(parents=True, exist_ok=True)
                os.chmod(target, mode)

    # Processes -----------------------------------------------------------

    def env(self, extra=None):
        """The environment of every process of the board."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",
                            "PYTHONDONTWRITEBYTECODE")}
        env.update({
            "BMC_SYSROOT": str(self.root),
            "BMC_TIME_SCALE": str(self.time_scale),
            "DBUS_SYSTEM_BUS_ADDRESS": self.address,
            "DBUS_STARTER_BUS_TYPE": "system",
            # The installed programs find the system's libraries where this
            # build put them (no run path is installed with them).
            "LD_LIBRARY_PATH": str(paths.in_root(self.root, "libdir")),
            # The simulator's Python processes (fakes, the syslog sink,
            # bmcsim commands) keep their compiled modules in the build
            # directory, out of the source tree: compiling them again at
            # every start would cost each about half a second of CPU.
            "PYTHONPYCACHEPREFIX": paths.pycache_dir(),
            procs.MARKER: str(self.root),
        })
        if extra:
            env.update(extra)
        return env

    def start_bus(self, extra_policies=()):
        proc, _ = bus.start(self.root, self.env(), extra_policies)
        self.processes[proc.name] = proc
        return proc

    def start_syslog(self, timeout=30.0):
        """The board's syslog sink on DIR/dev/log (hw/syslog_sink.py), once it listens."""
        from .hw import syslog_sink
        sock = self.root / syslog_sink.SOCKET
        argv = [paths.PYTHON, str(paths.BMCSIM), "syslog-sink", str(self.root)]
        proc = procs.start("syslog", "sink", argv, self.env(), self.log_dir / "syslog.log",
                           self.pid_dir)
        self.processes[proc.name] = proc
        deadline = time.monotonic() + timeout
        while not sock.is_socket():
            if not proc.running():
                raise paths.SetupError(f"the syslog sink ended:\n{self.log_tail('syslog')}")
            if time.monotonic() > deadline:
                raise paths.SetupError(f"the syslog sink did not listen on {sock} in {timeout} s")
            time.sleep(0.02)
        return proc

    def start_fake(self, name, config=None, wait=True, timeout=30.0):
        module = fakes.load(name)
        # What `bmcsim fake` would run: the same process, forked by the
        # board's launcher (fakes/_launcher.py) from one that has imported it.
        argv = [paths.PYTHON, str(paths.BMCSIM), "fake", name, str(self.root),
                json.dumps(config or {})]
        log = self.log_dir / f"fake-{name}.log"
        log.parent.mkdir(parents=True, exist_ok=True)
        self.pid_dir.mkdir(parents=True, exist_ok=True)
        self._fake_launcher(timeout)
        try:
            pid = _launcher.spawn(self.root, name, config, self.env(), log, timeout)
        except (OSError, RuntimeError) as e:
            raise paths.SetupError(f"fake {name} not started: {e}") from e
        proc = procs.Process(f"fake-{name}", "fake", pid, procs.start_ticks(pid) or 0, argv, log,
                             self.pid_dir / f"fake-{name}.pid")
        proc.save()
        self.processes[proc.name] = proc
        if wait:
            self.wait_fake(name, proc, module.BUS_NAME, timeout)
        return proc

    def _fake_launcher(self, timeout):
        """Starts the board's fake launcher unless it runs."""
        proc = self.processes.get(LAUNCHER) or self.recorded().get(LAUNCHER)
        if proc is not None and proc.running():
            return
        argv = [paths.PYTHON, str(paths.BMCSIM), "fake-launcher", str(self.root)]
        _launcher.socket_path(self.root).unlink(missing_ok=True)
        proc = procs.start(LAUNCHER, "fake", argv, self.env(), self.log_dir / f"{LAUNCHER}.log",
                           self.pid_dir)
        self.processes[LAUNCHER] = proc
        deadline = time.monotonic() + timeout
        while not _launcher.socket_path(self.root).is_socket():
            if not proc.running():
                raise paths.SetupError(f"the fake launcher ended:\n{self.log_tail(LAUNCHER)}")
            if time.monotonic() > deadline:
                raise paths.SetupError(f"the fake launcher did not listen in {timeout} s")
            time.sleep(0.01)

    def wait_fake(self, name, proc, bus_name, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self.client() as c:
            while not c.has_owner(bus_name):
                if not proc.running():
                    raise paths.SetupError(
                        f"fake {name} ended (status {proc.exit_status()}):\n"
                        + self.log_tail(f"fake-{name}"))
                if time.monotonic() > deadline:
                    raise paths.SetupError(f"fake {name} did not own {bus_name} in {timeout} s")
                time.sleep(0.02)

    def start_fakes(self, names=None, configs=None, timeout=30.0):
        """Starts fakes (every autostart fake when `names` is None) side by side."""
        names = fakes.autostart() if names is None else list(names)
        configs = configs or {}
        started = [(n, self.start_fake(n, configs.get(n), wait=False)) for n in names]
        for n, proc in started:
            self.wait_fake(n, proc, fakes.load(n).BUS_NAME, timeout)
        return names

    def program(self, name):
        """An installed program of the board root."""
        return paths.in_root(self.root, "bindir") / name

    def start_daemon(self, name, args=(), extra_env=None, stdout=None, stderr=None):
        exe = self.program(name)
        if not os.access(exe, os.X_OK):
            raise paths.SetupError(f"{exe} is not an installed program")
        proc = procs.start(f"daemon-{name}", "daemon", [str(exe), *args], self.env(extra_env),
                           self.log_dir / f"{name}.log", self.pid_dir, stdout=stdout,
                           stderr=stderr)
        self.processes[proc.name] = proc
        return proc

    def recorded(self):
        """Processes of this board: those started here and those in pid files."""
        found = procs.load_all(self.pid_dir)
        found.update({n: p for n, p in self.processes.items() if p.pidfile.exists()
                      or p.running()})
        return found

    def is_board_root(self):
        """Whether bmcsim laid out this directory (or a board runs on it)."""
        return (self.root / MARKER_FILE).exists() or bool(self.recorded())

    def is_up(self):
        return any(p.running() for p in self.recorded().values())

    def ensure_up(self):
        """Raises SetupError unless the board runs (for commands that need it)."""
        if not self.is_up() or not self.saved():
            raise paths.SetupError(f"{self.root} is not up (bmcsim up {self.root})")
        return self

    def log_tail(self, name, lines=30):
        try:
            text = (self.log_dir / f"{name}.log").read_text(errors="replace")
        except OSError:
            return "(no log)"
        return "\n".join(text.splitlines()[-lines:])

    # Whole board ---------------------------------------------------------

    def up(self, extra_policies=(), keep=False, daemons=None, force_reboot=False,
           progress=None):
        """Layout, bus, fakes, daemons; then the configuration manager announces
        its objects (as after a controller boot, once the daemons run).
        `force_reboot`: starting "force-reboot.service" resets the board
        (`bmcsim reboot`) and "pelmaUpdate@ID.service" runs the simulated
        controller update (`bmcsim ctrl-update`), as `bmcsim up` has it.
        `progress(text)` is told of each step as it begins."""
        say = progress or (lambda text: None)
        if self.is_up():
            raise AlreadyUp(f"{self.root} is already up: run 'bmcsim down {self.root}' first")
        bus.check_socket_path(self.root)
        self.down()
        say(f"laying out {self.root}")
        self.layout(keep=keep)
        try:
            say("starting the syslog sink and the bus")
            self.start_syslog()
            self.start_bus(extra_policies)
            names = fakes.autostart()
            configs = {"entitymanager": {"announce": False},
                       "systemd": {"reboot": bool(force_reboot),
                                   "updates": bool(force_reboot)}}
            say(f"starting {len(names)} fake services")
            self.start_fakes(names, configs)
            daemon_list = daemon_names() if daemons is None else list(daemons)
            installed = []
            for d in daemon_list:
                if not os.access(self.program(d), os.X_OK):
                    print(f"bmcsim: {d} is listed but not installed; not started")
                    continue
                installed.append(d)
            say(f"starting {len(installed)} daemons")
            started = self.start_supervised(installed)
            self._wait_connected(started)
            if "entitymanager" in names:
                say("announcing the configuration")
                with self.client() as c:
                    c.control(fakes.load("entitymanager").BUS_NAME, "Announce", "ss", ("", ""))
            self.save(fakes=names, daemons=installed)
        except BaseException:
            self.down()
            raise

    def wait_sensors_settled(self, timeout=60.0, quiet=None):
        """Waits until the set of sensor objects has not changed for `quiet`
        seconds (by default the daemons' settle time and more: 2 s at the
        board's time scale, at least 1 s); returns (number of sensors,
        settled)."""
        if quiet is None:
            quiet = max(1.0, 2.0 * float(self.time_scale))
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        with self.client() as c:
            while True:
                now = time.monotonic()
                seen = frozenset(c.sensors())
                if seen != last:
                    last, since = seen, now
                elif now - since >= quiet:
                    return len(seen), True
                if now > deadline:
                    return len(seen), False
                time.sleep(0.1)

    def start_supervised(self, names, timeout=30.0):
        """Starts the board's supervisor (supervise.py), which starts the daemons
        `names` and restarts them as their units say; returns the daemons'
        processes once it has started each."""
        (self.run_dir / supervise.STATE_FILE).unlink(missing_ok=True)
        argv = [paths.PYTHON, str(paths.BMCSIM), "supervise", "--time-scale",
                str(self.time_scale), str(self.root), *names]
        proc = procs.start("supervisor", "supervisor", argv, self.env(),
                           self.log_dir / "supervisor.log", self.pid_dir)
        self.processes[proc.name] = proc
        deadline = time.monotonic() + timeout
        while set(supervise.load_state(self.root)) != set(names):
            if not proc.running():
                raise paths.SetupError(
                    f"the supervisor ended (status {proc.exit_status()}):\n"
                    + self.log_tail("supervisor"))
            if time.monotonic() > deadline:
                raise paths.SetupError(f"the supervisor did not start the daemons in {timeout} s")
            time.sleep(0.02)
        found = procs.load_all(self.pid_dir)
        return [found[f"daemon-{n}"] for n in names if f"daemon-{n}" in found]

    def _wait_connected(self, started, timeout=10.0):
        """Waits (bounded) until each daemon has a bus connection or has ended."""
        deadline = time.monotonic() + timeout
        with self.client() as c:
            while time.monotonic() < deadline:
                pids = set()
                for n in c.names():
                    if n.startswith(":"):
                        try:
                            pids.add(c.pid_of(n))
                        except Exception:  # pylint: disable=broad-except
                            pass
                if all(p.pid in pids or not p.running() for p in started):
                    return
                time.sleep(0.05)

    def down(self, timeout=10.0):
        """Stops daemons, fakes and the bus (in that order), then any process
        that still carries the board's marker. Returns the names stopped."""
        found = self.recorded()
        stopped = {p.name for p in found.values() if p.running()}
        # The supervisor first: it stops its daemons and starts nothing more.
        procs.stop_all([p for p in found.values() if p.kind == "supervisor"], timeout + 5)
        found = self.recorded()
        stopped |= {p.name for p in found.values() if p.running()}
        for kind in ("daemon", "fake", "bus", "sink"):
            procs.stop_all([p for p in found.values()
                            if p.kind == kind or (kind == "daemon" and p.kind not in
                                                  ("fake", "bus", "sink"))], timeout)
        left = procs.stop_leftovers(self.root)
        self.processes.clear()
        if not left:
            # Like the controller's own, they last only while the board runs.
            for f in paths.board_ipc_files(self.root):
                f.unlink(missing_ok=True)
        self.state_file.unlink(missing_ok=True)
        (self.run_dir / supervise.STATE_FILE).unlink(missing_ok=True)
        if left:
            raise paths.SetupError(f"processes {left} of {self.root} did not end")
        return sorted(stopped)

    def status(self):
        """A StatusRow for every recorded process, by name."""
        supervised = supervise.load_state(self.root)
        rows = []
        for p in sorted(self.recorded().values(), key=lambda p: p.name):
            running = p.running()
            entry = supervised.get(p.name[len("daemon-"):]) if p.kind == "daemon" else None
            if entry is None:
                rows.append(StatusRow(p.name, p.kind, p.pid, running,
                                      "running" if running else "ended", None))
                continue
            # The supervisor writes its file just after a daemon's end: until
            # then the process itself tells.
            state = supervise.describe(entry)
            if entry.get("state") == "running" and (not running or entry.get("pid") != p.pid):
                state = "running" if running else "ended"
            rows.append(StatusRow(p.name, p.kind, p.pid, running and state == "running", state,
                                  entry.get("restarts", 0)))
        return rows

    def client(self):
        from .client import Client
        return Client(self.address)

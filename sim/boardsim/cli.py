"""bmcsim: the board simulator's command line.

The commands up, down, env, sensors, status and run are here; every module
boardsim/commands/<topic>.py adds its own with `register(subparsers)`.
"""

import argparse
import importlib
import os
import pkgutil
import select
import shlex
import shutil
import signal
import sys
import time

import dbus

from . import commands, fakes, fru, paths, readiness, supervise
from .board import AlreadyUp, Board
from .client import SENSORS_ROOT as SENSORS, sensor_lines
from .fakes import ledmanager
from .hw import boot


def _time_scale(text):
    try:
        value = float(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from e
    if not value > 0 or value != value or value == float("inf"):
        raise argparse.ArgumentTypeError("the time scale must be a positive number")
    return text


def _default_scale():
    return os.environ.get("BMC_TIME_SCALE") or "1"


def _policies(files):
    out = []
    for f in files or ():
        with open(f) as fh:
            out.append(fh.read())
    return out


def _progress():
    """Prints each step of a long command, with the seconds since the
    first, when the output is a terminal; None (nothing printed) when not."""
    if not sys.stdout.isatty():
        return None
    start = time.monotonic()

    def say(text):
        print(f"bmcsim: {time.monotonic() - start:5.1f} s  {text}", flush=True)
    return say


def _settle(board, say):
    """Waits until the sensors have settled; (count, settled)."""
    if say:
        say("waiting for the sensors to settle")
    count, settled = board.wait_sensors_settled()
    if say:
        say(f"{count} sensors" + (" settled" if settled else ", still changing"))
    return count, settled


def _wait_cpld_update(board, say, timeout=None):
    """Waits until the CPLD update service takes updates (None: the board has
    no such service); True, False or None as readiness has it."""
    ready = readiness.cpld_update_ready(board)
    if ready is False:
        if say:
            say("waiting for the start-up CPLD authentication to end")
        ready = readiness.wait_cpld_update_ready(board, timeout)
        if say and ready:
            say("the CPLD authentication has ended: the CPLD update service takes updates")
    return ready


def up_board(args):
    board = Board(args.dir, time_scale=args.time_scale)
    say = _progress()
    if args.restart and board.is_up():
        if say:
            say(f"stopping {board.root}")
        board.down()
    board.up(extra_policies=_policies(args.policy), keep=args.keep, force_reboot=True,
             progress=say)
    _settle(board, say)
    cpld = _wait_cpld_update(board, say)
    print(f"bmcsim: {board.root} is up")
    for row in board.status():
        print(f"  {row.name:<32} pid {row.pid:<8} {row.state}")
    if cpld is False:
        print(f"bmcsim: {readiness.still_running(board)}")
    print(f"  for a shell on it: eval \"$({paths.BMCSIM} env {shlex.quote(str(board.root))})\"")
    return 0


def cmd_up(args):
    return up_board(args)


def cmd_ready(args):
    board = Board(args.dir)
    board.ensure_up()
    timeout = (readiness.cpld_wait_limit(board.time_scale) if args.timeout is None
               else args.timeout)
    deadline = time.monotonic() + timeout
    count, settled = board.wait_sensors_settled(timeout=timeout)
    cpld = readiness.wait_cpld_update_ready(board, max(deadline - time.monotonic(), 0.0))
    parts = [f"{count} sensors" + (" settled" if settled else f" still changing after "
                                                               f"{timeout:g} s")]
    if cpld is not None:
        parts.append("the CPLD update service takes updates" if cpld else
                     "the start-up CPLD authentication has not ended: the CPLD update "
                     "service refuses updates")
    ok = settled and cpld is not False
    print(f"bmcsim: {board.root} is {'ready' if ok else 'not ready'}: {'; '.join(parts)}")
    return 0 if ok else 1


def cmd_down(args):
    board = Board(args.dir)
    if not board.root.is_dir():
        raise paths.SetupError(f"{board.root} does not exist")
    if not board.is_board_root():
        raise paths.SetupError(f"{board.root} is not a board root (bmcsim up makes one)")
    stopped = board.down()
    print(f"bmcsim: {board.root} is down" + (f" (stopped {len(stopped)} processes)"
                                            if stopped else " (nothing was running)"))
    return 0


def cmd_env(args):
    board = Board(args.dir)
    board.ensure_up()
    saved = board.saved()
    # The board's programs find the system's libraries where the build
    # installed them in the board root, as every process of the board does.
    for key, value in (("DBUS_SYSTEM_BUS_ADDRESS", saved["address"]),
                       ("BMC_SYSROOT", saved["root"]),
                       ("BMC_TIME_SCALE", str(saved["time_scale"])),
                       ("LD_LIBRARY_PATH", str(paths.in_root(saved["root"], "libdir")))):
        print(f"export {key}={shlex.quote(value)}")
    return 0


def cmd_sensors(args):
    board = Board(args.dir)
    board.ensure_up()
    with board.client() as c:
        for line in sensor_lines(c.sensors()):
            print(line)
    return 0


NICBAY = ("xyz.openbmc_project.nicbay", "/xyz/openbmc_project/nicbay",
          "xyz.openbmc_project.nicbay.Value")


def nic_slots(board):
    """The front NIC slots' presence mask as nicbayd publishes it."""
    try:
        with board.client() as c:
            return f"BitMask 0x{int(c.get(*NICBAY, 'BitMask')):04x}"
    except dbus.DBusException as e:
        if e.get_dbus_name() == "org.freedesktop.DBus.Error.ServiceUnknown":
            return "BitMask not served (nicbayd is not running)"
        return f"BitMask unreadable ({e.get_dbus_message()})"


DRIVE = ("xyz.openbmc_project.Drive", "/xyz/openbmc_project/Drive",
         "xyz.openbmc_project.Drive.BPType")


def drive_type(board):
    """The drive backplane's type as coolplanload publishes it."""
    try:
        with board.client() as c:
            return f"driveType {int(c.get(*DRIVE, 'driveType'))}"
    except dbus.DBusException as e:
        if e.get_dbus_name() == "org.freedesktop.DBus.Error.ServiceUnknown":
            return "driveType not served (coolplanload is not running)"
        return f"driveType unreadable ({e.get_dbus_message()})"


def fru_dump_lines(board):
    """One line per miscellaneous FRU dump of sundryident, as the FRU
    generator reads it back."""
    lines = []
    for path in sorted((board.root / "tmp").glob("misc*_fru.bin")):
        # Anyone may put something else there.
        if path.is_symlink() or not path.is_file():
            kind = "a link" if path.is_symlink() else "a directory" if path.is_dir() else \
                "not a regular file"
            lines.append(f"FRU dump /tmp/{path.name}: {kind}, no dump")
            continue
        data = path.read_bytes()
        seen = fru.describe(data)
        if "error" in seen:
            text = f"unreadable: {seen['error']}"
        else:
            board_area = seen["fields"].get("board", {})
            text = (f"board {board_area.get('BOARD_PRODUCT_NAME', '?')!r} serial "
                    f"{board_area.get('BOARD_SERIAL_NUMBER', '?')!r}")
        lines.append(f"FRU dump /tmp/{path.name} ({len(data)} bytes): {text}")
    return lines or ["FRU dumps: none"]


CPLD_AUTH = ("xyz.openbmc_project.CPLD_AUR.auth", "/xyz/openbmc_project/CPLD_AUR/auth",
             "xyz.openbmc_project.CPLD_AUR.auth")
ROT = ("xyz.openbmc_project.TrustProbe", "/xyz/openbmc_project/sensors/trustprobes/ROT",
       "xyz.openbmc_project.Sensor.Value")
# Bits of the root-of-trust sensor's value: a set bit is a failed check.
ROT_BITS = {1: "the BIOS/ME check did not pass", 5: "the CPLD authentication did not pass"}


def _served(board, target, prop, daemon, show):
    """show(value) of a daemon's property, or why it cannot be read."""
    try:
        with board.client() as c:
            return show(c.get(*target, prop))
    except dbus.DBusException as e:
        if e.get_dbus_name() == "org.freedesktop.DBus.Error.ServiceUnknown":
            return f"{prop} not served ({daemon} is not running)"
        return f"{prop} unreadable ({e.get_dbus_message()})"


def _state_file(root, name):
    data = boot.auth_state(root, name)
    return "none" if data is None else repr(data.split(b"\0", 1)[0].decode(errors="replace"))


def cpld_auth(board):
    """The CPLD authentication's state as gatesig_bridge publishes it, and
    its state file."""
    state = _served(board, CPLD_AUTH, "authStatus", "gatesig_bridge",
                    lambda v: f"authStatus {str(v).rsplit('.', 1)[-1]}")
    return f"{state}, AuthStatus file {_state_file(board.root, 'AuthStatus')}"


def cpld_update(board):
    """What the CPLD's last authentication, recovery or update left: the
    controller's and the boot loader's state."""
    return (f"LinuxCPLDStatus {_state_file(board.root, 'LinuxCPLDStatus')}, "
            f"UbootCPLDStatus {boot.uboot(board.root) or 'none'}")


def root_of_trust(board):
    def show(value):
        bits = int(value)
        failed = [text for bit, text in sorted(ROT_BITS.items()) if bits >> bit & 1]
        return f"ROT Value {bits} ({', '.join(failed) if failed else 'every check passed'})"
    return _served(board, ROT, "Value", "trustprobe", show)


def cmd_status(args):
    board = Board(args.dir)
    rows = board.status()
    if not rows:
        print(f"bmcsim: {board.root} is not up")
        return 1
    for row in rows:
        restarts = "" if row.restarts is None else f"  restarts {row.restarts}"
        print(f"{row.name:<32} {row.kind:<10} pid {row.pid:<8} {row.state}{restarts}")
    print(f"health-fault LED: {ledmanager.describe(ledmanager.health_fault(board.root))}")
    print(f"NIC slots: {nic_slots(board)}")
    print(f"drive type: {drive_type(board)}")
    print(f"CPLD authentication: {cpld_auth(board)}")
    print(f"CPLD update state: {cpld_update(board)}")
    print(f"root of trust: {root_of_trust(board)}")
    for line in fru_dump_lines(board):
        print(line)
    return 0 if all(r.running for r in rows) else 1


def _wrap(label, items, width):
    """`label` and the items, as many a line as fit in `width` columns."""
    lines, line = [], label
    for item in items:
        if line != label and len(line) + 2 + len(item) > width:
            lines.append(line)
            line = " " * len(label) + item
        else:
            line += ("  " if line != label else "") + item
    lines.append(line)
    return lines


def _fit(line, width):
    return line if len(line) <= width else line[:max(width - 1, 0)] + "…"


def _processes(label, prefix, names, status, width):
    """A count of the processes that run, then only those that do not or
    were restarted."""
    if not names:
        return [label + "none"]
    rows = [(n, status.get(prefix + n)) for n in names]
    running = sum(1 for _, row in rows if row and row.running)
    odd = []
    for n, row in rows:
        text = n if row and row.running else f"{n} ({row.state if row else 'ended'})"
        if row and row.restarts:
            text += f" [{row.restarts} restarts]"
        if not (row and row.running) or (row and row.restarts):
            odd.append(text)
    return _wrap(label, [f"{running} of {len(names)} running" + (":" if odd else "")] + odd,
                 width)


CPLD_LINES = {True: "CPLD:    the update service takes updates (the start-up authentication "
                    "has ended)",
              False: "CPLD:    start-up authentication running: updates are refused until it "
                     "has ended"}


def _screen(board, started_fakes, started_daemons, size=None, shown=None):
    """The run screen, fitted to `size` (columns, lines; the terminal's by
    default): the header first, then as many sensors as there is room for.
    `shown`: the sensors of the screen before; when the set differs, the
    table is marked as still changing. Returns (text, the sensors' paths)."""
    width, height = size or shutil.get_terminal_size()
    width = max(width, 40)
    head = [f"bmcsim  {board.root}  time scale {board.time_scale}  {time.strftime('%H:%M:%S')}"]
    status = {row.name: row for row in board.status()}
    bus_row = status.get("dbus-daemon")
    head.append("bus:     " + ("running" if bus_row and bus_row.running else "ENDED"))
    head += _processes("fakes:   ", "fake-", started_fakes, status, width)
    head += (_processes("daemons: ", "daemon-", started_daemons, status, width)
             if started_daemons else ["daemons: none built"])
    head.append("LED:     health fault " + ledmanager.describe(ledmanager.health_fault(board.root)))
    head.append("NIC:     " + nic_slots(board))
    cpld = readiness.cpld_update_ready(board)
    if cpld is not None:
        head.append(CPLD_LINES[cpld])
    paths_now = None
    try:
        with board.client() as c:
            sensors = c.sensors()
        paths_now = frozenset(sensors)
        table = sensor_lines(sensors, strip=SENSORS + "/")
    except dbus.DBusException as e:
        table = [f"(bus not reachable: {e.get_dbus_message()})"]
    changing = shown is not None and paths_now is not None and paths_now != shown
    head.append(f"sensors under {SENSORS}/" + (" (still changing):" if changing else ":"))
    table = table or ["(no sensors)"]
    foot = ["Ctrl-C stops the board."]
    room = max(height - len(head) - len(foot) - 1, 1)
    if len(table) > room:
        hidden = len(table) - (room - 1)
        table = table[:room - 1] + [f"... {hidden} more: bmcsim sensors {board.root}"]
    return "\n".join(_fit(line, width) for line in head + table + foot), paths_now


class _Stop(Exception):
    pass


def cmd_run(args):
    board = Board(args.dir, time_scale=args.time_scale)
    if board.is_up():
        raise AlreadyUp(f"{board.root} is already up: run 'bmcsim down {board.root}' first")

    def stop(signum, frame):
        raise _Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    tty = sys.stdout.isatty()
    try:
        say = _progress()
        board.up(extra_policies=_policies(args.policy), keep=args.keep, force_reboot=True,
                 progress=say)
        # The first screen shows the whole table: the daemons create their
        # sensors a settle time after the configuration was announced.
        _settle(board, say)
        saved = board.saved()
        shown = None
        while True:
            # Not a terminal: the whole screen, as a log of it.
            text, seen = _screen(board, saved.get("fakes", []), saved.get("daemons", []),
                                 None if tty else (1 << 30, 1 << 30), shown)
            shown = seen if seen is not None else shown
            if tty:
                sys.stdout.write("\033[H\033[2J")
            sys.stdout.write(text + "\n" + ("" if tty else "\n"))
            sys.stdout.flush()
            time.sleep(args.interval)
    except (KeyboardInterrupt, _Stop):
        pass
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        board.down()
        print(f"\nbmcsim: {board.root} is down")
    return 0


def cmd_fake(args):
    return fakes.main([args.name, args.dir, args.config])


def cmd_fake_launcher(args):
    from .fakes import _launcher
    return _launcher.main([args.dir])


def cmd_supervise(args):
    return supervise.main(Board(args.dir, time_scale=args.time_scale), args.daemons)


def _add_up_options(p):
    p.add_argument("dir", help="board root directory")
    p.add_argument("--time-scale", type=_time_scale, default=_default_scale(),
                   help="BMC_TIME_SCALE of the board's programs (default: $BMC_TIME_SCALE or 1)")
    p.add_argument("--keep", action="store_true",
                   help="keep the board root's files (only run/ and tmp/ start empty)")
    p.add_argument("--policy", action="append", metavar="FILE",
                   help="an extra <policy> fragment for the bus (may be repeated)")


def parser():
    top = argparse.ArgumentParser(prog="bmcsim", description="The simulated board.")
    sub = top.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("up", help="lay out a board root and start the board")
    _add_up_options(p)
    p.add_argument("--restart", action="store_true", help="stop the board first if it is up")
    p.set_defaults(func=cmd_up)

    p = sub.add_parser("ready", help="wait until the board is ready: its sensors settled, "
                       "the start-up CPLD authentication ended")
    p.add_argument("dir")
    p.add_argument("--timeout", type=float, metavar="S",
                   help="give up after S seconds (default: 30 + 90 times the time scale)")
    p.set_defaults(func=cmd_ready)

    p = sub.add_parser("down", help="stop everything the board runs")
    p.add_argument("dir")
    p.set_defaults(func=cmd_down)

    p = sub.add_parser("env", help="print the shell exports for the board")
    p.add_argument("dir")
    p.set_defaults(func=cmd_env)

    p = sub.add_parser("sensors", help="print one line per sensor object")
    p.add_argument("dir")
    p.set_defaults(func=cmd_sensors)

    p = sub.add_parser("status", help="print the board's processes")
    p.add_argument("dir")
    p.set_defaults(func=cmd_status)

    p = sub.add_parser("run", help="up, the sensor table every 2 s until Ctrl-C, then down")
    _add_up_options(p)
    p.add_argument("--interval", type=float, default=2.0, help=argparse.SUPPRESS)
    p.set_defaults(func=cmd_run)

    p = sub.add_parser("fake", help="run one fake service in the foreground (up starts them so)")
    p.add_argument("name")
    p.add_argument("dir")
    p.add_argument("config", nargs="?", default="")
    p.set_defaults(func=cmd_fake)

    p = sub.add_parser("fake-launcher", help="fork the board's fakes on request (up runs it)")
    p.add_argument("dir")
    p.set_defaults(func=cmd_fake_launcher)

    p = sub.add_parser("supervise", help="start the daemons and restart them as their units say "
                       "(up runs it)")
    p.add_argument("dir")
    p.add_argument("--time-scale", type=_time_scale, default=_default_scale())
    p.add_argument("daemons", nargs="*")
    p.set_defaults(func=cmd_supervise)

    for m in sorted(pkgutil.iter_modules(commands.__path__), key=lambda m: m.name):
        if m.name.startswith("_"):
            continue
        module = importlib.import_module(f"{commands.__name__}.{m.name}")
        if hasattr(module, "register"):
            module.register(sub)
    return top


def _reader_gone(stream):
    """Whether the reader of `stream` has left (a pipe or socket with no one
    at its other end)."""
    try:
        fd = stream.fileno()
    except (OSError, ValueError):
        return False
    poller = select.poll()
    poller.register(fd, 0)  # errors and hang-ups are always reported
    return any(events & (select.POLLERR | select.POLLHUP) for _, events in poller.poll(0))


def _reader_left():
    """The end of a command whose output's reader has left (`bmcsim syslog DIR
    | head`): quiet, as a program that SIGPIPE ends, with its status. What
    is still buffered for the pipe goes nowhere, and so does anything the
    interpreter would print about it on its way out."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    for stream in (sys.stdout, sys.stderr):
        try:
            os.dup2(devnull, stream.fileno())
        except (OSError, ValueError):
            pass
    os.close(devnull)
    return 128 + signal.SIGPIPE


def _run(argv):
    args = parser().parse_args(argv)
    try:
        return args.func(args)
    except paths.SetupError as e:
        print(f"bmcsim: {e}", file=sys.stderr)
        return 1
    except dbus.DBusException as e:
        print(f"bmcsim: {e.get_dbus_name()}: {e.get_dbus_message()}", file=sys.stderr)
        return 1


def main(argv=None):
    # Every command's output ends here: a reader that leaves is met once,
    # for all of them, whether a write or the last flush finds it gone.
    try:
        try:
            return _run(argv)
        finally:
            sys.stdout.flush()
    except BrokenPipeError:
        # Not ours to hide: a pipe of the command's own work that broke.
        if not (_reader_gone(sys.stdout) or _reader_gone(sys.stderr)):
            raise
        return _reader_left()

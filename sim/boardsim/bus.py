"""The board's private system bus.

dbus-daemon with the repository's base configuration (tests/bus/system-bus.conf:
deny by default), every policy file installed in the board root
(<root>/usr/share/dbus-1/system.d/*.conf, exactly what `meson install` put
there, each included by name so that a broken one fails),
the fake services' policy (tests/bus/test-services.conf) and optional extra
<policy> fragments. It listens on <root>/run/dbus/system_bus_socket, which
every local user may reach.
"""

import os
import sys
from pathlib import Path

from . import paths, procs

SOCKET = "run/dbus/system_bus_socket"
MAX_SOCKET_PATH = 107


def socket_path(root):
    return Path(root) / SOCKET


def check_socket_path(root):
    """The bus socket's path; SetupError when it is too long for a socket
    (the board's other sockets, dev/log, are shorter)."""
    sock = socket_path(root)
    if len(os.fsencode(sock)) > MAX_SOCKET_PATH:
        raise paths.SetupError(
            f"the bus socket path {sock} is longer than {MAX_SOCKET_PATH} bytes: "
            "choose a shorter board directory")
    return sock


def address(root):
    return f"unix:path={socket_path(root)}"


def write_config(root, extra_policies=()):
    root = Path(root)
    conf = root / "run" / "bmcsim" / "bus.conf"
    conf.parent.mkdir(parents=True, exist_ok=True)
    policy_dir = root / "usr" / "share" / "dbus-1" / "system.d"
    lines = [
        '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"',
        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">',
        "<busconfig>",
        f"  <include>{paths.BUS_CONFIG_DIR / 'system-bus.conf'}</include>",
    ]
    # Each installed file is included by name, as <includedir> would take
    # them (*.conf, in name order), but a file that does not parse stops the
    # bus instead of being skipped with a warning.
    lines += [f"  <include>{f}</include>" for f in sorted(policy_dir.glob("*.conf"))]
    lines.append(f"  <include>{paths.BUS_CONFIG_DIR / 'test-services.conf'}</include>")
    lines += [f"  {p}" for p in extra_policies]
    lines.append("</busconfig>")
    conf.write_text("\n".join(lines) + "\n")
    return conf


def start(root, env, extra_policies=(), timeout=30.0):
    """Starts dbus-daemon for board `root`; returns (Process, address)."""
    root = Path(root)
    sock = check_socket_path(root)
    sock.parent.mkdir(parents=True, exist_ok=True)
    os.chmod(sock.parent, 0o755)
    for d in sock.parent.parents:
        if not os.stat(d).st_mode & 0o001:
            print(f"bmcsim: warning: {d} is not searchable by other users: clients run as "
                  "another user cannot reach the bus", file=sys.stderr)
            break
    sock.unlink(missing_ok=True)
    conf = write_config(root, extra_policies)
    rfd, wfd = os.pipe()
    run = root / "run" / "bmcsim"
    try:
        proc = procs.start("dbus-daemon", "bus",
                           ["/usr/bin/dbus-daemon", f"--config-file={conf}",
                            f"--address=unix:path={sock}", "--nofork", "--nopidfile",
                            f"--print-address={wfd}"],
                           env, run / "log" / "dbus-daemon.log", run / "pids",
                           pass_fds=(wfd,), umask=0)
    finally:
        os.close(wfd)
    with os.fdopen(rfd, "rb") as r:
        line = r.readline().decode().strip()
    if not line:
        status = proc.popen.wait(timeout=timeout)
        proc.pidfile.unlink(missing_ok=True)
        log = (run / "log" / "dbus-daemon.log").read_text(errors="replace")
        raise paths.SetupError(
            f"dbus-daemon did not start (status {status}); a broken policy file?\n{log}")
    return proc, address(root)

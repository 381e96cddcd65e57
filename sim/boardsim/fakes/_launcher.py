"""Starts a board's fakes, each in a process of its own, by forking one
process that has already imported them.

A fake's process spends nearly all of its CPU time starting Python and
importing D-Bus, GLib and the simulator; a board starts some fifteen of them,
and the tests start a board for nearly every test. The launcher pays the
imports once per board: for each request it forks a child that becomes the
fake (a session of its own, its log as standard output and error, the
requested environment), and answers with the child's pid. The children are
the same processes `bmcsim fake` would run, stopped and restarted one by one
as before; the launcher only collects them when they end.

    launcher:  bmcsim fake-launcher DIR     (Board starts it with the first fake)
    request:   {"name", "config", "env", "log"} as one JSON line
    answer:    {"pid": N} or {"error": "..."} as one JSON line
"""

import json
import os
import signal
import socket
import sys
from pathlib import Path

SOCKET = Path("run") / "bmcsim" / "fakes.sock"


def socket_path(root):
    return Path(root) / SOCKET


def _reap(signum, frame):
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def _become_fake(request, listener, conn):
    """In the forked child: the fake's process, as procs.start would make it."""
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    listener.close()
    conn.close()
    os.setsid()
    os.chdir("/")
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    log = os.open(request["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.dup2(log, 1)
    os.dup2(log, 2)
    os.close(devnull)
    os.close(log)
    env = request["env"]
    for k in [k for k in os.environ if k not in env]:
        del os.environ[k]
    os.environ.update(env)
    from . import run
    try:
        status = run(request["name"], request["root"], request["config"])
    except BaseException:  # noqa: B036 - the child must never return into the launcher
        import traceback
        traceback.print_exc()
        status = 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def serve(root):
    """Serves fork requests on the board's launcher socket until SIGTERM."""
    # Everything a fake imports, once, before any request.
    import dbus  # noqa: F401
    import dbus.bus  # noqa: F401
    import dbus.lowlevel  # noqa: F401
    import dbus.mainloop.glib  # noqa: F401
    from gi.repository import GLib  # noqa: F401

    from . import load, names
    for n in names():
        load(n)

    path = socket_path(root)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.unlink(missing_ok=True)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path) + ".new")
    os.chmod(str(path) + ".new", 0o600)
    listener.listen(16)
    os.rename(str(path) + ".new", path)
    signal.signal(signal.SIGCHLD, _reap)
    while True:
        conn, _ = listener.accept()
        with conn:
            try:
                request = json.loads(conn.makefile("rb").readline())
                request["root"] = str(root)
                pid = os.fork()
            except (OSError, ValueError, TypeError, KeyError) as e:
                try:
                    conn.sendall((json.dumps({"error": str(e)}) + "\n").encode())
                except OSError:
                    pass
                continue
            if pid == 0:
                _become_fake(request, listener, conn)
            try:
                conn.sendall((json.dumps({"pid": pid}) + "\n").encode())
            except OSError:
                pass  # the asker left; the fake runs and is found by its pid file


def spawn(root, name, config, env, log, timeout=30.0):
    """Asks the launcher of board `root` for fake `name`; its pid.

    Raises OSError when no launcher answers, RuntimeError when it could not fork."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(str(socket_path(root)))
        s.sendall((json.dumps({"name": name, "config": config or {}, "env": env,
                               "log": str(log)}) + "\n").encode())
        answer = json.loads(s.makefile("rb").readline() or b"{}")
    if "pid" not in answer:
        raise RuntimeError(f"the fake launcher could not start {name}: "
                           f"{answer.get('error', 'no answer')}")
    return int(answer["pid"])


def main(argv):
    """Entry of `bmcsim fake-launcher DIR`."""
    serve(Path(argv[0]))
    return 0

"""The fake platform services, one module each, one process each.

A fake is a module `boardsim/fakes/<name>.py` with:

    BUS_NAME = "xyz.openbmc_project.Foo"     # the well-known name it owns
    AUTOSTART = True                          # optional: started by `bmcsim up`
                                              # and the tests' `fakes` fixture
    def start(service):                       # registers its objects on the
        ...                                   # boardsim.service.Service
    def prepare_board(root):                  # optional: board state, at `up`
        ...

`start` runs before the name is requested, so the objects are there when the
name appears; work scheduled with GLib.idle_add runs once the name is owned.
`service.config` holds the JSON configuration the starter passed (an empty
dict by default), `service.root` the board root (pathlib.Path).
"""

import importlib
import json
import os
import pkgutil
import signal
import sys
from pathlib import Path


def names():
    """Every fake module's name, sorted."""
    return sorted(m.name for m in pkgutil.iter_modules(__path__) if not m.name.startswith("_"))


def load(name):
    if name not in names():
        raise KeyError(f"no fake named {name!r} (have: {', '.join(names())})")
    return importlib.import_module(f"{__name__}.{name}")


def autostart():
    """The fakes started by default, sorted."""
    return [n for n in names() if getattr(load(n), "AUTOSTART", True)]


def record_file(root, name):
    return Path(root) / "run" / "bmcsim" / "fakes" / f"{name}.jsonl"


def run(name, root, config):
    """Runs fake `name` for board `root` until SIGTERM/SIGINT; returns the exit status."""
    import dbus
    import dbus.bus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    from ..service import Service

    module = load(name)
    DBusGMainLoop(set_as_default=True)
    address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    if not address:
        print(f"fake {name}: DBUS_SYSTEM_BUS_ADDRESS is not set", file=sys.stderr)
        return 2
    conn = dbus.bus.BusConnection(address)
    rec = record_file(root, name)
    rec.parent.mkdir(parents=True, exist_ok=True)
    service = Service(conn, name, rec, Path(root), config)
    try:
        module.start(service)
    except (OSError, ValueError) as e:
        # Bad board files and configurations end up here (InventoryError,
        # BadValue and JSON errors are ValueErrors).
        print(f"fake {name}: {e}", file=sys.stderr)
        return 1
    result = conn.request_name(module.BUS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if result != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f"fake {name}: could not own {module.BUS_NAME} (reply {result})", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    print(f"fake {name}: serving {module.BUS_NAME}", file=sys.stderr, flush=True)
    loop.run()
    return 0


def main(argv):
    """Entry of `bmcsim fake NAME DIR [CONFIG-JSON]`."""
    name, root = argv[0], argv[1]
    config = json.loads(argv[2]) if len(argv) > 2 and argv[2] else {}
    return run(name, root, config)

"""Where the simulator finds the repository, the build and the sample board,
and where the build installs into a board root."""

import json
import os
from pathlib import Path

SIM_DIR = Path(__file__).resolve().parent.parent
REPO = SIM_DIR.parent
BOARD_DATA = SIM_DIR / "board"
BUS_CONFIG_DIR = REPO / "tests" / "bus"
BMCSIM = SIM_DIR / "bmcsim"
PYTHON = "/usr/bin/python3"


class SetupError(Exception):
    """Something the simulator needs is missing; the text says what to do."""


def build_dir():
    """The meson build directory: $BMC_BUILD_DIR, or build/ in the repository."""
    env = os.environ.get("BMC_BUILD_DIR")
    return Path(env).resolve() if env else REPO / "build"


def pycache_dir():
    """Where the simulator's Python processes keep their compiled modules:
    $PYTHONPYCACHEPREFIX, or pycache/ in the build directory."""
    return os.environ.get("PYTHONPYCACHEPREFIX") or str(build_dir() / "pycache")


def stage_dir():
    """The installed tree made by `make stage` (meson install --destdir)."""
    stage = build_dir() / "stage"
    if not (stage / "usr").is_dir():
        raise SetupError(
            f"the installed tree {stage} is missing: run 'make stage' first "
            "('make test' and 'make sim' do it)")
    return stage


def daemons_file():
    return build_dir() / "sim" / "daemons.json"


def layout_file():
    return build_dir() / "sim" / "layout.json"


def layout():
    """Where the build installs, as absolute paths on the controller:
    {"prefix", "bindir", "libdir", "unitdir"} (written by the build, so the
    library directory is the one meson really used on this machine)."""
    f = layout_file()
    try:
        with open(f) as fh:
            data = json.load(fh)
    except FileNotFoundError as e:
        raise SetupError(f"{f} is missing: build first ('make stage')") from e
    except (OSError, ValueError) as e:
        raise SetupError(f"{f} cannot be read: {e}") from e
    missing = [k for k in ("bindir", "libdir", "unitdir") if not isinstance(data.get(k), str)
               or not data[k].startswith("/")]
    if missing:
        raise SetupError(f"{f}: no absolute {', '.join(missing)}; rebuild ('make stage')")
    return data


def in_root(root, key):
    """The directory `key` of layout() under the board root `root`."""
    return Path(root) / layout()[key].lstrip("/")


def board_ipc_name(root, name):
    """The name the board's programs give the machine-wide IPC object `name`
    (a POSIX shared-memory segment or semaphore) under path root `root`:
    `name`, "." and 16 hex digits of the FNV-1a hash of the root's real
    path, as libcoolshare derives it."""
    canonical = os.path.realpath(root)
    while len(canonical) > 1 and canonical.endswith("/"):
        canonical = canonical[:-1]
    h = 0xcbf29ce484222325
    for c in canonical.encode():
        h = ((h ^ c) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{name}.{h:016x}"


def board_ipc_files(root):
    """The /dev/shm entries of the board's machine-wide IPC objects."""
    return [Path("/dev/shm") / board_ipc_name(root, "ThermalLog"),
            Path("/dev/shm") / ("sem." + board_ipc_name(root, "shmaccesslock"))]

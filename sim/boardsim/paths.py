"""Where the simulator finds the repository, the build and the sample board."""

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

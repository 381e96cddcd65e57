"""The Makefile's targets: `make help` names each one, and `make sim`
builds only what the board installs (scripts/board-targets)."""

import json
import re
import subprocess
from pathlib import Path

from boardsim import paths

REPO = paths.REPO


def test_board_targets_are_what_the_board_runs_and_nothing_else():
    out = subprocess.run([str(REPO / "scripts/board-targets"), str(paths.build_dir())],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    targets = out.split()
    names = {Path(t).name for t in targets}
    daemons = json.loads(paths.daemons_file().read_text())
    assert set(daemons) <= names, "every daemon the board starts"
    assert any(n.startswith("lib") and ".so" in n for n in names), "the shared libraries"
    for t in targets:
        assert not t.startswith(("tests/", "bench/")) and not t.endswith("_test"), t
    bad = subprocess.run([str(REPO / "scripts/board-targets"), "/nonexistent"],
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 1 and "configure the build first" in bad.stderr


def test_make_help_names_every_target():
    makefile = (REPO / "Makefile").read_text()
    phony = re.search(r"^\.PHONY:((?:.*\\\n)*.*)$", makefile, re.M).group(1)
    targets = set(phony.replace("\\\n", " ").split()) - {"all"}
    out = subprocess.run(["make", "-s", "-C", str(REPO), "help"], capture_output=True,
                         text=True, check=True, timeout=60).stdout
    listed = {line.split()[1] for line in out.splitlines() if line.startswith("  make ")}
    assert listed == targets
    assert all(len(line.split(None, 2)) == 3 for line in out.splitlines()), out


def test_options_given_to_an_existing_build_are_applied(tmp_path):
    """MESON_OPTS on a build directory that exists (as after `make sim`)
    are applied to it, not silently dropped."""
    build = tmp_path / "build"

    def configure(opts):
        subprocess.run(["make", "-s", "-C", str(REPO), "configure", f"BUILD={build}",
                        f"MESON_OPTS={opts}"], capture_output=True, text=True, check=True,
                       timeout=300)
        out = subprocess.run(["meson", "introspect", "--buildoptions", str(build)],
                             capture_output=True, text=True, check=True, timeout=60).stdout
        return {o["name"]: o["value"] for o in json.loads(out)}

    first = configure("-Dtests=false -Dbench=false")
    assert (first["werror"], first["tests"]) == (False, False)
    again = configure("-Dwerror=true -Ddebug=false")
    assert (again["werror"], again["debug"], again["tests"]) == (True, False, False)

"""A C program built against the installed libpinmap, as a program outside
this tree would be: the C header from the staged include directory, the
compiler and linker flags from the staged pkg-config file and nothing else.
It then runs on a board root with the sample pin map.

The stage is not where the libraries will live, so the linker cannot find
the libraries a library needs by itself: `pkg-config --static` lists them
from each .pc's Requires.private and Libs.private, which is what a build
against a staged install uses (on the controller the plain --libs does)."""

import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.environ["BMC_SIM_DIR"])
from boardsim import paths  # noqa: E402
from boardsim.commands import pins  # noqa: E402
from boardsim.hw import cpld  # noqa: E402

SOURCE = os.environ["C_CLIENT_SOURCE"]
SAMPLE_PIN_MAP = os.environ["SAMPLE_PIN_MAP"]


@pytest.fixture(scope="module")
def stage():
    return paths.stage_dir()


def pkg_config(stage, *args):
    libdir = paths.in_root(stage, "libdir")
    env = dict(os.environ,
               PKG_CONFIG_PATH=f"{libdir}/pkgconfig:{stage}/usr/share/pkgconfig",
               PKG_CONFIG_SYSROOT_DIR=str(stage))
    return subprocess.run(["pkg-config", *args], env=env, capture_output=True, text=True,
                          check=True).stdout.split()


def build(stage, tmp_path, compiler, *extra):
    exe = tmp_path / "c_client"
    flags = pkg_config(stage, "--static", "--cflags", "--libs", "libpinmap")
    subprocess.run([compiler, "-Wall", "-Wextra", "-Werror", *extra,
                    *os.environ.get("C_CLIENT_FLAGS", "").split(), SOURCE, "-o", str(exe),
                    *flags], check=True)
    return exe


def test_every_shared_library_links_from_its_pkg_config_file(stage, tmp_path):
    """Each installed .pc names what its library links, so that a program
    that asks for nothing else links and every library is found."""
    libdir = paths.in_root(stage, "libdir")
    names = sorted(p.stem for p in (libdir / "pkgconfig").glob("*.pc"))
    assert "libpinmap" in names and "libcoolshare" in names
    main = tmp_path / "main.c"
    main.write_text("int main(void) { return 0; }\n")
    for name in names:
        flags = pkg_config(stage, "--static", "--libs", name)
        exe = tmp_path / f"uses-{name}"
        # Linked in even though main uses nothing of it: every library it
        # needs must be found, and every symbol it uses resolved.
        link = subprocess.run(["cc", *os.environ.get("C_CLIENT_FLAGS", "").split(), str(main),
                               "-o", str(exe), "-Wl,--no-as-needed", *flags],
                              capture_output=True, text=True)
        assert link.returncode == 0, f"{name}: {link.stderr}"
        assert "not found" not in link.stderr, f"{name}: {link.stderr}"


@pytest.mark.parametrize("compiler,extra", [("cc", ["-std=c11", "-pedantic"]),
                                            ("c++", ["-x", "c++", "-std=c++17"])])
def test_c_program_on_the_installed_library(stage, tmp_path, compiler, extra):
    exe = build(stage, tmp_path, compiler, *extra)
    root = tmp_path / "board"
    target = root / pins.PIN_MAP
    target.parent.mkdir(parents=True)
    shutil.copy(SAMPLE_PIN_MAP, target)
    cpld.write_number(root, 222, 1)
    env = dict(os.environ, BMC_SYSROOT=str(root),
               LD_LIBRARY_PATH=str(paths.in_root(stage, "libdir")))
    out = subprocess.run([str(exe), "MM_CPU1_PRES_N"], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "pin 1"
    assert "write group 0" in lines
    assert "group 258" in lines
    assert cpld.read_number(root, 1893) == 0x0102
    assert "chip 1 offset 5 name 1" in lines
    assert "output 1 read 1" in lines
    assert "register 0" in lines
    assert "thread name 1" in lines
    assert "unknown -1" in lines

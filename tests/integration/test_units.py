"""Every installed unit is sandboxed to the level it declares: a line
"# Sandbox level: bus" (a daemon that drives no hardware: exposure 3.0 or
less) or "# Sandbox level: hardware" (4.5 or less), as systemd-analyze
scores it offline; and every path it must be able to write is there when it
starts."""

import re
import subprocess

import pytest

from boardsim import paths

LEVELS = {"bus": 3.0, "hardware": 4.5}
# Directories every controller has before any of its services start.
BASE_DIRECTORIES = {"/tmp", "/var/tmp", "/var/log", "/run"}


def installed_units():
    return sorted(paths.in_root(paths.stage_dir(), "unitdir").glob("*.service"))


def exposure(unit):
    """The overall exposure level systemd-analyze gives the unit file."""
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(unit)],
                       capture_output=True, text=True, timeout=60)
    m = re.search(r"^→ Overall exposure level for \S+: ([0-9.]+)", r.stdout, re.M)
    assert m, f"no score for {unit.name}: {r.stdout}{r.stderr}"
    return float(m.group(1))


def settings(text, key):
    return [v.strip() for v in re.findall(rf"^{key}=(.*)$", text, re.M)]


def test_the_daemons_install_units():
    assert {u.name for u in installed_units()} >= {"railokprobe.service", "memheatprobe.service",
                                                    "eventfanout.service"}


@pytest.mark.parametrize("unit", installed_units(), ids=lambda u: u.name)
def test_each_unit_is_sandboxed_to_its_level(unit):
    text = unit.read_text()
    levels = re.findall(r"^# Sandbox level: (\S+)", text, re.M)
    assert len(levels) == 1 and levels[0] in LEVELS, (
        f"{unit.name} must say '# Sandbox level: bus' or '# Sandbox level: hardware' "
        "once (install/README.md)")
    score = exposure(unit)
    assert score <= LEVELS[levels[0]], f"{unit.name} scores {score} at level {levels[0]}"
    if settings(text, "BusName") or "dbus" in settings(text, "Type"):
        assert any("dbus.service" in a.split() for a in settings(text, "After")), \
            f"{unit.name} is on the bus but does not start after dbus.service"


def test_an_unsandboxed_unit_scores_as_unsafe(tmp_path):
    bare = tmp_path / "bare.service"
    bare.write_text("[Service]\nType=dbus\nBusName=bmc.test.Bare\nExecStart=/usr/bin/bare\n"
                    "Restart=always\n")
    assert exposure(bare) > LEVELS["hardware"]


def tmpfiles_paths(stage):
    """The paths the installed tmpfiles.d entries make at boot."""
    out = set()
    for conf in (paths.in_root(stage, "prefix") / "lib" / "tmpfiles.d").glob("*.conf"):
        for line in conf.read_text().splitlines():
            fields = line.split()
            if len(fields) >= 2 and not fields[0].startswith("#"):
                out.add(fields[1].rstrip("/"))
    return out


@pytest.mark.parametrize("unit", installed_units(), ids=lambda u: u.name)
def test_each_path_a_unit_writes_is_there_when_it_starts(unit):
    """A ReadWritePaths= entry that does not exist stops the unit from
    starting, unless it is marked optional ("-"): it must be a directory of
    every controller, installed, or made at boot by a tmpfiles.d entry."""
    stage = paths.stage_dir()
    made = tmpfiles_paths(stage)
    for entry in (p for value in settings(unit.read_text(), "ReadWritePaths")
                  for p in value.split()):
        if entry.startswith("-"):
            continue
        path = entry.lstrip("+").rstrip("/")
        assert path in BASE_DIRECTORIES or path in made or \
            (stage / path.lstrip("/")).exists(), \
            f"{unit.name}: ReadWritePaths={path} is neither installed nor made at boot"

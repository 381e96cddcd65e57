"""The supervisor's reading of a unit and its restart rule, as systemd has them."""

import signal

import pytest

from boardsim import supervise
from boardsim.supervise import UnitError, UnitPolicy, parse_timespan, read_unit


@pytest.mark.parametrize("text, seconds", [
    ("5", 5.0), ("100ms", 0.1), ("1min 30s", 90.0), ("1min30s", 90.0), ("2.5s", 2.5),
    ("500 us", 0.0005), ("1h", 3600.0), ("infinity", float("inf")),
])
def test_time_spans(text, seconds):
    assert parse_timespan(text) == pytest.approx(seconds)


@pytest.mark.parametrize("text", ["", "5x", "s", "-1", "1min thirty"])
def test_bad_time_spans(text):
    with pytest.raises(UnitError):
        parse_timespan(text)


DEFAULTS = UnitPolicy().as_dict()


@pytest.mark.parametrize("unit, expected", [
    ("[Service]\nType=dbus\n", DEFAULTS),
    ("[Service]\nRestart=always\nRestartSec=5\n",
     dict(DEFAULTS, restart="always", restart_sec=5.0)),
    ("[Unit]\nStartLimitIntervalSec=1min\nStartLimitBurst=3\n[Service]\nRestart=on-failure\n",
     dict(DEFAULTS, restart="on-failure", start_limit_interval=60.0, start_limit_burst=3)),
    # An empty assignment resets to the default; the last assignment wins.
    ("[Service]\nRestart=always\nRestartSec=2\nRestartSec=\nRestart=\n", DEFAULTS),
    # The keys count only in their own section; comments and continuations.
    ("[Unit]\nRestart=always\n# RestartSec=9\n[Service]\nRestartSec=1s\\\n 500ms\n",
     dict(DEFAULTS, restart_sec=1.5)),
    ("[Service]\n; Restart=always\nExecStart=/usr/bin/x --Restart=always\n", DEFAULTS),
])
def test_units(tmp_path, unit, expected):
    f = tmp_path / "x.service"
    f.write_text(unit)
    assert read_unit(f).as_dict() == expected


@pytest.mark.parametrize("unit, message", [
    ("[Service]\nRestart=sometimes\n", "Restart=sometimes is not one of"),
    ("[Service]\nRestartSec=soon\n", "RestartSec=soon"),
    ("[Unit]\nStartLimitBurst=many\n", "StartLimitBurst=many"),
])
def test_bad_units(tmp_path, unit, message):
    f = tmp_path / "x.service"
    f.write_text(unit)
    with pytest.raises(UnitError, match=message):
        read_unit(f)


def test_a_missing_unit_is_an_error(tmp_path):
    with pytest.raises(UnitError, match="x.service"):
        read_unit(tmp_path / "x.service")


KILL, TERM, SEGV = -signal.SIGKILL, -signal.SIGTERM, -signal.SIGSEGV


# How the service ended -> whether it is restarted: exit 0, exit 1, SIGTERM
# (clean for systemd), SIGKILL and SIGSEGV (unclean).
@pytest.mark.parametrize("restart, expected", [
    ("no", [False, False, False, False, False]),
    ("always", [True, True, True, True, True]),
    ("on-success", [True, False, True, False, False]),
    ("on-failure", [False, True, False, True, True]),
    ("on-abnormal", [False, False, False, True, True]),
    ("on-abort", [False, False, False, True, True]),
    ("on-watchdog", [False, False, False, False, False]),
])
def test_restart_rule(restart, expected):
    policy = UnitPolicy(restart=restart)
    assert [policy.restarts_after(s) for s in (0, 1, TERM, KILL, SEGV)] == expected


@pytest.mark.parametrize("entry, shown", [
    ({"state": "running"}, "running"),
    ({"state": "stopping"}, "stopping"),
    ({"state": "restarting"}, "restarting"),
    ({"state": "ended", "status": -9}, "ended (status -9)"),
    ({"state": "failed"}, "failed (start limit hit)"),
])
def test_states_as_shown(entry, shown):
    assert supervise.describe(entry) == shown

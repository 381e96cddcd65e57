"""firmtrust on a board: the host firmware check (the board's imgwarden, set
with `bmcsim imgwarden`) at start with the host held in S6 and on
meRotTrigger, and what each outcome leaves: meRotStatus, the host-hold pin
(65) and the failure pin (49), segment 25 byte 1 and the event log; one
check at a time, a killed check, a restart after a failure."""

import os
import signal

import dbus
import pytest

import harness
from harness import bmcsim, bmcsim_run
from boardsim.hw import cpld, imgwarden, logs, shm

BIOS = ("xyz.openbmc_project.RoT.bios", "/xyz/openbmc_project/RoT/bios",
        "xyz.openbmc_project.RoT.bios")
STATE = "xyz.openbmc_project.RoT.bios.rotState."
REASON, HOLD, FAIL = 294, 65, 49


def state(client):
    """meRotStatus without its prefix; None while it cannot be read."""
    try:
        return client.get(*BIOS, "meRotStatus").removeprefix(STATE)
    except dbus.DBusException:
        return None


def flag(board):
    return shm.read(board.root, 25, 1, 1)[0]


def wait_state(client, wanted):
    harness.wait_until(lambda: state(client) == wanted, message=f"meRotStatus {wanted}")


def events(board):
    return [e["line"].split(" ", 1)[1] for e in logs.events(board.root)]


@pytest.fixture
def held(board):
    """The board booted with the host held in S6: the reset reason reads 0
    and the hold pin is up."""
    cpld.write_number(board.root, REASON, 0)
    cpld.write_number(board.root, HOLD, 1)
    cpld.write_number(board.root, FAIL, 0)
    return board


INTEGRITY = "Quor.1.0.SWC9032, Integrity check was unsuccessful."
AGAIN = "Quor.1.0.SWC9032, Integrity check failed even after recovery, leaving system in S6"
INTERNAL = "Quor.1.0.SWC9032, Internal issues are observed but the host is anyway booted."


@pytest.mark.parametrize("outcome,flag_before,wanted,flag_after,hold,fail,event", [
    ("pass", 1, "Passed", 0, 0, 0, None),
    ("fail", 0, "Failed", 1, 1, 1, INTEGRITY),
    ("fail", 1, "Failed", 1, 1, 0, AGAIN),
    ("busy", 1, "Busy", 1, 1, 0, None),
    ("7", 1, "InternalError", 0, 0, 0, INTERNAL),
], ids=["pass", "fail", "fail-again", "busy", "other"])
def test_the_boot_check_outcome(held, fakes, daemon, dbus_client, outcome, flag_before, wanted,
                                flag_after, hold, fail, event):
    board = held
    bmcsim(board, "imgwarden", outcome)
    shm.write(board.root, 25, 1, bytes([flag_before]))
    daemon("firmtrust").wait_name(BIOS[0])
    wait_state(dbus_client, wanted)
    # A set flag is a failure that stands from the start: the state may
    # read Failed before the check has ended.
    harness.wait_until(lambda: [args for _, args in imgwarden.calls(board.root)] == [["3"]],
                       message="the one check")
    harness.wait_until(lambda: events(board) == ([event] if event else []),
                       message=f"the event log holding {event}")
    wait_state(dbus_client, wanted)
    assert flag(board) == flag_after
    assert cpld.read_number(board.root, HOLD) == hold
    assert cpld.read_number(board.root, FAIL) == fail


def test_a_host_in_s5_is_not_checked(held, fakes, daemon, dbus_client, syslog):
    board = held
    cpld.write_number(board.root, REASON, 1)
    daemon("firmtrust").wait_name(BIOS[0])
    syslog.wait("System in S5, not performing MEROT")
    assert state(dbus_client) == "Unknown"
    assert imgwarden.calls(board.root) == []
    assert cpld.read_number(board.root, HOLD) == 1


def test_one_check_at_a_time_and_a_killed_one_is_an_internal_error(held, fakes, daemon,
                                                                  dbus_client, syslog):
    board = held
    bmcsim(board, "imgwarden", "fail", "--delay", "600")
    daemon("firmtrust").wait_name(BIOS[0])
    runs = harness.wait_until(lambda: imgwarden.calls(board.root), message="the check running")
    for _ in range(2):
        dbus_client.call(*BIOS, "meRotTrigger")
    syslog.wait("ME ROT already running", count=2)
    assert len(imgwarden.calls(board.root)) == 1
    assert state(dbus_client) == "Unknown"

    os.kill(runs[0][0], signal.SIGKILL)
    wait_state(dbus_client, "InternalError")
    syslog.wait("Imgwarden process killed by signal:9")
    assert cpld.read_number(board.root, HOLD) == 0, "the host is booted anyway"
    assert events(board) == [INTERNAL]
    assert len(imgwarden.calls(board.root)) == 1

    bmcsim(board, "imgwarden", "pass")
    dbus_client.call(*BIOS, "meRotTrigger")
    wait_state(dbus_client, "Passed")
    assert len(imgwarden.calls(board.root)) == 2


def test_a_restart_after_a_failure_shows_the_failure(held, fakes, daemon, dbus_client, syslog):
    board = held
    bmcsim(board, "imgwarden", "fail")
    first = daemon("firmtrust")
    first.wait_name(BIOS[0])
    wait_state(dbus_client, "Failed")
    first.stop()
    cpld.write_number(board.root, FAIL, 0)  # shows whether the second run writes it

    daemon("firmtrust").wait_name(BIOS[0])
    syslog.wait("Failed again after a successful recovery")
    wait_state(dbus_client, "Failed")
    assert flag(board) == 1
    assert cpld.read_number(board.root, FAIL) == 0
    assert cpld.read_number(board.root, HOLD) == 1
    assert events(board) == [INTEGRITY, AGAIN]


def test_a_missing_back_end_is_an_internal_error(held, fakes, daemon, dbus_client, syslog):
    board = held
    os.remove(board.root / "usr" / "bin" / "imgwarden")
    daemon("firmtrust").wait_name(BIOS[0])
    wait_state(dbus_client, "InternalError")
    syslog.wait("Imgwarden process exited with return code:127")
    assert cpld.read_number(board.root, HOLD) == 0


def test_bmcsim_imgwarden_sets_the_outcome_and_shows_the_runs(board):
    shown = bmcsim(board, "imgwarden", "busy", "--delay", "0.5")
    assert shown.splitlines()[:2] == ["imgwarden: exits 3 (busy) after 0.5 s", "runs: 0"]
    assert imgwarden.outcome(board.root) == (3, 0.5)
    assert bmcsim(board, "imgwarden", "200").startswith("imgwarden: exits 200 after 0 s")
    for bad in (["256"], ["pass", "--delay", "-1"], ["maybe"]):
        done = bmcsim_run(board, "imgwarden", *bad)
        assert done.returncode == 1 and done.stderr.startswith("bmcsim: "), (bad, done)
    assert imgwarden.outcome(board.root) == (200, 0.0)

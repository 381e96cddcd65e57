"""wattkeeper on a board: its start-up line and arguments, how start-up ends
when the power library or the settings fail, the host state written before
the library starts, and the board commands that drive it (host, powercap,
power presence, nodemgr and clock)."""

import json
import re
import time

import dbus
import pytest

import harness
from harness import bmcsim
from boardsim.fakes import hoststate, settings, timemanager
from boardsim.hw import power, shm

POWERD = ("xyz.openbmc_project.powerd", "/xyz/openbmc_project/powerd",
          "xyz.openbmc_project.powerd")
STARTED = "main, Started powerdSignalHandler"


def set_cap(client, prop, value):
    client.set(settings.BUS_NAME, settings.POWER_CAP_PATH, settings.POWER_CAP, prop, value)


def set_method(client, method):
    client.set(settings.BUS_NAME, settings.SYNC_PATH, settings.SYNC, "TimeSyncMethod",
               settings.METHOD_PREFIX + method, "s")


def host_byte(board):
    return shm.read(board.root, 5, 451, 1)[0]


@pytest.mark.parametrize("args,line,problems", [
    ((), "args=1", 0),
    (("4", "59", "66"), "args=4, Level=4, Source1=59, Source2=66", 0),
    (("junk", "59x", "66"), "args=4, Level=junk, Source1=59x, Source2=66", 2),
])
def test_the_startup_line_shows_the_arguments(board, fakes, daemon, args, line, problems):
    d = daemon("wattkeeper", args)
    d.wait_name(POWERD[0])
    d.wait_output("\n", stream="stdout")
    assert re.fullmatch(r"Starting \S*/usr/bin/wattkeeper " + re.escape(line) + "\n",
                        d.stdout()), d.stdout()
    if problems:
        d.wait_output("is not a whole decimal number; not applied", stream="stderr",
                      count=problems)
        assert "Level=junk" in d.stdout()
    else:
        d.wait_output("[initialize]:SUCCESS", stream="stderr")
    assert d.stderr().count("is not a whole decimal number; not applied") == problems
    if args == ("4", "59", "66"):
        # Severity 4: its level-4 messages of source 59, none of level 5.
        d.wait_output("setBMCTime, value = ", stream="stderr")
        assert "initiating daemon threads" not in d.stderr()


def test_a_library_that_does_not_start_ends_it_with_255(board, fakes, daemon):
    bmcsim(board, "power", "--fail", "QuorCreateImmortalThreads")
    d = daemon("wattkeeper", ("5",), expect_exit=True)
    result = d.wait_exit()
    assert result.status == 255, result
    assert "main, thread initilization error." in result.stderr
    assert STARTED not in result.stderr
    # Neither the time synchronisation nor the power cap ran.
    assert fakes.settings.calls("GetAll") == []
    assert fakes.timemanager.calls("Get") == []


def test_an_rbw_table_failure_is_logged_and_start_up_goes_on(board, fakes, daemon):
    bmcsim(board, "power", "--fail", "init_rbw_table")
    d = daemon("wattkeeper", ("5",))
    d.wait_output(STARTED, stream="stderr")
    assert "[initialize]: Failed to init rbw table, exit" in d.stderr()
    assert power.read_calls(board.root, "PowerPSUMgmtInit")[0]["rbwTableStatus"] == 0


@pytest.fixture
def fake_names(request):
    return getattr(request, "param", None)


@pytest.mark.parametrize("fake_names", [["hoststate", "objectmapper", "timemanager"]],
                         indirect=True)
def test_without_settings_start_up_ends_with_a_failure(board, fakes, daemon):
    d = daemon("wattkeeper", ("5",), expect_exit=True)
    result = d.wait_exit()
    assert result.status != 0, result
    assert "main, Exception occured (exception info: " in result.stderr
    assert STARTED not in result.stderr


@pytest.mark.parametrize("state,byte", [(hoststate.RUNNING, 1), (hoststate.OFF, 0)])
def test_the_host_state_is_in_place_before_the_library_starts(board, fakes, daemon, state,
                                                              byte):
    fakes.hoststate.stop()
    fakes.hoststate.start({"CurrentHostState": state})
    d = daemon("wattkeeper", ("5",))
    d.wait_output(STARTED, stream="stderr")
    assert power.read_calls(board.root, "PowerManagerInit")[0]["hostPowerState"] == byte
    assert host_byte(board) == byte


def test_the_board_commands_reach_it(board, fakes, daemon, dbus_client):
    bmcsim(board, "nodemgr", "+200")
    d = daemon("wattkeeper", ("5",))
    d.wait_output(STARTED, stream="stderr")

    # A node manager 200 days ahead moves the controller clock once.
    assert len(fakes.timemanager.calls("Set")) == 1
    ahead = timemanager.now_us() // 1000000 + 200 * 86400
    assert abs(timemanager.elapsed(board.root) // 1000000 - ahead) < 60
    assert abs(timemanager.offset_us(board.root) / 1000000 - 200 * 86400) < 60
    assert "controller clock " in bmcsim(board, "clock")

    # The host powered off: byte 451 is 0 a (scaled) second later.
    assert host_byte(board) == 1
    fakes.hoststate.set_host(False)
    harness.wait_until(lambda: host_byte(board) == 0, message="host byte 0")

    # The power cap reaches the library.
    set_cap(dbus_client, "PowerCap", dbus.UInt32(450))
    set_cap(dbus_client, "PowerCapEnable", dbus.Boolean(True))
    harness.wait_until(lambda: power.read_calls(board.root, "PwrNotifyNMPB"),
                       message="PwrNotifyNMPB")
    calls = [c for c in map(json.loads, bmcsim(board, "power", "--calls").splitlines())
             if c["call"] == "PwrNotifyNMPB"]
    assert calls[-1]["powerCapEnabled"] == 1 and calls[-1]["userPowerCap"] == 450

    # The presence count follows the library's PSU presence.
    def count():
        return dbus_client.call(*POWERD, "GetNumberPowerSupplyUnits", "", ())
    harness.wait_until(lambda: count() == 2, message="two PSUs")
    bmcsim(board, "power", "--presence", "1,1,1,0,1,0")
    harness.wait_until(lambda: count() == 4, message="four PSUs")
    assert dbus_client.get(*POWERD, "PSUCount") == 2

    # Nothing more changed the clock.
    assert len(fakes.timemanager.calls("Set")) == 1


def test_the_time_manager_moves_its_offset_only_when_not_on_ntp(board, fakes, dbus_client):
    def set_elapsed(us):
        dbus_client.set(timemanager.BUS_NAME, timemanager.PATH, timemanager.INTERFACE, "Elapsed",
                        dbus.UInt64(us))

    with pytest.raises(dbus.DBusException) as e:
        set_elapsed(1_000_000)
    assert e.value.get_dbus_name() == timemanager.ERR_NOT_ALLOWED
    with pytest.raises(dbus.DBusException) as e:
        dbus_client.set(settings.BUS_NAME, settings.SYNC_PATH, settings.SYNC, "TimeSyncMethod",
                        "xyz.openbmc_project.Time.Synchronization.Method.PTP", "s")
    assert e.value.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs"

    set_method(dbus_client, "Manual")
    before = time.time()
    set_elapsed(int((before + 1000 * 86400) * 1e6))
    got = dbus_client.get(timemanager.BUS_NAME, timemanager.PATH, timemanager.INTERFACE,
                          "Elapsed") / 1e6
    assert abs(got - (time.time() + 1000 * 86400)) < 60
    assert abs(time.time() - before) < 60, "this machine's clock stayed"

    assert "controller clock 2240000000 (2040-" in bmcsim(board, "clock", "2240000000")


MARKER = "var/lib/wattkeeper/timesync-switched"


def sync_method(client):
    return client.get(settings.BUS_NAME, settings.SYNC_PATH, settings.SYNC, "TimeSyncMethod")


def test_a_stop_while_the_method_is_manual_sets_ntp_back(board, fakes, daemon, dbus_client):
    # Unscaled, the pause at Manual before the clock is set lasts 2 s: the
    # stop comes within it.
    bmcsim(board, "nodemgr", "+200")
    d = daemon("wattkeeper", ("4",), env={"BMC_TIME_SCALE": "1"})
    d.wait_output("Setting TimeSyncMethod = " + settings.MANUAL, stream="stderr")
    assert (board.root / MARKER).exists(), "kept while the method is Manual"
    result = d.stop()
    assert "stopped while TimeSyncMethod is Manual: the clock is left, NTP set back" \
        in result.stderr, result.stderr[-3000:]
    # The held signal is raised again once NTP is back: the daemon then stops
    # as on any other SIGTERM.
    assert result.status == 0, "it stops as it would have, status 0"
    assert sync_method(dbus_client) == settings.NTP
    assert fakes.timemanager.calls("Set") == []
    assert not (board.root / MARKER).exists()


def test_a_start_after_a_run_left_the_method_at_manual_sets_ntp_back(board, fakes, daemon,
                                                                    dbus_client):
    (board.root / MARKER).write_text(settings.NTP + "\n")
    set_method(dbus_client, "Manual")
    d = daemon("wattkeeper", ("5",))
    d.wait_output(STARTED, stream="stderr")
    d.wait_output("an earlier run left TimeSyncMethod switched to Manual: setting NTP",
                  stream="stderr")
    harness.wait_until(lambda: sync_method(dbus_client) == settings.NTP, message="NTP again")
    assert not (board.root / MARKER).exists()
    # Without the mark a Manual method is the user's, and stays.
    d.stop()
    set_method(dbus_client, "Manual")
    d = daemon("wattkeeper", ("5",))
    d.wait_output(STARTED, stream="stderr")
    d.wait_output("setting BMC time done", stream="stderr")
    assert sync_method(dbus_client) == settings.MANUAL

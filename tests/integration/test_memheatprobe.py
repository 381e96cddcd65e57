"""memheatprobe on the sample board: both DIMM sensors from the board's
configuration, a temperature moved with `bmcsim shm`, the alarms, the host
power gate, the outside writes and a missing presence service."""

import contextlib
import math
import os

import pytest

import harness
from boardsim.hw import state

SERVICE = "xyz.openbmc_project.MemHeatProbe"
SENSORS = "/xyz/openbmc_project/sensors/temperature/"
CPU1 = SENSORS + "DIMM_Max_CPU1"
CPU2 = SENSORS + "DIMM_Max_CPU2"
VALUE = "xyz.openbmc_project.Sensor.Value"
WARNING = "xyz.openbmc_project.Sensor.Threshold.Warning"
CRITICAL = "xyz.openbmc_project.Sensor.Threshold.Critical"
AVAILABLE = "xyz.openbmc_project.State.Decorator.Availability"
FUNCTIONAL = "xyz.openbmc_project.State.Decorator.OperationalStatus"
CONFIG_PATH = "/xyz/openbmc_project/inventory/system/board/DIMM_Temp"
CONFIG = "xyz.openbmc_project.Configuration.DIMMSensors"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"


def shm(board, offset, hexbytes):
    harness.bmcsim(board, "shm", "14", str(offset), hexbytes)


def value(client, path):
    return client.get(SERVICE, path, VALUE, "Value")


def wait_value(client, path, expected):
    def seen():
        v = value(client, path)
        return (math.isnan(v) if math.isnan(expected) else v == expected) or None
    harness.wait_until(seen, message=f"{path} reading {expected}")


def start(daemon, client):
    probe = daemon("memheatprobe")
    probe.wait_name(SERVICE)
    harness.wait_until(lambda: {CPU1, CPU2} <= set(client.managed_objects(SERVICE)),
                       message="the two DIMM sensors")
    return probe


def test_both_sensors_follow_their_slots_and_raise_their_alarms(board, fakes, daemon,
                                                                 dbus_client, monitor):
    start(daemon, dbus_client)
    # The sample board starts at 40 and 42 degrees.
    wait_value(dbus_client, CPU1, 40.0)
    wait_value(dbus_client, CPU2, 42.0)
    assert dbus_client.get(SERVICE, CPU1, WARNING, "WarningHigh") == 85.0
    assert dbus_client.get(SERVICE, CPU1, CRITICAL, "CriticalHigh") == 95.0

    shm(board, 665, "55")  # 85 degrees: the warning threshold itself
    wait_value(dbus_client, CPU1, 85.0)
    assert bool(dbus_client.get(SERVICE, CPU1, WARNING, "WarningAlarmHigh"))
    assert not dbus_client.get(SERVICE, CPU1, CRITICAL, "CriticalAlarmHigh")
    assert not dbus_client.get(SERVICE, CPU2, WARNING, "WarningAlarmHigh")
    asserted = monitor.wait_signal("ThresholdAsserted", path=CPU1)
    assert list(asserted[0]["payload"]["data"]) == ["DIMM_Max_CPU1", WARNING,
                                                    "WarningAlarmHigh", True, 85.0]

    shm(board, 666, "0060")  # the first byte of a slot is not the temperature
    wait_value(dbus_client, CPU2, 96.0)
    assert bool(dbus_client.get(SERVICE, CPU2, CRITICAL, "CriticalAlarmHigh"))

    shm(board, 665, "28")
    wait_value(dbus_client, CPU1, 40.0)
    assert not dbus_client.get(SERVICE, CPU1, WARNING, "WarningAlarmHigh")
    # The monitor may see the signal of the drop after the reading above.
    def changes():
        return [s["payload"]["data"][3] for s in monitor.signals("ThresholdAsserted", path=CPU1)]
    harness.wait_until(lambda: len(changes()) >= 2, message="the warning's deassertion")
    assert changes() == [True, False], "one signal per crossing, not per reading"


def test_host_power_gates_the_readings(board, fakes, daemon, dbus_client):
    start(daemon, dbus_client)
    wait_value(dbus_client, CPU1, 40.0)
    fakes.hoststate.set_host(False)
    wait_value(dbus_client, CPU1, float("nan"))
    wait_value(dbus_client, CPU2, float("nan"))
    assert not dbus_client.get(SERVICE, CPU1, AVAILABLE, "Available")
    fakes.hoststate.set_host(True)
    wait_value(dbus_client, CPU1, 40.0)
    assert bool(dbus_client.get(SERVICE, CPU1, AVAILABLE, "Available"))
    assert bool(dbus_client.get(SERVICE, CPU1, FUNCTIONAL, "Functional"))


@pytest.fixture
def extra_bus_policies():
    # Let callers other than root reach the daemon, so that its own check
    # is the one that refuses them.
    return [f'<policy context="default"><allow send_destination="{SERVICE}"/></policy>']


def test_outside_writes(board, fakes, daemon, dbus_client, nobody):
    start(daemon, dbus_client)
    wait_value(dbus_client, CPU1, 40.0)
    for iface, prop, sig, v in ((VALUE, "Value", "d", 1.0), (AVAILABLE, "Available", "b", False),
                                (WARNING, "WarningHigh", "d", 10.0)):
        r = nobody.set_property(SERVICE, CPU1, iface, prop, v, sig)
        assert r.connected and r.error == ACCESS_DENIED, prop
    assert dbus_client.get(SERVICE, CPU1, WARNING, "WarningHigh") == 85.0

    # Root without the override marker: Value is still refused.
    with pytest.raises(Exception, match="AccessDenied"):
        dbus_client.set(SERVICE, CPU1, VALUE, "Value", 1.0, "d")

    # A threshold written by root reaches the configuration manager.
    dbus_client.set(SERVICE, CPU1, WARNING, "WarningHigh", 80.0, "d")
    harness.wait_until(lambda: fakes.entitymanager.get(
        CONFIG_PATH, CONFIG + ".Thresholds0", "Value") == 80.0, message="the write-back")
    assert fakes.entitymanager.get(CONFIG_PATH, CONFIG + ".Thresholds1", "Value") == 95.0

    # With the marker, root's Value sticks whatever the segment says.
    marker = board.root / "usr/local/etc/xrev_fw"
    marker.parent.mkdir(parents=True, exist_ok=True)
    marker.write_text("")
    dbus_client.set(SERVICE, CPU2, VALUE, "Value", 77.0, "d")
    shm(board, 667, "30")
    harness.wait_until(lambda: value(dbus_client, CPU1) == 40.0)
    assert value(dbus_client, CPU2) == 77.0


class TestWithoutPresenceService:
    @pytest.fixture
    def fake_names(self):
        return ["entitymanager", "objectmapper", "hoststate", "osstate"]

    def test_the_sensors_are_created_all_the_same(self, board, fakes, daemon, dbus_client):
        probe = start(daemon, dbus_client)
        wait_value(dbus_client, CPU2, 42.0)
        probe.wait_output("Cannot read the DIMM presence masks", stream="stderr")


@contextlib.contextmanager
def unreadable_segment(board):
    """Segment 14 cannot be read until the block ends."""
    seg = board.root / "run/bmcsim/shm/seg14"
    saved = seg.read_bytes()
    # The daemon keeps reading, and the stand-in makes a missing segment file
    # afresh: the file is never taken away, only replaced in one step, first
    # by a link the stand-in will not open, then by the saved bytes.
    unreachable = seg.with_name(seg.name + ".unreachable")
    unreachable.symlink_to("nowhere")
    os.replace(unreachable, seg)
    try:
        yield
    finally:
        state.replace_file(seg, saved)


def test_a_failed_segment_read_is_not_a_reading(board, fakes, daemon, dbus_client):
    start(daemon, dbus_client)
    wait_value(dbus_client, CPU1, 40.0)
    with unreadable_segment(board):
        wait_value(dbus_client, CPU1, float("nan"))
        assert not dbus_client.get(SERVICE, CPU1, FUNCTIONAL, "Functional")
    wait_value(dbus_client, CPU1, 40.0)
    assert bool(dbus_client.get(SERVICE, CPU1, FUNCTIONAL, "Functional"))


def test_a_failing_segment_shows_the_same_after_a_host_off_on_cycle(board, fakes, daemon,
                                                                   dbus_client):
    start(daemon, dbus_client)
    wait_value(dbus_client, CPU1, 40.0)
    with unreadable_segment(board):
        harness.wait_until(lambda: not dbus_client.get(SERVICE, CPU1, FUNCTIONAL, "Functional"),
                           message="CPU1 not functional")
        fakes.hoststate.set_host(False)
        harness.wait_until(lambda: not dbus_client.get(SERVICE, CPU1, AVAILABLE, "Available"),
                           message="CPU1 unavailable with the host off")
        # With the host on again the reads still fail: as at a board start,
        # the sensor is there (Available) and broken (not Functional).
        fakes.hoststate.set_host(True)
        harness.wait_until(lambda: bool(dbus_client.get(SERVICE, CPU1, AVAILABLE, "Available")),
                           message="CPU1 available again with the host on")
        assert not dbus_client.get(SERVICE, CPU1, FUNCTIONAL, "Functional")
        assert math.isnan(value(dbus_client, CPU1))
    wait_value(dbus_client, CPU1, 40.0)

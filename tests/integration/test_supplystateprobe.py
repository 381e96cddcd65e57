"""supplystateprobe on a board with the real power daemon wattkeeper: the
six sensors of the two supplies from the status words the power library
keeps in segment 16 (0x0001 and 0x0009 on the sample board), a supply
pulled with `bmcsim power --psu-status`, a failing segment, and a PSUCount
written with `bmcsim psucount` after creation (nothing changes)."""

import dbus
import pytest

import harness
from harness import bmcsim

SERVICE = "xyz.openbmc_project.SupplyStateProbe"
SENSORS = "/xyz/openbmc_project/sensors/"
VALUE = "xyz.openbmc_project.Sensor.Value"
STATE = "xyz.openbmc_project.Sensor.DiscreteState"
PROPERTIES = "xyz.openbmc_project.Sensor.Properties"
POWERD = "xyz.openbmc_project.powerd"


@pytest.fixture
def time_scale():
    return 0.02


def path(n, suffix):
    return f"{SENSORS}PSU{n}_discrete/PSU{n}{suffix}"


def reading(client, n, suffix):
    return (int(client.get(SERVICE, path(n, suffix), STATE, "Enabled")),
            float(client.get(SERVICE, path(n, suffix), VALUE, "Value")))


def shows(client, expected):
    """False while a sensor is not served yet."""
    try:
        return all(reading(client, n, s) == e for (n, s), e in expected.items())
    except dbus.DBusException:
        return False


def wait_readings(client, expected):
    harness.wait_until(lambda: shows(client, expected) or None,
                       message=f"the readings {expected}")


def start(daemon):
    daemon("wattkeeper").wait_name(POWERD)
    probe = daemon("supplystateprobe")
    probe.wait_name(SERVICE)
    return probe


def test_the_supply_sensors_read_the_status_words(board, fakes, daemon, dbus_client):
    probe = start(daemon)
    wait_readings(dbus_client, {
        (1, "_Status"): (1, 1.0), (1, "_Presence"): (1, 1.0), (1, "_PG_FAIL"): (1, 1.0),
        (2, "_Status"): (1, 9.0), (2, "_Presence"): (1, 1.0), (2, "_PG_FAIL"): (1, 2.0)})
    # The configuration's description, the supply number as the instance.
    assert dbus_client.get(SERVICE, path(2, "_Status"), PROPERTIES, "ReadingMask") == 0x034F
    assert dbus_client.get(SERVICE, path(2, "_Status"), PROPERTIES, "EntityInstance") == 2

    # PSU1 is pulled: presence absent, the other two disabled with their
    # last values.
    bmcsim(board, "power", "--psu-status", "0=0")
    wait_readings(dbus_client, {(1, "_Presence"): (1, 2.0), (1, "_Status"): (0, 1.0),
                                (1, "_PG_FAIL"): (0, 1.0)})

    # A count written after creation changes nothing.
    assert "PSUCount 1" in bmcsim(board, "psucount", "1")
    probe.wait_output("Returning from here \n", "stderr")
    assert len([p for p in dbus_client.managed_objects(SERVICE) if "/PSU" in p]) == 6


def test_a_failing_segment_keeps_what_was_read(board, fakes, daemon, dbus_client):
    probe = start(daemon)
    wait_readings(dbus_client, {(2, "_Status"): (1, 9.0)})
    bmcsim(board, "shm", "16", "252", "--fail", "read")
    try:
        probe.wait_output("Error reading shared memory for psu status\n", "stderr", count=6)
        bmcsim(board, "power", "--psu-status", "1=0")
        probe.wait_output("Error reading shared memory for psu status\n", "stderr", count=12)
        assert reading(dbus_client, 2, "_Status") == (1, 9.0)
        assert reading(dbus_client, 2, "_Presence") == (1, 1.0)
    finally:
        bmcsim(board, "shm", "16", "252", "--fail", "none")
    wait_readings(dbus_client, {(2, "_Presence"): (1, 2.0), (2, "_Status"): (0, 9.0)})


def test_the_words_first_read_are_the_starting_state(board, fakes, daemon, dbus_client):
    """The sensors start unknown; the first words read are their starting
    state, with no SEL entry, however often the daemon starts. Only a
    change is recorded."""
    start(daemon)
    wait_readings(dbus_client, {
        (1, "_Status"): (1, 1.0), (1, "_Presence"): (1, 1.0), (1, "_PG_FAIL"): (1, 1.0),
        (2, "_Status"): (1, 9.0), (2, "_Presence"): (1, 1.0), (2, "_PG_FAIL"): (1, 2.0)})
    assert bmcsim(board, "sel").splitlines() == []

    # PSU2's power is good again: its status deasserts offset 3 and its
    # power-good sensor asserts offset 0.
    bmcsim(board, "power", "--psu-status", "1=1")
    wait_readings(dbus_client, {(2, "_Status"): (1, 1.0), (2, "_PG_FAIL"): (1, 1.0)})
    lines = harness.wait_until(lambda: (lambda s: s if len(s) >= 2 else None)(
        bmcsim(board, "sel").splitlines()), message="the two entries of the change")
    assert sorted(line.split(":")[1].split(",")[0] for line in lines) == [
        " assertion of offset 0", " deassertion of offset 3"]
    assert [line.split()[0] for line in sorted(lines)] == ["PSU2_PG_FAIL", "PSU2_Status"]

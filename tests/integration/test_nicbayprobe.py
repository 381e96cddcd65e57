"""nicbayprobe on a board with the real slot daemon nicbayd: the two slot
sensors of the sample board's configuration (slots 3 and 5, cards on both),
a card taken out with `bmcsim nicmask`, and a probe that starts after the
mask was published (it reads the mask, no signal needed), and one that
starts while nicbayd answers nothing."""

import os
import signal

import dbus
import pytest

import harness
from harness import bmcsim

SERVICE = "xyz.openbmc_project.NicbayOCPSensor"
SENSORS = "/xyz/openbmc_project/sensors/nicbay/"
VALUE = "xyz.openbmc_project.Sensor.Value"
STATE = "xyz.openbmc_project.Sensor.DiscreteState"
PROPERTIES = "xyz.openbmc_project.Sensor.Properties"
NICBAY = ("xyz.openbmc_project.nicbay", "/xyz/openbmc_project/nicbay",
          "xyz.openbmc_project.nicbay.Value")


@pytest.fixture
def time_scale():
    return 0.01


def reading(client, name):
    return (int(client.get(SERVICE, SENSORS + name, STATE, "Enabled")),
            float(client.get(SERVICE, SENSORS + name, VALUE, "Value")))


def shows(client, name, expected):
    """False while the sensor is not served yet."""
    try:
        return reading(client, name) == expected
    except dbus.DBusException:
        return False


def wait_reading(client, name, expected):
    harness.wait_until(lambda: shows(client, name, expected) or None,
                       message=f"{name} at {expected}")


def test_the_slot_sensors_follow_the_cards(board, fakes, daemon, dbus_client):
    daemon("nicbayd").wait_name(NICBAY[0])
    probe = daemon("nicbayprobe")
    probe.wait_name(SERVICE)
    wait_reading(dbus_client, "Nicbay1_OCP_Pres", (1, 1.0))
    wait_reading(dbus_client, "Nicbay2_OCP_Pres", (1, 1.0))
    props = SENSORS + "Nicbay1_OCP_Pres"
    assert dbus_client.get(SERVICE, props, PROPERTIES, "SensorType") == 0x25
    assert dbus_client.get(SERVICE, props, PROPERTIES, "EntityId") == 0x0B

    # The card of slot 5 (link 5) is taken out.
    assert "BitMask 0x0004" in bmcsim(board, "nicmask", "0x0004", "--wait")
    wait_reading(dbus_client, "Nicbay2_OCP_Pres", (1, 2.0))
    assert reading(dbus_client, "Nicbay1_OCP_Pres") == (1, 1.0)
    probe.wait_output(" nicbayocp_global_precense_mask::4\n", "stdout")


def test_a_probe_started_later_reads_the_mask_at_once(board, fakes, daemon, dbus_client):
    slots = daemon("nicbayd")
    slots.wait_name(NICBAY[0])
    slots.wait_output("BitMask Changded: 0x14\n", "stderr")
    probe = daemon("nicbayprobe")
    probe.wait_name(SERVICE)
    # Created enabled: the mask was known before the sensors were made.
    probe.wait_output("Nicbay1_OCP_Pres : Enabled\n", "stdout")
    wait_reading(dbus_client, "Nicbay2_OCP_Pres", (1, 1.0))


def test_a_slot_number_outside_the_table_makes_no_sensor(board, fakes, daemon, dbus_client):
    path = "/xyz/openbmc_project/inventory/system/board/NicbayOCP"
    fakes.entitymanager.set(path, "xyz.openbmc_project.Configuration.NicbayOCPSensor.Properties1",
                            "SLNumber", 13)
    daemon("nicbayd").wait_name(NICBAY[0])
    probe = daemon("nicbayprobe")
    probe.wait_name(SERVICE)
    wait_reading(dbus_client, "Nicbay1_OCP_Pres", (1, 1.0))
    probe.wait_output(" Invalid Slimline line Slot12\n", "stdout")
    assert [p for p in dbus_client.managed_objects(SERVICE) if p.startswith(SENSORS)] == [
        SENSORS + "Nicbay1_OCP_Pres"]


def test_a_mask_read_not_answered_is_made_again(board, fakes, daemon, dbus_client):
    slots = daemon("nicbayd")
    slots.wait_name(NICBAY[0])
    slots.wait_output("BitMask Changded: 0x14\n", "stderr")
    # nicbayd stands still: the probe's read of the mask is not answered.
    os.kill(slots.pid, signal.SIGSTOP)
    try:
        probe = daemon("nicbayprobe")
        probe.wait_name(SERVICE)
        probe.wait_output("BitMask cannot be read from xyz.openbmc_project.nicbay", "stderr")
        # Unknown meanwhile: neither present nor absent.
        wait_reading(dbus_client, "Nicbay1_OCP_Pres", (0, 0.0))
        assert dbus_client.get(SERVICE, SENSORS + "Nicbay1_OCP_Pres", STATE, "Asserted") == 0
    finally:
        os.kill(slots.pid, signal.SIGCONT)
    # No signal comes (the mask did not change): the read made again finds
    # the cards.
    wait_reading(dbus_client, "Nicbay1_OCP_Pres", (1, 1.0))
    wait_reading(dbus_client, "Nicbay2_OCP_Pres", (1, 1.0))

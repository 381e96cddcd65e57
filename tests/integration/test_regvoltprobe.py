"""regvoltprobe on the sample board: the core and memory regulators of the
fitted CPUs from segment 2, a voltage moved with `bmcsim shm`, the alarms, a
segment that cannot be read, and the host power gate."""

import math
import struct

import harness
from harness import bmcsim

SERVICE = "xyz.openbmc_project.RegVoltProbe"
SENSORS = "/xyz/openbmc_project/sensors/voltage/"
VALUE = "xyz.openbmc_project.Sensor.Value"
WARNING = "xyz.openbmc_project.Sensor.Threshold.Warning"
CRITICAL = "xyz.openbmc_project.Sensor.Threshold.Critical"
AVAILABLE = "xyz.openbmc_project.State.Decorator.Availability"
FUNCTIONAL = "xyz.openbmc_project.State.Decorator.OperationalStatus"
FITTED = ["CPU1_VCCIN", "CPU1_VCCFA_EHV", "CPU1_VCCD_HV", "CPU2_VCCIN", "CPU2_VCCFA_EHV",
          "CPU2_VCCD_HV", "CPU1_VDDQ_ABCD", "CPU1_VDDQ_EFGH", "CPU2_VDDQ_ABCD"]


def value(client, name):
    return client.get(SERVICE, SENSORS + name, VALUE, "Value")


def wait_value(client, name, expected):
    def seen():
        v = value(client, name)
        return (math.isnan(v) if math.isnan(expected) else v == expected) or None
    harness.wait_until(seen, message=f"{name} reading {expected}")


def f32(v):
    """The double a stored single-precision value is published as."""
    return struct.unpack("<f", struct.pack("<f", v))[0]


def start(daemon, client):
    probe = daemon("regvoltprobe")
    probe.wait_name(SERVICE)
    harness.wait_until(lambda: {SENSORS + n for n in FITTED}
                       <= set(client.managed_objects(SERVICE)),
                       message="the regulators of CPU 1 and 2")
    return probe


def test_the_fitted_cpus_regulators_follow_segment_2(board, fakes, daemon, dbus_client):
    probe = start(daemon, dbus_client)
    objects = dbus_client.managed_objects(SERVICE)
    assert not [p for p in objects if p.startswith(SENSORS + "CPU3")], "CPU 3 is not fitted"
    wait_value(dbus_client, "CPU1_VCCIN", f32(1.8))
    assert value(dbus_client, "CPU1_VCCIN") == 1.7999999523162842
    wait_value(dbus_client, "CPU2_VDDQ_ABCD", f32(1.09))
    assert dbus_client.get(SERVICE, SENSORS + "CPU1_VCCIN", VALUE, "Unit") == \
        "xyz.openbmc_project.Sensor.Value.Unit.Volts"
    assert dbus_client.get(SERVICE, SENSORS + "CPU1_VCCIN", VALUE, "MaxValue") == 3.0
    probe.wait_output("sensorName:CPU3_VCCIN\nVRType:5\nshmIndex:6\ncpu:3\n")
    probe.wait_output("CPU1_VCCIN  is created \n")

    # Memory regulator 1 of CPU 1: 1853 + 28.
    bmcsim(board, "shm", "2", str(1853 + 28), struct.pack("<f", 2.1).hex())
    wait_value(dbus_client, "CPU1_VDDQ_EFGH", f32(2.1))
    assert bool(dbus_client.get(SERVICE, SENSORS + "CPU1_VDDQ_EFGH", WARNING, "WarningAlarmHigh"))
    bmcsim(board, "shm", "2", str(1517 + 28 * 4), struct.pack("<f", 0.4).hex())
    wait_value(dbus_client, "CPU2_VCCFA_EHV", f32(0.4))
    assert bool(dbus_client.get(SERVICE, SENSORS + "CPU2_VCCFA_EHV", CRITICAL,
                                "CriticalAlarmLow"))


def test_a_segment_that_cannot_be_read_is_no_reading(board, fakes, daemon, dbus_client):
    probe = start(daemon, dbus_client)
    wait_value(dbus_client, "CPU1_VCCIN", f32(1.8))
    bmcsim(board, "shm", "2", "0", "--fail", "read")
    wait_value(dbus_client, "CPU1_VCCIN", float("nan"))
    assert not dbus_client.get(SERVICE, SENSORS + "CPU1_VCCIN", FUNCTIONAL, "Functional")
    probe.wait_output("Error in reading CPU VCore VR readings from SHM\n")
    probe.wait_output("Error in reading CPU Mem VR readings from SHM\n")
    bmcsim(board, "shm", "2", "0", "--fail", "none")
    wait_value(dbus_client, "CPU1_VCCIN", f32(1.8))
    assert bool(dbus_client.get(SERVICE, SENSORS + "CPU1_VCCIN", FUNCTIONAL, "Functional"))


def test_host_power_gates_the_readings(board, fakes, daemon, dbus_client):
    start(daemon, dbus_client)
    wait_value(dbus_client, "CPU2_VCCIN", f32(1.78))
    fakes.hoststate.set_host(False)
    wait_value(dbus_client, "CPU2_VCCIN", float("nan"))
    assert not dbus_client.get(SERVICE, SENSORS + "CPU2_VCCIN", AVAILABLE, "Available")
    fakes.hoststate.set_host(True)
    wait_value(dbus_client, "CPU2_VCCIN", f32(1.78))


def test_an_unreadable_presence_pin_is_reported_and_counts_as_absent(board, fakes, daemon,
                                                                     dbus_client):
    bmcsim(board, "cpld", "221", "--fail")  # CPU2_PRES_N
    probe = daemon("regvoltprobe")
    probe.wait_name(SERVICE)
    probe.wait_output("CPU2_PRES_N cannot be read", stream="stderr")
    harness.wait_until(lambda: SENSORS + "CPU1_VCCIN" in dbus_client.managed_objects(SERVICE),
                       message="CPU 1's regulators")
    probe.wait_output("CPU1_VDDQ_EFGH  is created \n")
    assert not [p for p in dbus_client.managed_objects(SERVICE)
                if p.startswith(SENSORS + "CPU2")]

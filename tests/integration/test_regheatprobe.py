"""regheatprobe on the sample board: the regulators of the fitted CPUs from
the board's configuration and register table, a temperature moved with
`bmcsim i2c`, a regulator that does not answer, the host power gate, and a
CPU presence pin that cannot be read."""

import harness

SERVICE = "xyz.openbmc_project.RegHeatProbe"
SENSORS = "/xyz/openbmc_project/sensors/temperature/"
CPU1 = SENSORS + "CPU1_VCCIN_Temp"
CPU2 = SENSORS + "CPU2_VCCIN_Temp"
CPU3 = SENSORS + "CPU3_VCCIN_Temp"
VALUE = harness.SENSOR_VALUE
WARNING = "xyz.openbmc_project.Sensor.Threshold.Warning"
CRITICAL = "xyz.openbmc_project.Sensor.Threshold.Critical"
AVAILABLE = "xyz.openbmc_project.State.Decorator.Availability"
FUNCTIONAL = "xyz.openbmc_project.State.Decorator.OperationalStatus"


def start(daemon, client):
    return harness.start_sensors(daemon, client, "regheatprobe", SERVICE, [CPU1, CPU2])


def test_the_fitted_cpus_regulators_follow_their_devices(board, fakes, daemon, dbus_client,
                                                          monitor):
    start(daemon, dbus_client)
    # 0x2d in the first byte of the reply; the second byte is not the reading.
    harness.wait_reading(dbus_client, SERVICE, CPU1, 45.0)
    assert CPU3 not in dbus_client.managed_objects(SERVICE), "CPU 3 is not fitted"
    assert dbus_client.get(SERVICE, CPU1, VALUE, "Unit") == \
        "xyz.openbmc_project.Sensor.Value.Unit.DegreesC"
    assert dbus_client.get(SERVICE, CPU1, VALUE, "MaxValue") == 115.0
    assert dbus_client.get(SERVICE, CPU1, WARNING, "WarningHigh") == 95.0
    assert dbus_client.get(SERVICE, CPU1, CRITICAL, "CriticalHigh") == 105.0

    # CPU 2's regulator does not answer: no reading, not 0.
    harness.wait_reading(dbus_client, SERVICE, CPU2, float("nan"))
    assert not dbus_client.get(SERVICE, CPU2, FUNCTIONAL, "Functional")

    harness.bmcsim(board, "i2c", "7", "0xc0", "registers", "--reg", "0x8d=6000")  # 96 degrees
    harness.wait_reading(dbus_client, SERVICE, CPU1, 96.0)
    assert bool(dbus_client.get(SERVICE, CPU1, WARNING, "WarningAlarmHigh"))
    assert not dbus_client.get(SERVICE, CPU1, CRITICAL, "CriticalAlarmHigh")
    asserted = monitor.wait_signal("ThresholdAsserted", path=CPU1)
    assert list(asserted[0]["payload"]["data"]) == ["CPU1_VCCIN_Temp", WARNING,
                                                    "WarningAlarmHigh", True, 96.0]

    harness.bmcsim(board, "i2c", "7", "0xc4", "present")
    harness.wait_reading(dbus_client, SERVICE, CPU2, 48.0)
    assert bool(dbus_client.get(SERVICE, CPU2, FUNCTIONAL, "Functional"))


def test_host_power_gates_the_readings(board, fakes, daemon, dbus_client):
    start(daemon, dbus_client)
    harness.wait_reading(dbus_client, SERVICE, CPU1, 45.0)
    fakes.hoststate.set_host(False)
    harness.wait_reading(dbus_client, SERVICE, CPU1, float("nan"))
    assert not dbus_client.get(SERVICE, CPU1, AVAILABLE, "Available")
    fakes.hoststate.set_host(True)
    harness.wait_reading(dbus_client, SERVICE, CPU1, 45.0)
    assert bool(dbus_client.get(SERVICE, CPU1, AVAILABLE, "Available"))


def test_an_unreadable_presence_pin_ends_it_before_its_name(board, fakes, daemon, dbus_client):
    harness.bmcsim(board, "cpld", "221", "--fail")  # CPU2_PRES_N
    probe = daemon("regheatprobe", expect_exit=True)
    result = probe.wait_exit()
    assert result.status != 0
    assert "CPLD CPU2 pin read failied\n" in result.stderr
    assert "CPU3" not in result.stderr
    assert not dbus_client.has_owner(SERVICE)


def test_a_configuration_edit_replaces_the_sensor_and_a_bad_one_leaves_it(board, fakes, daemon,
                                                                          dbus_client):
    probe = start(daemon, dbus_client)
    harness.wait_reading(dbus_client, SERVICE, CPU1, 45.0)
    sub = "xyz.openbmc_project.Configuration.RegHeatProbes.RegHeatProbe0"
    path = "/xyz/openbmc_project/inventory/system/board/VR_Temp"
    # CPU 1's sensor moves to the device at 0x64 (8-bit 0xc8), under the same Name.
    fakes.entitymanager.set(path, sub, "Address", 100, "t")
    harness.wait_reading(dbus_client, SERVICE, CPU1, 50.0)
    # An address beyond 7 bits is refused, and the sensor keeps reading.
    fakes.entitymanager.set(path, sub, "Address", 200, "t")
    probe.wait_output("Address is 200, outside 0..127", stream="stderr")
    harness.bmcsim(board, "i2c", "7", "0xc8", "registers", "--reg", "0x8d=3300")
    harness.wait_reading(dbus_client, SERVICE, CPU1, 51.0)

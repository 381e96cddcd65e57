"""sundryheatprobe on the sample board: the inlet and OCP temperatures
behind bus 9's multiplexer, the OCP_Temp object that is not a sensor, a
device that stops answering, and the host power gate."""

import harness

SERVICE = "xyz.openbmc_project.SundryHeatProbe"
SENSORS = "/xyz/openbmc_project/sensors/temperature/"
INLET = SENSORS + "Inlet_Temp"
OCP1 = SENSORS + "OCP1_Temp"
VALUE = harness.SENSOR_VALUE
WARNING = "xyz.openbmc_project.Sensor.Threshold.Warning"
AVAILABLE = "xyz.openbmc_project.State.Decorator.Availability"
FUNCTIONAL = "xyz.openbmc_project.State.Decorator.OperationalStatus"


def start(daemon, client):
    return harness.start_sensors(daemon, client, "sundryheatprobe", SERVICE, [INLET, OCP1])


def test_each_sensor_reads_its_channel(board, fakes, daemon, dbus_client):
    probe = start(daemon, dbus_client)
    # Each device answers only on its own channel of the multiplexer.
    harness.wait_reading(dbus_client, SERVICE, INLET, 30.0)
    harness.wait_reading(dbus_client, SERVICE, OCP1, 45.0)
    assert SENSORS + "OCP_Temp" not in dbus_client.managed_objects(SERVICE)
    probe.wait_output("Property: Name Value: OCP_Temp\n")
    probe.wait_output("Inlet_Temp 9 72 is created \n")
    assert dbus_client.get(SERVICE, INLET, VALUE, "MaxValue") == 100.0

    harness.bmcsim(board, "i2c", "9", "0x90", "registers", "--reg", "0=2a00",
           "--pin", "FM_MUX_SEL0_N=0", "--pin", "FM_MUX_SEL1_N=0")
    harness.wait_reading(dbus_client, SERVICE, INLET, 42.0)
    assert bool(dbus_client.get(SERVICE, INLET, WARNING, "WarningAlarmHigh"))

    harness.bmcsim(board, "i2c", "9", "0x92", "absent")
    harness.wait_reading(dbus_client, SERVICE, OCP1, float("nan"))
    assert not dbus_client.get(SERVICE, OCP1, FUNCTIONAL, "Functional")


def test_host_power_gates_the_readings(board, fakes, daemon, dbus_client):
    start(daemon, dbus_client)
    harness.wait_reading(dbus_client, SERVICE, INLET, 30.0)
    fakes.hoststate.set_host(False)
    harness.wait_reading(dbus_client, SERVICE, INLET, float("nan"))
    assert not dbus_client.get(SERVICE, INLET, AVAILABLE, "Available")
    fakes.hoststate.set_host(True)
    harness.wait_reading(dbus_client, SERVICE, INLET, 30.0)

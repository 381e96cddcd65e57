"""sundryheatprobe on the sample board: the inlet and OCP temperatures
behind bus 9's multiplexer, the OCP_Temp object that is not a sensor, a
device that stops answering, and the host power gate."""

import math
import subprocess
from pathlib import Path

import harness

SERVICE = "xyz.openbmc_project.SundryHeatProbe"
SENSORS = "/xyz/openbmc_project/sensors/temperature/"
INLET = SENSORS + "Inlet_Temp"
OCP1 = SENSORS + "OCP1_Temp"
VALUE = "xyz.openbmc_project.Sensor.Value"
WARNING = "xyz.openbmc_project.Sensor.Threshold.Warning"
AVAILABLE = "xyz.openbmc_project.State.Decorator.Availability"
FUNCTIONAL = "xyz.openbmc_project.State.Decorator.OperationalStatus"
BMCSIM = Path(__file__).resolve().parents[2] / "sim" / "bmcsim"


def bmcsim(board, *args):
    subprocess.run(["/usr/bin/python3", str(BMCSIM), args[0], str(board.root), *args[1:]],
                   check=True, stdout=subprocess.DEVNULL)


def value(client, path):
    return client.get(SERVICE, path, VALUE, "Value")


def wait_value(client, path, expected):
    def seen():
        v = value(client, path)
        return (math.isnan(v) if math.isnan(expected) else v == expected) or None
    harness.wait_until(seen, message=f"{path} reading {expected}")


def start(daemon, client):
    probe = daemon("sundryheatprobe")
    probe.wait_name(SERVICE)
    harness.wait_until(lambda: {INLET, OCP1} <= set(client.managed_objects(SERVICE)),
                       message="the inlet and OCP sensors")
    return probe


def test_each_sensor_reads_its_channel(board, fakes, daemon, dbus_client):
    probe = start(daemon, dbus_client)
    # Each device answers only on its own channel of the multiplexer.
    wait_value(dbus_client, INLET, 30.0)
    wait_value(dbus_client, OCP1, 45.0)
    assert SENSORS + "OCP_Temp" not in dbus_client.managed_objects(SERVICE)
    probe.wait_output("Property: Name Value: OCP_Temp\n")
    probe.wait_output("Inlet_Temp 9 72 is created \n")
    assert dbus_client.get(SERVICE, INLET, VALUE, "MaxValue") == 100.0

    bmcsim(board, "i2c", "9", "0x90", "registers", "--reg", "0=2a00",
           "--pin", "FM_MUX_SEL0_N=0", "--pin", "FM_MUX_SEL1_N=0")
    wait_value(dbus_client, INLET, 42.0)
    assert bool(dbus_client.get(SERVICE, INLET, WARNING, "WarningAlarmHigh"))

    bmcsim(board, "i2c", "9", "0x92", "absent")
    wait_value(dbus_client, OCP1, float("nan"))
    assert not dbus_client.get(SERVICE, OCP1, FUNCTIONAL, "Functional")


def test_host_power_gates_the_readings(board, fakes, daemon, dbus_client):
    start(daemon, dbus_client)
    wait_value(dbus_client, INLET, 30.0)
    fakes.hoststate.set_host(False)
    wait_value(dbus_client, INLET, float("nan"))
    assert not dbus_client.get(SERVICE, INLET, AVAILABLE, "Available")
    fakes.hoststate.set_host(True)
    wait_value(dbus_client, INLET, 30.0)

"""procstateprobe on the sample board: the four CPU sensors, a thermal trip
set with `bmcsim pin`, and a throttled CPU set with `bmcsim shm`."""

import struct

import harness
from harness import bmcsim

SERVICE = "xyz.openbmc_project.ProcStateProbe"
SENSORS = "/xyz/openbmc_project/sensors/cpusensors/"
VALUE = "xyz.openbmc_project.Sensor.Value"
STATE = "xyz.openbmc_project.Sensor.DiscreteState"
PROPERTIES = "xyz.openbmc_project.Sensor.Properties"


def wait_value(client, name, expected):
    harness.wait_until(lambda: client.get(SERVICE, SENSORS + name, VALUE, "Value") == expected
                       or None, message=f"{name} reading {expected}")


def test_the_cpu_sensors_follow_the_board(board, fakes, daemon, dbus_client):
    daemon("procstateprobe").wait_name(SERVICE)
    harness.wait_until(lambda: len([p for p in dbus_client.managed_objects(SERVICE)
                                    if p.startswith(SENSORS)]) == 4 or None,
                       message="the four CPU sensors")
    # Both sockets are fitted and neither CPU is throttled.
    for n in (1, 2):
        assert dbus_client.get(SERVICE, f"{SENSORS}CPU{n}_Presence", VALUE, "Value") == 1.0
        assert dbus_client.get(SERVICE, f"{SENSORS}CPU_Status{n}", STATE, "Enabled") == 1
        assert dbus_client.get(SERVICE, f"{SENSORS}CPU_Status{n}", PROPERTIES,
                               "EntityInstance") == n
        wait_value(dbus_client, f"CPU_Status{n}", 0x0080)

    bmcsim(board, "pin", "CPU1_THERMTRIP_CPLD_N_LATCH", "1")
    wait_value(dbus_client, "CPU_Status1", 0x0082)
    assert dbus_client.get(SERVICE, SENSORS + "CPU_Status2", VALUE, "Value") == 0x0080

    # A throttle value at the threshold, three polls in a row.
    bmcsim(board, "shm", "14", str(902 + 4 * 2), struct.pack("<f", 0.25).hex())
    wait_value(dbus_client, "CPU_Status2", 0x0480)

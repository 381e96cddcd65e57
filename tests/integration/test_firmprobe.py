"""firmprobe on the sample board: every sensor of the board's sensor list
that firmprobes.json describes, and records handed to the SEL broadcaster
with `bmcsim sel-event`, of which only the BIOS's for a configured sensor
number reach `bmcsim sel`, and two sensors that share a number."""

import json
import os

import harness
from harness import bmcsim

SERVICE = "xyz.openbmc_project.FirmProbe"
BROADCAST = "xyz.openbmc_project.sel-broadcast"
SENSORS = "/xyz/openbmc_project/sensors/bios/"
VALUE = "xyz.openbmc_project.Sensor.Value"
PROPERTIES = "xyz.openbmc_project.Sensor.Properties"

# The board's SensorList less TPM_Err, which the table lacks.
EXPECTED = ["BIOS_Evt", "BIOS_POST_Err", "Boot_Err", "CPU_Err", "Memory_ECC", "PCIe_Err"]


def sensor_names(client):
    objects = client.managed_objects(SERVICE)
    return sorted(p[len(SENSORS):] for p in objects if p.startswith(SENSORS))


def test_a_bios_record_of_a_configured_number_adds_one_sel_line(board, bus, fakes, daemon,
                                                                dbus_client):
    daemon("eventfanout").wait_name(BROADCAST)
    daemon("firmprobe").wait_name(SERVICE)
    harness.wait_until(lambda: sensor_names(dbus_client) == EXPECTED or None,
                       message="the BIOS sensors")
    cpu = SENSORS + "CPU_Err"
    assert dbus_client.get(SERVICE, cpu, VALUE, "Value") == 0.0
    assert dbus_client.get(SERVICE, cpu, PROPERTIES, "SensorType") == 0x07

    # Generators 0xB0 and 0x20, and an unknown number, write nothing; the
    # BIOS's record for CPU_Err (0x82, a deassertion) writes one entry.
    for record in ("01000200000000b000040782ef01ffff",
                   "0100020000000020000407826f01ffff",
                   "01000200000000b100040799ef01ffff",
                   "01000200000000b100040782ef0102ff"):
        assert bmcsim(board, "sel-event", record, "--bus", bus).strip() == "true"
    harness.wait_until(lambda: bmcsim(board, "sel").splitlines() or None, message="the entry")
    assert bmcsim(board, "sel").splitlines() == [
        f"CPU_Err {cpu}: assertion of offset 1, sensor type 0x07, event type 0x6f, generator "
        "0x00b1, data 01 02 ff [01000200000000b1000007016f0102ff]"]


def test_sensors_sharing_a_number_are_all_made_and_the_first_name_gets_the_entry(
        board, bus, fakes, daemon, dbus_client):
    table = board.root / "usr/share/sensors/configurations/firmprobes.json"
    doc = json.loads(table.read_text())
    entries = doc["firmprobe"]
    cpu = next(e for e in entries if e["SensorName"] == "CPU_Err")
    bios = next(e for e in entries if e["SensorName"] == "BIOS_Evt")
    # BIOS_Evt, which sorts first, takes CPU_Err's number and comes after it
    # in the file.
    entries.remove(bios)
    entries.insert(entries.index(cpu) + 1, dict(bios, SensorNumber=cpu["SensorNumber"]))
    new = table.with_name(table.name + ".new")
    new.write_text(json.dumps(doc))
    os.replace(new, table)

    daemon("eventfanout").wait_name(BROADCAST)
    daemon("firmprobe").wait_name(SERVICE)
    harness.wait_until(lambda: sensor_names(dbus_client) == EXPECTED or None,
                       message="the BIOS sensors, both of the shared number among them")
    assert cpu["SensorNumber"] == "0x82"
    assert bmcsim(board, "sel-event", "01000200000000b100040782ef0102ff", "--bus",
                  bus).strip() == "true"
    harness.wait_until(lambda: bmcsim(board, "sel").splitlines() or None, message="the entry")
    [line] = bmcsim(board, "sel").splitlines()
    assert line.startswith(f"BIOS_Evt {SENSORS}BIOS_Evt: assertion of offset 1, sensor type 0x12")

"""sundryprobe on the sample board: the fifteen sensors and their first
values, the card dumps and the FRU device service's refresh calls, the OCP
slot switched on, an intrusion logged when it comes and goes, and failed
CPLD reads set with `bmcsim cpld --fail`."""

import re

import harness
from boardsim import fru
from boardsim.hw import i2c
from harness import bmcsim

SERVICE = "xyz.openbmc_project.SundryProbe"
SENSORS = "/xyz/openbmc_project/sensors/misc/"
VALUE = "xyz.openbmc_project.Sensor.Value"

# What the sample board's hardware gives at the first poll.
FIRST_VALUES = {
    "CMOS_Battery": 4.0,
    "TPM_Presence1": 1.0,
    "DIMM_VSHORT": 1.0,
    "LOM_Pres": 1.0,
    "Intrusion_Cable": 1.0,
    "Intrusion": 0.0,
    "Serial_Cable": 1.0,
    "RIO_VGA_Cable_Pres": 1.0,
    "RIO_Status": 1.0,
    "VGA_Cable_Pres": 1.0,
    "Pfault_Fail_Safe": 0.0,
    "CP_Left_Pres": 1.0,
    "CP_Right_Pres": 1.0,
    "OCP_Pres": 1.0,
    "KAVO_MODULAR": 1.0,
}


def sensor_names(client):
    if not client.has_owner(SERVICE):
        return []
    return sorted(p[len(SENSORS):] for p in client.managed_objects(SERVICE)
                  if p.startswith(SENSORS))


def value(client, name):
    return client.get(SERVICE, SENSORS + name, VALUE, "Value")


def wait_value(client, name, expected):
    harness.wait_until(lambda: value(client, name) == expected or None,
                       message=f"{name} reading {expected}")


def sel_lines(board):
    log = board.root / "var/log/ipmi_sel"
    return log.read_text().splitlines() if log.exists() else []


def test_the_sundry_sensors_follow_the_board(board, fakes, daemon, dbus_client):
    probe = daemon("sundryprobe")
    probe.wait_name(SERVICE)
    harness.wait_until(lambda: sensor_names(dbus_client) == sorted(FIRST_VALUES) or None,
                       message="the fifteen sundry sensors")
    for name, first in FIRST_VALUES.items():
        assert value(dbus_client, name) == first, name

    # The OCP card was found present with its power off: switched on.
    assert re.search(r"\(1\)", bmcsim(board, "cpld", "1885"))

    # Both cards dumped whole; the service asked to pick each dump up, the
    # OCP card's when it was made and again when it was found present.
    for dump, bus, address, name in (("ocp0_fru.bin", 9, 0xA0, "SIM-OCP-0001"),
                                     ("kavo_fru.bin", 9, 0xA2, "SIM-KAVO-0001")):
        path = board.root / "etc/fru" / dump
        data = path.read_bytes()
        memory = i2c.memory(board.root, bus, address)
        assert len(data) == 512 and data.startswith(memory), dump
        assert fru.parse(data)["board"]["BOARD_PRODUCT_NAME"] == name, dump
        outside = harness.outside_fru(path)
        if outside is not None:
            assert outside["FRU Board Product Name"] == name, dump
    fakes.frudevice.wait_call("ReadOcpFru", count=2)
    fakes.frudevice.wait_call("ReadKavoFru", count=1)
    for note in fakes.frudevice.notes():
        assert [d["size"] for d in note["dumps"]] == [512], note

    # An intrusion, asserted once while the cover stays open, then closed.
    bmcsim(board, "pin", "BMC_INTRUDED_COVER_STATUS", "1")
    wait_value(dbus_client, "Intrusion", 1.0)
    intrusion = f" Intrusion {SENSORS}Intrusion"
    harness.wait_until(lambda: sel_lines(board) == ["0100020000000020000005016f00ffff" + intrusion]
                       or None, message="the intrusion's SEL entry")
    bmcsim(board, "pin", "BMC_INTRUDED_COVER_STATUS", "0")
    wait_value(dbus_client, "Intrusion", 0.0)
    assert sel_lines(board) == ["0100020000000020000005016f00ffff" + intrusion,
                                "010002000000002000000501ef00ffff" + intrusion]

    # Failed reads: the TPM's own code; the serial cable shows what it
    # showed and says why.
    bmcsim(board, "cpld", "142", "--fail")
    bmcsim(board, "cpld", "317", "--fail")
    bmcsim(board, "cpld", "317", "0")
    wait_value(dbus_client, "TPM_Presence1", 255.0)
    probe.wait_output("Read failed for Serial Cable sensor!")
    assert value(dbus_client, "Serial_Cable") == 1.0
    bmcsim(board, "cpld", "317", "--no-fail")
    wait_value(dbus_client, "Serial_Cable", 2.0)

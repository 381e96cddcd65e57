"""trustprobe on the sample board: the ROT sensor from the board's
configuration, announced once, its bits pushed as the root-of-trust
services push them (root only), a SEL entry for every change, and its
messages in the board's syslog."""

import time

import harness
from harness import bmcsim
from boardsim.client import sensor_lines

SERVICE = "xyz.openbmc_project.TrustProbe"
ROT = "/xyz/openbmc_project/sensors/trustprobes/ROT"
VALUE = "xyz.openbmc_project.Sensor.Value"
STATE = "xyz.openbmc_project.Sensor.DiscreteState"
PROPERTIES = "xyz.openbmc_project.Sensor.Properties"
ASSOCIATIONS = "xyz.openbmc_project.Association.Definitions"


def has_rot(client):
    return ROT in client.managed_objects(SERVICE) if client.has_owner(SERVICE) else False


def push(client, value, bit):
    client.call(SERVICE, ROT, VALUE, "updateBitValue", "dq", (value, bit))


def test_the_bits_pushed_add_up_and_are_logged(board, bus, fakes, daemon, dbus_client, monitor,
                                               syslog, nobody):
    daemon("trustprobe").wait_name(SERVICE)
    harness.wait_until(lambda: has_rot(dbus_client), message="the ROT sensor")
    monitor.wait_signal("SensorInitializedSignal", path=ROT, sender=dbus_client.owner(SERVICE))
    assert dbus_client.get(SERVICE, ROT, VALUE, "Value") == 0.0
    assert [dbus_client.get(SERVICE, ROT, PROPERTIES, p)
            for p in ("SensorType", "EventType", "EntityId", "AssertionMask", "DeassertionMask",
                      "ReadingMask")] == [209, 0x6F, 7, 0x22, 0x22, 0x22]
    assert [tuple(a) for a in dbus_client.get(SERVICE, ROT, ASSOCIATIONS, "Associations")] == [
        ("chassis", "all_sensors", "/xyz/openbmc_project/inventory/system/board/Baseboard_FRU")]
    # As `bmcsim sensors` shows it.
    assert [line.split() for line in sensor_lines(dbus_client.sensors())
            if line.startswith(ROT + " ")] == [[ROT, "0", "Asserted=0x0000"]]

    # Nobody may push a bit.
    refused = nobody.call(SERVICE, ROT, VALUE, "updateBitValue", "dq", (1.0, 5))
    assert refused.error == "org.freedesktop.DBus.Error.AccessDenied", refused
    assert dbus_client.get(SERVICE, ROT, VALUE, "Value") == 0.0

    for value, bit, reading, asserted in ((1.0, 5, 32.0, 0x20), (1.0, 1, 34.0, 0x22),
                                          (0.0, 5, 2.0, 0x02)):
        push(dbus_client, value, bit)
        assert dbus_client.get(SERVICE, ROT, VALUE, "Value") == reading
        assert dbus_client.get(SERVICE, ROT, STATE, "Asserted") == asserted
    sel = harness.wait_for(lambda: bmcsim(board, "sel").splitlines(), lambda s: len(s) >= 3,
                           message="three SEL entries")
    assert [line.split(":")[1].split(",")[0].strip() for line in sel] == [
        "assertion of offset 5", "assertion of offset 1", "deassertion of offset 5"]
    assert all(line.startswith(f"ROT {ROT}:") and "sensor type 0xd1" in line for line in sel)

    texts = [(f, p, t.split(": ", 1)[1]) for f, p, t in syslog.entries() if ": " in t]
    assert ("local7", "info", "INFO: **Starting ROT Sensor**") in texts
    assert ("local7", "info",
            "INFO: BIOSTrustProbe: Sensor initialisation complete. Emitting initialized signal"
            ) in texts


def test_a_later_announcement_makes_no_second_sensor(board, bus, fakes, daemon, dbus_client,
                                                     monitor, syslog):
    daemon("trustprobe").wait_name(SERVICE)
    harness.wait_until(lambda: has_rot(dbus_client), message="the ROT sensor")
    monitor.wait_signal("SensorInitializedSignal", path=ROT)
    push(dbus_client, 1.0, 1)
    # Logged after the timer's line: that one is in the log too.
    syslog.wait("Emitting initialized signal")
    settled = len([e for e in syslog.entries() if "EM Config callback timer called" in e[2]])

    # Two announcements half a second apart: the timer runs again, the
    # sensor stays the one there was.
    fakes.entitymanager.announce("/xyz/openbmc_project/inventory/system/board/TrustProbes")
    time.sleep(0.5)
    fakes.entitymanager.announce("/xyz/openbmc_project/inventory/system/board/TrustProbes")
    syslog.wait("EM Config callback timer called", count=settled + 1)
    # Whatever trustprobe sent before its answer has reached the monitor
    # once the monitor sees a mark sent after it.
    dbus_client.call(SERVICE, "/", "org.freedesktop.DBus.Peer", "Ping")
    monitor.mark("after-announcements")
    harness.wait_until(lambda: any(m.get("member") == "Mark" for m in monitor.messages()),
                       message="the mark")
    assert len(monitor.signals("SensorInitializedSignal")) == 1
    assert dbus_client.get(SERVICE, ROT, VALUE, "Value") == 2.0


def test_started_before_the_configuration_manager(board, bus, daemon, dbus_client, fake_configs):
    # No configuration yet: no sensor until the configuration manager starts
    # and announces it.
    d = daemon("trustprobe")
    d.wait_name(SERVICE)
    time.sleep(0.2)
    assert not has_rot(dbus_client)
    names = board.start_fakes(None, fake_configs)
    try:
        harness.wait_until(lambda: has_rot(dbus_client), message="the ROT sensor")
    finally:
        for n in names:
            board.processes[f"fake-{n}"].stop()

"""airmoverprobe on the sample board: the four fans (Standard, Standard,
Gold, none) behind the fan type multiplexer, their connector objects and
GetFanType as busctl shows them, a duplicate fan name, the fan redundancy
sensor following the redundancy service (and no one else), the fan
takeover register kept at 142 and the auxiliary fans switched off once."""

import dbus
import dbus.lowlevel
import pytest

import harness
from harness import bmcsim
from boardsim import paths
from boardsim.fakes import fanredundancy

SERVICE = "xyz.openbmc_project.AirMoverProbe"
SENSORS = "/xyz/openbmc_project/sensors/fansensors/"
FANS = "/xyz/openbmc_project/inventory/system/board/Fans/"
VALUE = "xyz.openbmc_project.Sensor.Value"
STATE = "xyz.openbmc_project.Sensor.DiscreteState"
CONNECTOR = "xyz.openbmc_project.Configuration.NuvotonFan.Connector"
FAN_TYPE = ("/xyz/openbmc_project/sensors/fanstatustype", "xyz.openbmc_project.FanStatusType")

# At the first checks: the Gold fan differs from the Standard majority, the
# missing fan is disabled at 0.
FIRST_VALUES = {
    "Fan_1_Standard": (1.0, 1),
    "Fan_2_Standard": (1.0, 1),
    "Fan_3_Gold": (3.0, 1),
    "Fan_4_NOFan": (0.0, 0),
    "Fan_Redundancy": (1.0, 1),
}


def busctl(nobody, *args):
    done = nobody.run(["/usr/bin/busctl", "--system", *args])
    assert done.returncode == 0, done.stderr
    return done.stdout


def sensor_names(client):
    if not client.has_owner(SERVICE):
        return []
    return sorted(p[len(SENSORS):] for p in client.managed_objects(SERVICE)
                  if p.startswith(SENSORS))


def reading(client, name):
    return (float(client.get(SERVICE, SENSORS + name, VALUE, "Value")),
            int(client.get(SERVICE, SENSORS + name, STATE, "Enabled")))


def wait_reading(client, name, expected):
    harness.wait_until(lambda: reading(client, name) == expected or None,
                       message=f"{name} reading {expected}")


def cpld(board, number):
    """The value `bmcsim cpld` prints for a pin."""
    out = bmcsim(board, "cpld", str(number))
    return int(out.split("(")[1].split(")")[0], 0)


def start(daemon, client):
    probe = daemon("airmoverprobe")
    probe.wait_name(SERVICE)
    harness.wait_until(lambda: sensor_names(client) == sorted(FIRST_VALUES) or None,
                       message="the fan sensors")
    return probe


def test_fans_connectors_and_fan_types(board, fakes, daemon, dbus_client, nobody):
    probe = start(daemon, dbus_client)
    for name, first in FIRST_VALUES.items():
        wait_reading(dbus_client, name, first)

    # Each fan's connector, constant, with its presence at creation.
    tree = busctl(nobody, "tree", SERVICE)
    for name, present in (("Fan_1_Standard", "true"), ("Fan_3_Gold", "true"),
                          ("Fan_4_NOFan", "false")):
        assert FANS + name in tree
        assert busctl(nobody, "get-property", SERVICE, FANS + name, CONNECTOR,
                      "Present").strip() == f"b {present}"
    introspected = busctl(nobody, "introspect", SERVICE, FANS + "Fan_3_Gold", CONNECTOR)
    assert any(line.split()[:4] == [".Present", "property", "b", "true"] and "const" in line
               for line in introspected.splitlines()), introspected

    # The type by the configured name, exactly; open to every user.
    for name, suffix in (("Fan 3", "_Gold"), ("Fan 4", "_NOFan"), ("Fan_3", ""), ("", "")):
        assert busctl(nobody, "call", SERVICE, *FAN_TYPE, "GetFanType", "s",
                      name).strip() == f's "{suffix}"', name

    # A fan fitted later is enabled; its name and connector stay.
    bmcsim(board, "adc", "2", "120", "--position", "3")
    wait_reading(dbus_client, "Fan_4_NOFan", (1.0, 1))
    assert busctl(nobody, "get-property", SERVICE, FANS + "Fan_4_NOFan", CONNECTOR,
                  "Present").strip() == "b false"
    # An unreadable fan publishes nothing: it keeps its value, where the
    # reading of a missing fan would have disabled it.
    bmcsim(board, "adc", "2", "--position", "2", "--none")
    probe.wait_output("error reading sysFSEntry", count=2)
    assert reading(dbus_client, "Fan_3_Gold") == (3.0, 1)


def test_the_boards_thermal_log_goes_with_the_board(board, fakes, daemon, dbus_client):
    segment, semaphore = paths.board_ipc_files(board.root)
    probe = start(daemon, dbus_client)
    harness.wait_until(lambda: (segment.exists() and semaphore.exists()) or None,
                       message=f"{segment} and {semaphore}")
    probe.stop()
    assert segment.exists(), "the segment outlives its program while the board runs"
    board.down()
    assert not segment.exists() and not semaphore.exists()


def test_a_duplicate_fan_name_gets_one_connector(board, fakes, daemon, dbus_client, nobody):
    # A fifth fan object named like the first, at the Standard position 1.
    fakes.entitymanager.add({FANS + "Fan_5": {
        "xyz.openbmc_project.Configuration.NuvotonFan": {"Index": 1, "Name": "Fan 1"}}})
    probe = start(daemon, dbus_client)
    probe.wait_output(FANS + "Fan_1_Standard: a connector of this name exists; none is added")
    tree = busctl(nobody, "tree", SERVICE)
    assert tree.count(FANS + "Fan_1_Standard") == 1
    assert busctl(nobody, "get-property", SERVICE, FANS + "Fan_1_Standard", CONNECTOR,
                  "Present").strip() == "b true"


def test_takeover_register_and_aux_fans(board, fakes, daemon, dbus_client):
    start(daemon, dbus_client)
    harness.wait_until(lambda: cpld(board, 1007) == 142 or None, message="takeover register")
    assert cpld(board, 79) == 1, "auxiliary fans switched off"
    # The register is written again within a period; the auxiliary fans
    # only once.
    bmcsim(board, "cpld", "1007", "0")
    bmcsim(board, "cpld", "79", "0")
    harness.wait_until(lambda: cpld(board, 1007) == 142 or None, message="takeover rewritten")
    # Several periods of the takeover writes (0.05 s each) and of the checks.
    for _ in range(3):
        wait_reading(dbus_client, "Fan_Redundancy", (1.0, 1))
        bmcsim(board, "cpld", "1007", "0")
        harness.wait_until(lambda: cpld(board, 1007) == 142 or None, message="takeover")
    assert cpld(board, 79) == 0


def forge_status(address, status):
    """PropertiesChanged of the Tach object with `status`, from a connection
    that is not the redundancy service; returns once the bus has it."""
    conn = dbus.bus.BusConnection(address)
    try:
        msg = dbus.lowlevel.SignalMessage(fanredundancy.PATH, "org.freedesktop.DBus.Properties",
                                          "PropertiesChanged")
        msg.append(fanredundancy.INTERFACE, dbus.Dictionary({"Status": status}, signature="sv"),
                   dbus.Array([], signature="s"), signature="sa{sv}as")
        conn.send_message(msg)
        conn.flush()
        conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", "", ())
    finally:
        conn.close()


def test_redundancy_follows_the_service_only(board, fakes, daemon, dbus_client):
    probe = start(daemon, dbus_client)
    wait_reading(dbus_client, "Fan_Redundancy", (1.0, 1))

    fanredundancy.set_status(dbus_client, "Degraded")
    wait_reading(dbus_client, "Fan_Redundancy", (2.0, 1))
    probe.wait_output("Fan redundancy Status: Degraded")

    # A forged Full from another connection changes nothing (the one Full
    # seen is the Status read at the start).
    fulls = probe.stdout().count("Fan redundancy Status: Full")
    forge_status(board.address, "Full")
    # Small letters are not "Full"; and a Status that is no string is
    # reported and ignored.
    fanredundancy.set_status(dbus_client, "full")
    probe.wait_output("Fan redundancy Status: full")
    fanredundancy.set_status(dbus_client, dbus.UInt32(1))
    probe.wait_output("Fan redundancy Status (signal) is not a string")
    assert probe.stdout().count("Fan redundancy Status: Full") == fulls
    assert reading(dbus_client, "Fan_Redundancy") == (2.0, 1)

    fanredundancy.set_status(dbus_client, "Full")
    wait_reading(dbus_client, "Fan_Redundancy", (1.0, 1))

    # A new owner of the service is read at once: it starts Degraded.
    fakes.fanredundancy.start({"Status": "Degraded"})
    wait_reading(dbus_client, "Fan_Redundancy", (2.0, 1))


class TestDegradedAtStart:
    @pytest.fixture
    def fake_configs(self):
        return {"fanredundancy": {"Status": "Degraded"}}

    def test_the_status_is_read_not_assumed(self, board, fakes, daemon, dbus_client):
        probe = start(daemon, dbus_client)
        wait_reading(dbus_client, "Fan_Redundancy", (2.0, 1))
        assert "Fan redundancy Status: Degraded" in probe.stdout()


MAPPER = ("xyz.openbmc_project.ObjectMapper", "/xyz/openbmc_project/object_mapper",
          "xyz.openbmc_project.ObjectMapper")
# A root process's own service that serves the redundancy interface at the
# same object under a name that sorts before the platform's.
OTHER = "bmc.test.Fans"
OTHER_OBJECTS = {fanredundancy.PATH: {fanredundancy.INTERFACE: {"Status": "Degraded"}}}


def mapped(client):
    """The services the object mapper lists for the redundancy object."""
    try:
        found = client.call(*MAPPER, "GetObject", "sas",
                            (fanredundancy.PATH, [fanredundancy.INTERFACE]))
    except dbus.DBusException:
        return []
    return sorted(str(name) for name in found if not name.startswith(":"))


def wait_mapped(client, names):
    harness.wait_until(lambda: mapped(client) == sorted(names) or None,
                       message=f"the mapper listing {names}")


def test_of_several_services_the_platforms_is_followed(board, fakes, daemon, dbus_client,
                                                        extra_service):
    extra_service(OTHER, OTHER_OBJECTS)
    wait_mapped(dbus_client, [OTHER, fanredundancy.BUS_NAME])
    probe = start(daemon, dbus_client)
    probe.wait_output("Fan redundancy Status: ")
    assert "Fan redundancy Status: Full\n" in probe.stdout()
    assert "Degraded" not in probe.stdout()
    wait_reading(dbus_client, "Fan_Redundancy", (1.0, 1))


def test_a_followed_service_that_leaves_is_looked_up_again(board, fakes, daemon, dbus_client,
                                                           extra_service):
    # Only the other service is there at the start: it is followed.
    fakes.fanredundancy.stop()
    other = extra_service(OTHER, OTHER_OBJECTS)
    wait_mapped(dbus_client, [OTHER])
    probe = start(daemon, dbus_client)
    wait_reading(dbus_client, "Fan_Redundancy", (2.0, 1))

    # The platform's service comes and the other one leaves: the platform's
    # is found and read.
    fakes.fanredundancy.start()
    other.stop()
    wait_mapped(dbus_client, [fanredundancy.BUS_NAME])
    wait_reading(dbus_client, "Fan_Redundancy", (1.0, 1))
    probe.wait_output(f"Fan redundancy service {OTHER} left: looking it up again\n", "stderr")

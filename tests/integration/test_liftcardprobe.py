"""liftcardprobe on the sample board: riser 1's group reads 0 (no riser:
Enabled 4, Value 4.0), riser 2's reads 3 (present); a group that cannot be
read makes its riser's state unknown."""

import harness
from boardsim.hw import cpld

SERVICE = "xyz.openbmc_project.LiftCardProbe"
SENSORS = "/xyz/openbmc_project/sensors/liftCardProbe/"
VALUE = "xyz.openbmc_project.Sensor.Value"
STATE = "xyz.openbmc_project.Sensor.DiscreteState"


def reading(client, name):
    return (int(client.get(SERVICE, SENSORS + name, STATE, "Enabled")),
            float(client.get(SERVICE, SENSORS + name, VALUE, "Value")),
            int(client.get(SERVICE, SENSORS + name, STATE, "Asserted")))


def sensors(client):
    return sorted(p for p in client.managed_objects(SERVICE) if p.startswith(SENSORS))


def test_the_risers_as_the_board_has_them(board, fakes, daemon, dbus_client):
    daemon("liftcardprobe").wait_name(SERVICE)
    harness.wait_until(lambda: len(sensors(dbus_client)) == 2 or None, message="both risers")
    assert reading(dbus_client, "Riser1") == (4, 4.0, 0x0004)
    assert reading(dbus_client, "Riser2") == (1, 1.0, 0x0001)


def test_a_group_that_cannot_be_read_leaves_the_riser_unknown(board, fakes, daemon, dbus_client):
    cpld.set_failing(board.root, 1799, True)
    d = daemon("liftcardprobe")
    d.wait_name(SERVICE)
    harness.wait_until(lambda: len(sensors(dbus_client)) == 2 or None, message="both risers")
    d.wait_output("Riser2 group MM_RISER2_TYPE cannot be read: presence unknown\n", "stderr")
    assert reading(dbus_client, "Riser2")[0] == 0
    assert reading(dbus_client, "Riser1") == (4, 4.0, 0x0004)

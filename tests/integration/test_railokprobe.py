"""railokprobe on the sample board: its sensors from the board's
configuration, a rail failed with `bmcsim pin`, and a daemon that starts
after the configuration manager has announced everything."""

import harness

SERVICE = "xyz.openbmc_project.RailOkProbe"
SENSORS = "/xyz/openbmc_project/sensors/railokprobes/"
VALUE = "xyz.openbmc_project.Sensor.Value"
STATE = "xyz.openbmc_project.Sensor.DiscreteState"
CONFIG = "xyz.openbmc_project.Configuration.RailOkProbes"

# The sample board fits the rails of indexes 1 and 2 and CPUs 1 and 2.
EXPECTED = sorted(
    [f"{rail}_CPU{n}_PG_Fail" for n in (1, 2) for rail in ("PVCCIN", "PVCCIO", "PVDDQ_ABC", "PVDDQ_DEF")]
    + ["P1V8_PCH_PG_Fail", "P1V05_PCH_PG_Fail", "P3V3_AUX_PG_Fail", "P5V_PG_Fail",
       "P12V_STBY_PG_Fail", "P3V3_PG_Fail"])


def sensor_names(client):
    objects = client.managed_objects(SERVICE)
    return sorted(p[len(SENSORS):] for p in objects if p.startswith(SENSORS))


def wait_sensors(client):
    return harness.wait_for(lambda: sensor_names(client) if client.has_owner(SERVICE) else [],
                            lambda n: len(n) == len(EXPECTED), message="the rail sensors")


def pin(board, name, value):
    harness.bmcsim(board, "pin", name, str(value))


def sel_lines(board):
    log = board.root / "var/log/ipmi_sel"
    return log.read_text().splitlines() if log.exists() else []


def test_a_rail_failed_on_the_board_is_asserted_and_logged(board, fakes, daemon, dbus_client,
                                                           monitor):
    daemon("railokprobe").wait_name(SERVICE)
    assert wait_sensors(dbus_client) == EXPECTED

    rail = SENSORS + "PVCCIN_CPU2_PG_Fail"
    assert dbus_client.get(SERVICE, rail, VALUE, "Value") == 1.0
    pin(board, "VRX_PG_FAIL_FLAG", 5)
    harness.wait_until(lambda: dbus_client.get(SERVICE, rail, VALUE, "Value") == 2.0,
                       message="the failed rail")
    changes = monitor.wait_signal("PropertiesChanged", count=3, path=rail)
    assert [list(s["payload"]["data"][1])[0] for s in changes] == ["Asserted", "Deasserted",
                                                                  "Value"]
    assert dbus_client.get(SERVICE, rail, STATE, "Asserted") == 0x0002
    assert sel_lines(board) == [
        f"0100020000000020000002010301ffff PVCCIN_CPU2_PG_Fail {rail}"]

    pin(board, "VRX_PG_FAIL_FLAG", 0)
    harness.wait_until(lambda: dbus_client.get(SERVICE, rail, VALUE, "Value") == 1.0,
                       message="the recovered rail")
    assert sel_lines(board)[1:] == [f"0100020000000020000002018301ffff PVCCIN_CPU2_PG_Fail {rail}"]
    others = [n for n in EXPECTED if n != "PVCCIN_CPU2_PG_Fail"]
    assert all(dbus_client.get(SERVICE, SENSORS + n, VALUE, "Value") == 1.0 for n in others)


def test_started_after_the_configuration_settled(monitor, fakes, daemon, dbus_client):
    # The configuration manager announces once, when it starts; wait for the
    # rail configuration's announcement (its two interfaces) before the
    # daemon exists.
    monitor.wait_signal("PropertiesChanged", count=2,
                        interface="org.freedesktop.DBus.Properties",
                        path="/xyz/openbmc_project/inventory/system/board/RailOkProbes")
    daemon("railokprobe").wait_name(SERVICE)
    assert wait_sensors(dbus_client) == EXPECTED

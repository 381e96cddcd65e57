"""The root-of-trust chain on the board: the CPLD authentication service
(gatesig_bridge, with the real back end gatesig) and the BIOS/ME driver
(firmtrust, with the board's imgwarden) push their failure bits to the ROT
sensor of trustprobe, whichever of them starts first, and again to a
trustprobe that starts anew.

ROT reads 32 while the CPLD check has failed (bit 5) and 2 while the host
firmware check has (bit 1)."""

import dbus
import pytest

import harness
from harness import bmcsim
from boardsim.hw import cpld, logs

TRUST = "xyz.openbmc_project.TrustProbe"
ROT = "/xyz/openbmc_project/sensors/trustprobes/ROT"
VALUE = "xyz.openbmc_project.Sensor.Value"
AUTH = ("xyz.openbmc_project.CPLD_AUR.auth", "/xyz/openbmc_project/CPLD_AUR/auth",
        "xyz.openbmc_project.CPLD_AUR.auth")
BIOS = ("xyz.openbmc_project.RoT.bios", "/xyz/openbmc_project/RoT/bios",
        "xyz.openbmc_project.RoT.bios")
AUTH_STATE = "xyz.openbmc_project.CPLD_AUR.auth.AuthState."
BIOS_STATE = "xyz.openbmc_project.RoT.bios.rotState."
REASON, HOLD, FAIL = 294, 65, 49


def read(client, service, path, iface, name):
    """A property, or None while its service does not serve it yet."""
    try:
        return client.get(service, path, iface, name)
    except dbus.DBusException:
        return None


def rot(client):
    return read(client, TRUST, ROT, VALUE, "Value")


def wait_rot(client, wanted, message):
    harness.wait_until(lambda: rot(client) == wanted, message=f"ROT {wanted} ({message})")


def wait_state(client, obj, wanted):
    name = "authStatus" if obj is AUTH else "meRotStatus"
    harness.wait_until(lambda: read(client, *obj, name) == wanted, message=wanted)


def fail_both_checks(board, client):
    """A tampered CPLD checked on a power cycle, then a failed host firmware
    check."""
    bmcsim(board, "cpld-image", "primary", "tamper")
    client.call(*AUTH, "cpldAuthTrigger")
    wait_state(client, AUTH, AUTH_STATE + "Failed")
    bmcsim(board, "imgwarden", "fail")
    client.call(*BIOS, "meRotTrigger")
    wait_state(client, BIOS, BIOS_STATE + "Failed")


@pytest.fixture
def up():
    """A board brought up as `make sim` brings it up."""
    with harness.board_up(time_scale=0.05) as board:
        client = board.client()
        yield board, client
        client.close()


def test_the_board_shows_each_failed_check_on_rot(up):
    board, client = up
    # Both start-up checks pass: nothing is set.
    wait_state(client, AUTH, AUTH_STATE + "Passed")
    wait_state(client, BIOS, BIOS_STATE + "Passed")
    wait_rot(client, 0.0, "after the start-up checks")

    bmcsim(board, "cpld-image", "primary", "tamper")
    client.call(*AUTH, "cpldAuthTrigger")
    wait_rot(client, 32.0, "the tampered CPLD")
    sel = harness.wait_until(
        lambda: [line for line in bmcsim(board, "sel").splitlines()
                 if line.startswith(f"ROT {ROT}:") and "assertion of offset 5" in line],
        message="the SEL entry of the CPLD bit")
    assert len(sel) == 1, sel

    bmcsim(board, "imgwarden", "fail")
    client.call(*BIOS, "meRotTrigger")
    wait_rot(client, 34.0, "the failed host firmware check as well")
    harness.wait_until(
        lambda: [line for line in bmcsim(board, "sel").splitlines()
                 if line.startswith(f"ROT {ROT}:") and "assertion of offset 1" in line],
        message="the SEL entry of the host firmware bit")


@pytest.fixture
def held(board):
    """The host held in S6 at the board's start, so firmtrust checks it."""
    cpld.write_number(board.root, REASON, 0)
    cpld.write_number(board.root, HOLD, 1)
    cpld.write_number(board.root, FAIL, 0)
    return board


@pytest.fixture
def time_scale():
    # The back end's 5 s state pauses take 25 ms.
    return 0.005


def test_bits_set_before_the_sensor_exists_reach_it_and_a_restarted_sensor(held, fakes, daemon,
                                                                          dbus_client):
    bridge = daemon("gatesig_bridge")
    bridge.wait_name(AUTH[0])
    wait_state(dbus_client, AUTH, AUTH_STATE + "Passed")
    firm = daemon("firmtrust")
    firm.wait_name(BIOS[0])
    wait_state(dbus_client, BIOS, BIOS_STATE + "Passed")
    # No sensor yet: both failures are remembered by their services.
    fail_both_checks(held, dbus_client)
    assert not dbus_client.has_owner(TRUST)

    sensor = daemon("trustprobe")
    sensor.wait_name(TRUST)
    wait_rot(dbus_client, 34.0, "the sensor that came after both")

    # A new sensor process starts at 0 and gets both bits again.
    sensor.stop()
    assert not dbus_client.has_owner(TRUST)
    daemon("trustprobe").wait_name(TRUST)
    wait_rot(dbus_client, 34.0, "the restarted sensor")
    assert bridge.running() and firm.running()


def test_services_started_after_the_sensor_push_their_state(held, fakes, daemon, dbus_client):
    sensor = daemon("trustprobe")
    sensor.wait_name(TRUST)
    wait_rot(dbus_client, 0.0, "the new sensor")
    daemon("gatesig_bridge").wait_name(AUTH[0])
    daemon("firmtrust").wait_name(BIOS[0])
    wait_state(dbus_client, AUTH, AUTH_STATE + "Passed")
    wait_state(dbus_client, BIOS, BIOS_STATE + "Passed")
    fail_both_checks(held, dbus_client)
    wait_rot(dbus_client, 34.0, "both failures")
    # Passing checks clear the bits again.
    bmcsim(held, "cpld-image", "primary", "make")
    dbus_client.call(*AUTH, "cpldAuthTrigger")
    wait_rot(dbus_client, 2.0, "the CPLD passing again")
    bmcsim(held, "imgwarden", "pass")
    dbus_client.call(*BIOS, "meRotTrigger")
    wait_rot(dbus_client, 0.0, "the host firmware passing again")
    assert len([e for e in logs.sel_entries(held.root) if ROT in str(e)]) >= 4

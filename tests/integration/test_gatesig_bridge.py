"""gatesig_bridge, the CPLD authentication service, on the board with the
real back end gatesig: the start-up check and its announcement, a host
power cycle's check of a tampered CPLD, a user recovery, and a board whose
back end is missing.

No reset comes on these boards (the service manager fake only records
"force-reboot.service"), so a user recovery returns after its wait."""

import subprocess

import dbus
import pytest

import harness
from harness import bmcsim
from boardsim.hw import boot, cpld, shm

SERVICE = "xyz.openbmc_project.CPLD_AUR.auth"
PATH = "/xyz/openbmc_project/CPLD_AUR/auth"
IFACE = "xyz.openbmc_project.CPLD_AUR.auth"
STATE = "xyz.openbmc_project.CPLD_AUR.auth.AuthState."


@pytest.fixture
def time_scale():
    # 5 s state pauses take 25 ms, the 600 s wait for the reset 3 s.
    return 0.005


@pytest.fixture
def fake_names():
    # The services a back-end run and a recovery call.
    return ["hoststate", "systemd"]


def prop(client, name):
    return str(client.get(SERVICE, PATH, IFACE, name))


def state_file(board, name):
    return boot.auth_state(board.root, name)


def ready(client):
    """Whether the start-up check has ended (false while the object is not
    served yet)."""
    try:
        return prop(client, "authReady") == "true"
    except dbus.DBusException:
        return False


def started(daemon, client, timeout=harness.DEFAULT_TIMEOUT):
    """The service, once its start-up check has ended."""
    d = daemon("gatesig_bridge")
    d.wait_name(SERVICE)
    harness.wait_until(lambda: ready(client), timeout, message="the start-up check's end")
    return d


def test_start_up_check_and_a_power_cycle_of_a_tampered_cpld(board, fakes, daemon, dbus_client,
                                                            monitor, syslog):
    started(daemon, dbus_client)
    assert prop(dbus_client, "authStatus") == STATE + "Passed"
    assert len(monitor.wait_signal("AuthFinished", path=PATH)) == 1
    assert state_file(board, "AuthStatus") == b"PASS\0"
    syslog.wait("INFO: **Starting CPLD AUTH**")
    syslog.wait("[invokeCpldAuth]: Spawning backend CpldAuth: /usr/bin/gatesig 1")
    syslog.wait("[cpldAuthResponse]: CpldAuth ret=CPLDAUTH_SUCCESS")

    bmcsim(board, "cpld-image", "primary", "tamper")
    dbus_client.call(SERVICE, PATH, IFACE, "cpldAuthTrigger")
    harness.wait_until(lambda: prop(dbus_client, "authStatus") == STATE + "Failed",
                       message="the failed check after the power cycle")
    syslog.wait("[invokeCpldAuth]: Spawning backend CpldAuth: /usr/bin/gatesig 2")
    syslog.wait("CRITICAL: [cpldAuthResponse]: CpldAuth ret=CPLDAUTH_FAILURE")
    assert state_file(board, "AuthStatus") == b"FAIL\0"
    # A power cycle's check is not announced, and recovers nothing.
    assert len(monitor.signals("AuthFinished")) == 1
    assert fakes.systemd.calls("StartUnit") == []


def test_user_recovery_requests_the_reset_and_reports_that_none_came(board, fakes, daemon,
                                                                   dbus_client, syslog):
    started(daemon, dbus_client)
    result = dbus_client.call(SERVICE, PATH, IFACE, "startCPLDRecovery", timeout=120)
    assert result == 1
    syslog.wait("[startCPLDRecovery]: Start CPLD Recovery")
    syslog.wait("Recovery failed, Ctlreset did not occur")
    calls = fakes.systemd.calls("StartUnit")
    assert [list(c["args"]) for c in calls] == [["force-reboot.service", "replace"]]
    assert state_file(board, "LinuxCPLDStatus") == b"FAIL_usrrecover\0"
    # The request bits were undone when no reset came.
    assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == 0


def test_a_missing_back_end_is_an_internal_error_and_the_start_up_still_ends(board, fakes, daemon,
                                                                           dbus_client, monitor,
                                                                           syslog):
    board.program("gatesig").unlink()
    started(daemon, dbus_client)
    assert prop(dbus_client, "authStatus") == STATE + "InternalError"
    assert len(monitor.wait_signal("AuthFinished", path=PATH)) == 1
    syslog.wait("Failed to spawn /usr/bin/gatesig. Return Code:(2):No such file or directory")
    syslog.wait("CPLD Auth Internal Error occured - ret=:127")


class TestAServiceEndedDuringAUserRecovery:
    @pytest.fixture
    def time_scale(self):
        # The recovery's 600 s wait for the reset lasts 30 s here: time to
        # end the service while it waits. Its other waits (the state files'
        # pauses, the CPLD's check) are as long, so the waits below are
        # generous.
        return 0.05

    def test_its_next_start_reports_the_recovery_failed(self, board, fakes, daemon, dbus_client,
                                                        syslog):
        """A restart is no controller boot: the start-up check is not run
        again, the request that never got its reset is undone and reported
        failed, and the stored result stands."""
        first = started(daemon, dbus_client, timeout=300)
        fakes.systemd.fail("StartUnit")
        caller = subprocess.Popen(
            ["busctl", f"--address={board.address}", "--timeout=300", "call", SERVICE, PATH,
             IFACE, "startCPLDRecovery"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_until(
                lambda: state_file(board, "LinuxCPLDStatus") == b"PASS_usrrecover_req\0",
                timeout=300, message="the user recovery's request")
            syslog.wait("Jexctl Failed")
            assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == 1
            first.proc.popen.kill()
            first.wait_exit()
        finally:
            caller.kill()
            caller.wait()

        started(daemon, dbus_client, timeout=300)
        syslog.wait("Recovery request ended without a controller reset")
        assert state_file(board, "LinuxCPLDStatus") == b"FAIL_usrrecover\0"
        assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == 0
        assert shm.read(board.root, 33, 4, 1) == b"\x00", "the update-busy flag is given back"
        assert prop(dbus_client, "authStatus") == STATE + "Passed"
        log = (board.root / "var/log/redfish").read_text()
        assert "SWC9020" in log and "SWC9019" not in log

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
from boardsim import procs
from boardsim.commands.calls import read_calls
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


# A whole board, as `bmcsim up` runs it: the service under its supervisor,
# which restarts it as systemd does, ending every process of its unit
# first. A recovery's 600 s wait for the reset lasts 30 s at this scale,
# long enough for a reset to end it on a loaded machine.
BOARD_SCALE = 0.05


def auth_property(client, name):
    try:
        return str(client.get(SERVICE, PATH, IFACE, name))
    except dbus.DBusException:
        return None


def wait_ready(board):
    """The service's authStatus once its start-up run has ended."""
    with board.client() as client:
        harness.wait_until(lambda: auth_property(client, "authReady") == "true", timeout=120,
                           message="the start-up run's end")
        return auth_property(client, "authStatus")


def events(board):
    try:
        lines = (board.root / "var/log/redfish").read_text().splitlines()
    except FileNotFoundError:
        return []
    return [line.split("Quor.1.0.", 1)[1].split(",")[0] for line in lines if "Quor.1.0." in line]


def daemons_running(board):
    return all(r.running for r in board.status() if r.kind == "daemon")


def reboots(board):
    """The resets the service manager has run for "force-reboot.service"."""
    log = board.log_dir / "reboot.log"
    return log.read_text().count("rebooted;") if log.exists() else 0


def reset_done(board, before):
    """One more such reset has ended, and the daemons run again after it."""
    return reboots(board) > before and daemons_running(board)


def backend_runs(board):
    """(pid, start) of every back end of the board that is running (the
    service starts it as /usr/bin/gatesig)."""
    found = []
    for pid in procs.marked_processes(board.root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[0].endswith(b"/gatesig"):
            found.append((pid, procs.start_ticks(pid)))
    return found


@pytest.mark.parametrize("kind", ["automatic", "user"])
def test_a_restart_after_the_recovery_reset_leaves_the_request_to_the_ac_power_on(kind):
    """A recovery's reset is a controller-only reset: the request stays
    until the next AC power-on completes it. The service restarted in
    between (a crash) must not take the request for one that never got its
    reset."""
    with harness.board_up(time_scale=BOARD_SCALE, force_reboot=True) as board:
        wait_ready(board)
        before = reboots(board)
        if kind == "automatic":
            # An AC power-on that finds the primary tampered with: the boot's
            # run requests the recovery, and the reset follows.
            requested, done, event = "PASS_recover_req", "PASS_recover", "SWC9017"
            bmcsim(board, "cpld-image", "primary", "tamper")
            bmcsim(board, "reboot", "--reset", "ac")
        else:
            requested, done, event = "PASS_usrrecover_req", "PASS_usrrecover", "SWC9019"
            # The reset ends the call with the service.
            caller = subprocess.Popen(
                ["busctl", f"--address={board.address}", "--timeout=300", "call", SERVICE,
                 PATH, IFACE, "startCPLDRecovery"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_until(lambda: reset_done(board, before), timeout=180,
                               message="the recovery's controller reset")
        finally:
            if kind == "user":
                caller.kill()
                caller.wait()
        assert boot.uboot(board.root) == "PASS_recover"
        assert boot.reset(board.root) == "8"  # controller-only
        wait_ready(board)
        assert boot.auth_state(board.root, "LinuxCPLDStatus") == (requested + "\0").encode()
        logged = events(board)

        harness.crash_supervised(board, "gatesig_bridge", SERVICE)
        wait_ready(board)
        assert boot.auth_state(board.root, "LinuxCPLDStatus") == (requested + "\0").encode()
        assert events(board) == logged, "no recovery failure is made up"

        bmcsim(board, "reboot", "--reset", "ac")
        assert wait_ready(board) == STATE + "Passed"
        assert boot.auth_state(board.root, "LinuxCPLDStatus") == (done + "\0").encode()
        assert events(board) == logged + [event]
        assert "SWC9020" not in logged and "SWC9030" not in logged


def test_a_stop_while_an_automatic_recovery_waits_undoes_it():
    """The boot's run waits for the recovery's reset inside the back end, a
    child of the service. A stop of the service (here a crash, which its
    unit restarts) ends that child with it; the next start undoes the
    request that got no reset instead of running the boot's check again,
    and leaves nothing that refuses the next recovery."""
    with harness.board_up(time_scale=BOARD_SCALE) as board:
        wait_ready(board)
        bmcsim(board, "cpld-image", "primary", "tamper")
        syslog = harness.Syslog(board)
        # An AC power-on with the primary tampered with; no reset comes on
        # this board: the recovery waits.
        bmcsim(board, "reboot", "--reset", "ac")
        harness.wait_until(
            lambda: boot.auth_state(board.root, "LinuxCPLDStatus") == b"PASS_recover_req\0",
            timeout=120, message="the automatic recovery's request")
        syslog.wait("Jexctl Initiated", timeout=60)
        (waiting,) = backend_runs(board)
        assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == 1
        assert shm.read(board.root, 33, 4, 1) == b"\x01"

        harness.crash_supervised(board, "gatesig_bridge", SERVICE)
        assert not procs.alive(*waiting), "the waiting back end ended with its service"
        assert wait_ready(board) == STATE + "Failed"
        assert boot.auth_state(board.root, "LinuxCPLDStatus") == b"FAIL_recover\0"
        assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == 0
        assert shm.read(board.root, 33, 4, 1) == b"\x00", "the update-busy flag is given back"
        syslog.wait("Recovery request ended without a controller reset")
        assert "SWC9030" not in events(board), "the boot's check was not run again"

        # A later recovery is taken: it requests its reset.
        resets = len([c for c in read_calls(board.root, "systemd")
                      if c.get("member") == "StartUnit"])
        caller = subprocess.Popen(
            ["busctl", f"--address={board.address}", "--timeout=300", "call", SERVICE, PATH,
             IFACE, "startCPLDRecovery"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_until(
                lambda: len([c for c in read_calls(board.root, "systemd")
                             if c.get("member") == "StartUnit"]) > resets,
                timeout=120, message="the later recovery's reset request")
            assert boot.auth_state(board.root, "LinuxCPLDStatus") == b"PASS_usrrecover_req\0"
            assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == 1
        finally:
            caller.kill()
            caller.wait()

"""gatesig, the CPLD authentication back end, on the board: one scenario per
row (the reset cause, the boot loader's fuse and status entries,
BMC_DEBUG_LED0, the states left by the last boot, the primary CPLD and its
key, the recovery image) and what the run leaves: its exit code, AuthStatus
and LinuxCPLDStatus, the flags of segment 33, the request bits it set for
the boot loader, the eMMC copy, the host's power, the reset it asked for,
the event log and its messages.

No reset comes on these boards (the service manager fake only records
"force-reboot.service"), so a recovery request is undone after its wait:
the rows show what was requested while the run waited."""

import fcntl
import json
import shutil
import subprocess
import time

import dbus
import pytest

import harness
from harness import bmcsim
from boardsim.commands import state
from boardsim.hw import boot, cpld, cpld_image, shm

RUNNING = "xyz.openbmc_project.State.Host.HostState.Running"
OFF = "xyz.openbmc_project.State.Host.HostState.Off"


@pytest.fixture
def time_scale():
    # 5 s state pauses take 25 ms, the 600 s wait for the reset 3 s.
    return 0.005


@pytest.fixture
def fake_names():
    # The services a run calls: the host's state and the service manager.
    return ["hoststate", "systemd"]


def state_file(board, name):
    return boot.auth_state(board.root, name)


def stored(text):
    return None if text is None else text.encode() + b"\0"


def write_state(board, name, text):
    boot.set_auth_state(board.root, name, text)


def events(board):
    try:
        lines = (board.root / "var/log/redfish").read_text().splitlines()
    except FileNotFoundError:
        return []
    return [line.split("Quor.1.0.", 1)[1].split(",")[0] for line in lines if "Quor.1.0." in line]


def chassis_calls(board):
    try:
        lines = (board.root / "run/bmcsim/mgmtengine/calls.jsonl").read_text().splitlines()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in lines]


def run_gatesig(board, *args, timeout=300):
    """Runs gatesig to its end; its exit code and the highest request bits
    CPLD_UPD_REQ held meanwhile."""
    proc = subprocess.Popen([str(board.program("gatesig")), *args], env=board.env(),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    requested = 0
    deadline = time.monotonic() + timeout
    while proc.poll() is None:
        requested |= cpld.read_number(board.root, boot.UPD_REQ_GROUP)
        assert time.monotonic() < deadline, "gatesig did not end"
        time.sleep(0.01)
    output = proc.stdout.read().decode(errors="replace")
    proc.stdout.close()
    return proc.returncode, requested, output


def without_debug_led(board):
    """A pin map without BMC_DEBUG_LED0: its read fails."""
    path = board.root / "usr/share/libpinmap/configurations/pin-mapping.json"
    entries = [e for e in json.loads(path.read_text()) if e.get("pin-name") != "BMC_DEBUG_LED0"]
    path.write_text(json.dumps(entries))


def retries(count):
    return lambda board: shm.write(board.root, 33, 3, bytes([count]))


def remove_key(board):
    cpld_image.public_key(board.root).unlink()


def linux(text):
    return lambda board: write_state(board, "LinuxCPLDStatus", text)


def auth(text):
    return lambda board: write_state(board, "AuthStatus", text)


def cmd(*args):
    return lambda board: bmcsim(board, *args)


MARKER = "run/cpld-auth.boot"


def booted(board):
    """The boot run of this controller start has ended (the service is
    started again)."""
    (board.root / MARKER).write_text("done\n")


def requested_bits(mask):
    return lambda board: cpld.write_number(board.root, boot.UPD_REQ_GROUP, mask)


def update_busy(board):
    shm.write(board.root, 33, 4, b"\x01")


RECORD = "run/cpld-auth.recovery"


def record(text):
    """The record a recovery of this boot leaves when its process ends
    inside it ("auto" or "user", then "asked", or "taken" once it holds the
    update-busy flag)."""
    return lambda board: (board.root / RECORD).write_text(text + "\n")


def in_progress(board):
    shm.write(board.root, 33, 2, b"\x01")


TAMPER = cmd("cpld-image", "primary", "tamper")

# One row per scenario. arrange: steps on the laid-out board (an AC
# power-on, the fuse entry "no", BMC_DEBUG_LED0 0, boot loader "PASS_auth", a
# good primary CPLD and its recovery image, the host running; host_start
# off or stuck changes that). flags:
# segment 33 bytes 1-4 (result, in progress, retries, update busy).
# requested: CPLD_UPD_REQ bits seen during the run. offs: power-off
# requests; resets: "force-reboot.service" starts.
SCENARIOS = [
    dict(name="AC boot, the CPLD passes", exit=9, auth="PASS", linux="PASS_auth",
         flags=[0, 0, 0, 0], logged=["AC - Auth Passed"]),
    dict(name="first boot: no states yet", exit=9, auth="PASS", linux="PASS_auth",
         logged=["populating with PASS_NOACTION", "populating with UNKNOWN"]),
    dict(name="another reset, LED 1, fuse yes", arrange=[cmd("boot", "reset", "other"),
                                                      cmd("boot", "fuse", "yes"),
                                                      cmd("gpio", "8", "1")],
         exit=9, auth="PASS", linux="PASS_auth", logged=["CPLD Auth Enabled - ZUB"]),
    dict(name="LED 1, fuse no: not eligible", arrange=[cmd("boot", "fuse", "no"),
                                                      cmd("gpio", "8", "1")],
         exit=0, auth=None, linux=None, flags=[0, 0, 0, 0], cpld_read=False,
         logged=["CPLDAUTH_DISABLED, not X7R platform"]),
    dict(name="LED unreadable, no fuse entry: retried",
         arrange=[without_debug_led, cmd("boot", "fuse", "none")], exit=34,
         auth=None, linux=None, flags=[0, 0, 1, 0], cpld_read=False,
         logged=["CPLDAUTH_INTERNAL_ERROR detecting platform", "Internal error, retrying"]),
    # The budget spent: the failure is reported, not "nothing to report".
    dict(name="LED unreadable, budget spent",
         arrange=[without_debug_led, cmd("boot", "fuse", "none"), retries(4)], exit=1,
         auth="FAIL", linux=None, flags=[2, 0, 4, 0], cpld_read=False,
         logged=["Retry exceeds 5, failing CPLD Auth"]),
    dict(name="LED unreadable, fuse yes", arrange=[without_debug_led, cmd("boot", "fuse", "yes")],
         exit=9, auth="PASS", linux="PASS_auth"),
    dict(name="controller-only reset after a failed boot",
         arrange=[cmd("boot", "reset", "corst"), auth("FAIL"), TAMPER], exit=6, auth="FAIL",
         linux="PASS_noaction", flags=[2, 0, 0, 0], cpld_read=False,
         logged=["Recovered saved authentication status = FAIL"]),
    dict(name="controller-only reset after a passed boot",
         arrange=[cmd("boot", "reset", "corst"), auth("PASS")], exit=0, auth="PASS",
         linux="PASS_noaction", cpld_read=False),
    dict(name="no boot status file", arrange=[cmd("boot", "reset", "none")], exit=0,
         auth="UNKNOWN", linux="PASS_noaction", cpld_read=False),
    # "1x" tells nothing about the reset: an internal error, not a CPLD check.
    dict(name="a boot status that is no number", arrange=[cmd("boot", "reset", "none"),
                                                          lambda b: (b.root / boot.BOOTSTATUS)
                                                          .write_text("1x\n")],
         exit=34, auth="UNKNOWN", linux="PASS_noaction", flags=[0, 0, 1, 0], cpld_read=False,
         logged=["Can't distinguish CORST", "Reset Cause Failed to Open"]),
    dict(name="an update programmed", arrange=[linux("PASS_update_vacpending"),
                                               cmd("boot", "uboot", "PASS_update")],
         exit=9, auth="PASS", linux="PASS_update"),
    dict(name="a recovery programmed", arrange=[linux("PASS_recover_req"),
                                                cmd("boot", "uboot", "PASS_recover")],
         exit=9, auth="PASS", linux="PASS_recover", events=["SWC9017"]),
    dict(name="the boot loader recovered", arrange=[linux("FAIL_auth"),
                                                    cmd("boot", "uboot", "PASS_recover")],
         exit=9, auth="PASS", linux="PASS_recover", events=["SWC9017"]),
    # Passing CPLD, failed update: the primary CPLD is recovered (bit 0).
    dict(name="passing CPLD, boot loader FAIL_update", arrange=[cmd("boot", "uboot", "FAIL_update")],
         exit=6, auth="FAIL", linux="FAIL_recover", flags=[2, 0, 0, 0], requested=1, copied=True,
         offs=1, resets=1, logged=["Calling Recovery", "Recovery failed, Ctlreset did not occur"]),
    dict(name="tampered CPLD: recovery requested", arrange=[TAMPER], exit=6, auth="FAIL",
         linux="FAIL_recover", flags=[2, 0, 0, 0], requested=1, copied=True, offs=1, resets=1,
         logged=["AC - Auth Failed", "Auto Recovery Initiated", "Host is on, turning off. count = 0",
                 "Host is off, continuing", "Jexctl Initiated"]),
    dict(name="tampered CPLD after an automatic recovery",
         arrange=[TAMPER, linux("PASS_recover_vacpending")], exit=6, auth="FAIL",
         linux="FAIL_exceed_retry_recover", events=["SWC9030"]),
    dict(name="tampered CPLD, the boot loader recovered",
         arrange=[TAMPER, cmd("boot", "uboot", "PASS_recover")], exit=6, auth="FAIL",
         linux="FAIL_exceed_retry_recover", events=["SWC9030"]),
    # No key: neither the CPLD nor the image verifies; an internal error.
    dict(name="no public key", arrange=[remove_key], exit=34, auth="FAIL", linux="FAIL_recover",
         flags=[2, 0, 1, 0], logged=["CPLD Public Key Missing", "CPLD File pri Auth failed"]),
    dict(name="no public key, budget spent", arrange=[remove_key, retries(4)], exit=12,
         auth="FAIL", linux="FAIL_recover", flags=[2, 0, 4, 0]),
    # The recovery's own rows.
    dict(name="recovery, host already off", arrange=[TAMPER], host_start="off", exit=6,
         auth="FAIL", linux="FAIL_recover", requested=1, copied=True, offs=0, resets=1,
         host=OFF, logged=["Host is off, continuing"]),
    dict(name="recovery, host stuck", arrange=[TAMPER], host_start="stuck", exit=6,
         auth="FAIL", linux="FAIL_recover", requested=1, copied=True, offs=3, resets=1,
         host=RUNNING, logged=["Host is on, turning off. count = 2", "Host never turned off"]),
    dict(name="recovery, an update in progress",
         arrange=[TAMPER, lambda b: shm.write(b.root, 33, 4, b"\x01")], exit=6, auth="FAIL",
         linux="FAIL_auth", flags=[2, 0, 0, 1],
         logged=["Exiting recovery, already in progress or error"]),
    dict(name="recovery, no payload directory",
         arrange=[TAMPER, lambda b: shutil.rmtree(b.root / boot.RECOVERY_IMAGE.parent)],
         exit=6, auth="FAIL", linux="FAIL_recover", logged=["No directory found"]),
    dict(name="recovery, an image of 1024 bytes",
         arrange=[TAMPER, cmd("recovery-image", "size", "1024")], exit=6, auth="FAIL",
         linux="FAIL_recover", logged=["too small"]),
    # Verified but not the raw copy's size: nothing is requested.
    dict(name="recovery, an image of 524289 bytes",
         arrange=[TAMPER, cmd("recovery-image", "size", "524289")], exit=6, auth="FAIL",
         linux="FAIL_recover", logged=["File not 512kb"]),
    dict(name="recovery, a tampered image",
         arrange=[TAMPER, cmd("recovery-image", "tamper")], exit=6, auth="FAIL",
         linux="FAIL_recover", logged=["CPLD File pri Auth failed"]),
    dict(name="recovery while an update job is pending",
         arrange=[TAMPER, lambda b: (b.root / "var/lib/cpld-update").mkdir(parents=True,
                                                                           exist_ok=True),
                  lambda b: (b.root / "var/lib/cpld-update/JobID").write_bytes(b"5\0")],
         exit=6, auth="FAIL", linux="FAIL_recover",
         # The update's payload directory is there (tmpfiles.d), and empty.
         logged=["Cpld Update PEM path, not recovery", "No directory found"]),
    # The service started again in the same boot: no CPLD is read, the stored
    # result is the answer, and a recovery whose reset never came failed.
    dict(name="a restart after a failed boot run", arrange=[booted, auth("FAIL"),
                                                            linux("FAIL_recover"), TAMPER],
         exit=6, auth="FAIL", linux="FAIL_recover", cpld_read=False,
         logged=["Boot run already done", "Saved authentication status = FAIL"]),
    dict(name="a restart after a passed boot run", arrange=[booted, auth("PASS"),
                                                            linux("PASS_auth"), TAMPER],
         exit=9, auth="PASS", linux="PASS_auth", cpld_read=False),
    dict(name="a restart without a stored result", arrange=[booted], exit=0, auth=None,
         linux=None, cpld_read=False, logged=["Failed to Open AuthStatus File"]),
    dict(name="a restart while a user recovery waited for its reset",
         arrange=[booted, auth("PASS"), linux("PASS_usrrecover_req"), requested_bits(1),
                  update_busy, record("user taken")],
         exit=9, auth="PASS", linux="FAIL_usrrecover", flags=[0, 0, 0, 0], requested=1,
         cpld_read=False, events=["SWC9020", "SWC9020"], record="",
         logged=["Recovery request ended without a controller reset", "Unset CPLD_UPD_REQ"]),
    # This boot's run ended inside its recovery (the service stopped): the
    # request is undone and the run counts as ended; it is not run again.
    dict(name="a restart while this boot's automatic recovery waited for its reset",
         arrange=[auth("FAIL"), linux("PASS_recover_req"), requested_bits(1), update_busy,
                  in_progress, record("auto taken"), TAMPER],
         exit=6, auth="FAIL", linux="FAIL_recover", flags=[0, 0, 0, 0], requested=1,
         cpld_read=False, marked=True, record="",
         logged=["Recovery request ended without a controller reset", "Unset CPLD_UPD_REQ",
                 "Boot run already done"]),
    # The request came from an earlier boot and got its reset (which left no
    # record and no busy flag): it stands until the next AC power-on.
    dict(name="a restart after an automatic recovery's reset",
         arrange=[booted, auth("FAIL"), linux("PASS_recover_req"),
                  cmd("boot", "uboot", "PASS_recover")],
         exit=6, auth="FAIL", linux="PASS_recover_req", flags=[0, 0, 0, 0], cpld_read=False),
    dict(name="a restart after a user recovery's reset",
         arrange=[booted, auth("PASS"), linux("PASS_usrrecover_req"),
                  cmd("boot", "uboot", "PASS_recover")],
         exit=9, auth="PASS", linux="PASS_usrrecover_req", flags=[0, 0, 0, 0], cpld_read=False),
    # A recovery that ended before it took the flag requested nothing: the
    # flag set is an update's, and stays.
    dict(name="a restart after a user recovery refused for an update",
         arrange=[booted, auth("PASS"), linux("PASS_update_req"), requested_bits(1), update_busy,
                  record("user asked")],
         exit=9, auth="PASS", linux="PASS_update_req", flags=[0, 0, 0, 1], requested=1,
         cpld_read=False, record="", keep_bits=True,
         logged=["ended before it made its request, nothing to undo"]),
    # The power-cycle run: no recovery, no state change, no budget.
    dict(name="power cycle, the CPLD passes", request="2", arrange=[linux("FAIL_auth")], exit=9,
         auth="PASS", linux="FAIL_auth", flags=[0, 0, 0, 0], logged=["Entered handler"]),
    dict(name="power cycle, tampered CPLD", request="2", arrange=[TAMPER], exit=6, auth="FAIL",
         linux=None),
    dict(name="power cycle, no key", request="2", arrange=[remove_key], exit=12, auth="FAIL",
         linux=None, flags=[2, 0, 0, 0]),
    # A flag left by a run that ended early keeps nothing out.
    dict(name="power cycle, a stale in-progress flag", request="2",
         arrange=[lambda b: shm.write(b.root, 33, 2, b"\x01")], exit=9, auth="PASS", linux=None,
         flags=[0, 0, 0, 0]),
    dict(name="request 3", request="3", exit=1, auth=None, linux=None, cpld_read=False,
         logged=["Invalid request argument"]),
    dict(name="request 1x", request="1x", exit=1, auth=None, linux=None, cpld_read=False,
         logged=["Invalid request argument"]),
]


@pytest.mark.parametrize("case", SCENARIOS, ids=[c["name"] for c in SCENARIOS])
def test_scenario(board, bus, fakes, syslog, case):
    for step in case.get("arrange", []):
        step(board)
    if case.get("host_start") == "off":
        fakes.hoststate.set_host(False)
    elif case.get("host_start") == "stuck":
        state.set_stuck(board.root, True)
    before = cpld_image.state(board.root)["accesses"]

    code, requested, output = run_gatesig(board, case.get("request", "1"))

    assert code == case["exit"], output + "\n" + "\n".join(e[2] for e in syslog.entries())
    assert state_file(board, "AuthStatus") == stored(case["auth"])
    assert state_file(board, "LinuxCPLDStatus") == stored(case["linux"])
    if "flags" in case:
        assert list(shm.read(board.root, 33, 1, 4)) == case["flags"]
    assert requested == case.get("requested", 0)
    assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == \
        (case["requested"] if case.get("keep_bits") else 0)
    if "record" in case:
        assert (board.root / RECORD).read_text() == case["record"]
    if case.get("marked"):
        assert (board.root / MARKER).read_text() == "done\n"
    copy = boot.raw_copy(board.root)
    if case.get("copied"):
        assert copy == boot.recovery_path(board.root).read_bytes()
    else:
        assert not any(copy)
    offs = [c for c in chassis_calls(board) if c["control"] == 0]
    assert len(offs) == case.get("offs", 0)
    assert len(fakes.systemd.calls("StartUnit")) == case.get("resets", 0)
    for call in fakes.systemd.calls("StartUnit"):
        assert list(call["args"]) == ["force-reboot.service", "replace"]
    if "host" in case:
        assert fakes.hoststate.host() == case["host"]
    assert events(board) == case.get("events", [])
    read = cpld_image.state(board.root)["accesses"] > before
    assert read == case.get("cpld_read", True)
    # The sink takes the run's lines after the run has ended.
    for text in case.get("logged", []):
        syslog.wait(text)
    if code in (0, 1, 6, 9, 12, 34) and case.get("request", "1") in ("1", "2"):
        syslog.wait(f"Cpld Auth Exiting: ret = {code}")


def test_the_end_of_the_boot_run_is_recorded_for_this_boot(board, bus, fakes, syslog):
    """The boot run records its end in /run, which a controller boot empties;
    a second request 1 in the same boot (the service restarted) reads no
    CPLD and answers with what was stored."""
    assert run_gatesig(board, "1")[0] == 9
    assert (board.root / MARKER).read_text() == "done\n"
    TAMPER(board)
    before = cpld_image.state(board.root)["accesses"]
    assert run_gatesig(board, "1")[0] == 9
    assert cpld_image.state(board.root)["accesses"] == before
    assert state_file(board, "AuthStatus") == stored("PASS")


def test_a_boot_run_that_asks_for_a_retry_has_not_ended(board, bus, fakes, syslog):
    remove_key(board)
    assert run_gatesig(board, "1")[0] == 34
    assert not (board.root / MARKER).exists()


def test_power_cycle_while_a_run_holds_the_lock(board, bus, fakes, syslog):
    write_state(board, "AuthStatus", "FAIL")
    lock = board.root / "run/cpld-auth.lock"
    with open(lock, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        code, _, _ = run_gatesig(board, "2")
    assert code == 36
    assert state_file(board, "AuthStatus") == stored("FAIL")
    assert list(shm.read(board.root, 33, 1, 4)) == [0, 0, 0, 0]


@pytest.mark.parametrize("args", [(), ("1", "2")], ids=["none", "two"])
def test_wrong_argument_count_touches_nothing(board, bus, fakes, syslog, args):
    code, _, output = run_gatesig(board, *args)
    assert code == 1
    assert output == ""
    assert state_file(board, "AuthStatus") is None
    assert syslog.entries() == []


def test_the_retry_budget_ends(board, bus, fakes, syslog):
    """Internal errors are retried four times in all, then reported with the
    failing routine's code."""
    remove_key(board)
    codes = [run_gatesig(board, "1")[0] for _ in range(5)]
    assert codes == [34, 34, 34, 34, 12]
    assert shm.read(board.root, 33, 3, 1) == b"\x04"


@pytest.fixture
def board_up():
    """A whole board as `bmcsim up` starts it: its supervisor and daemons,
    and a service manager that resets the board for "force-reboot.service"."""
    with harness.board_up(time_scale=0.005, force_reboot=True) as board:
        yield board


AUTH = ("xyz.openbmc_project.CPLD_AUR.auth", "/xyz/openbmc_project/CPLD_AUR/auth",
        "xyz.openbmc_project.CPLD_AUR.auth")


def auth_property(client, name):
    try:
        return str(client.get(*AUTH, name))
    except dbus.DBusException:
        return None


def wait_auth_ready(board):
    with board.client() as client:
        harness.wait_until(lambda: auth_property(client, "authReady") == "true",
                           message="the service's start-up run")
        return auth_property(client, "authStatus")


def test_a_tampered_primary_is_recovered_through_a_controller_reset(board_up):
    board = board_up
    wait_auth_ready(board)
    bmcsim(board, "cpld-image", "primary", "tamper")
    assert "NOT verified" in bmcsim(board, "cpld-image", "primary", "show")

    # The boot's run: the CPLD fails, the recovery is requested and the
    # service manager resets the controller, which ends the run. Its wait
    # for the reset (600 s) must outlast the reset on a loaded machine: at
    # the board's scale it would be 3 s, so this run waits 60 s. It stands
    # for this boot's run, which the service has already made.
    (board.root / MARKER).unlink()
    proc = subprocess.Popen([str(board.program("gatesig")), "1"],
                            env={**board.env(), "BMC_TIME_SCALE": "0.1"},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seen = set()

    def reset_done():
        text = state_file(board, "LinuxCPLDStatus")
        if text:
            seen.add(text)
        return proc.poll() is not None and boot.uboot(board.root) == "PASS_recover"
    harness.wait_until(reset_done, timeout=120, message="the controller reset")
    assert proc.returncode == -9  # ended by the reset, not by itself
    assert stored("FAIL_auth") in seen and stored("PASS_recover_req") in seen
    assert state_file(board, "LinuxCPLDStatus") == stored("PASS_recover_req")

    # The boot loader programmed the primary from the eMMC copy and cleared
    # the request; the daemons run again after a controller-only reset.
    assert "signature: verified" in bmcsim(board, "cpld-image", "primary", "show")
    assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == 0
    assert boot.reset(board.root) == "8"
    harness.wait_until(lambda: all(r.running for r in board.status() if r.kind == "daemon"),
                       message="the daemons started again")

    # After a controller-only reset the boot's run reads no CPLD: it keeps
    # the saved failure, and the recovery stays requested.
    assert wait_auth_ready(board) == "xyz.openbmc_project.CPLD_AUR.auth.AuthState.Failed"
    assert state_file(board, "LinuxCPLDStatus") == stored("PASS_recover_req")

    # The service crashes before the next AC power-on: a restart is no boot,
    # and this request got its reset, so it stands.
    harness.crash_supervised(board, "gatesig_bridge", AUTH[0])
    assert wait_auth_ready(board) == "xyz.openbmc_project.CPLD_AUR.auth.AuthState.Failed"
    assert state_file(board, "LinuxCPLDStatus") == stored("PASS_recover_req")
    assert events(board) == []

    # The next power-on, as on the controller: that boot's run, the one the
    # CPLD authentication service starts, completes the recovery.
    bmcsim(board, "reboot", "--reset", "ac")
    harness.wait_until(lambda: all(r.running for r in board.status() if r.kind == "daemon"),
                       message="the daemons started again")
    assert wait_auth_ready(board) == "xyz.openbmc_project.CPLD_AUR.auth.AuthState.Passed"
    assert state_file(board, "LinuxCPLDStatus") == stored("PASS_recover")
    assert state_file(board, "AuthStatus") == stored("PASS")
    assert events(board) == ["SWC9017"]
    # A later run passes and requests nothing.
    code, requested, _ = run_gatesig(board, "1")
    assert (code, requested) == (9, 0)


def test_the_boot_commands_lay_out_what_gatesig_reads(board):
    assert bmcsim(board, "boot").splitlines() == ["reset: 32", "fuse: no", "uboot: PASS_auth"]
    bmcsim(board, "boot", "reset", "corst")
    bmcsim(board, "boot", "fuse", "yes")
    bmcsim(board, "boot", "uboot", "FAIL_update")
    assert (board.root / boot.BOOTSTATUS).read_bytes() == b"8\n"
    assert (board.root / boot.FUSE).read_bytes() == b"yes\0"
    assert (board.root / boot.UBOOT_STATUS).read_bytes() == b"FAIL_update\0"
    bmcsim(board, "boot", "fuse", "none")
    assert not (board.root / boot.FUSE).exists()

    device = board.root / boot.EMMC
    assert device.stat().st_size == 64 << 20
    assert device.stat().st_blocks == 0  # sparse
    assert bmcsim(board, "emmc").strip() == "copy at 0x2F80000: empty"

    image = bmcsim(board, "recovery-image").strip()
    assert image.endswith("524288 bytes, verified by the board key: primary image 0x612BB043 "
                          "(51694 bytes, the same as the CPLD's)")
    bmcsim(board, "recovery-image", "size", "1024")
    assert boot.recovery_path(board.root).stat().st_size == 1024
    bmcsim(board, "recovery-image", "make")
    bmcsim(board, "recovery-image", "tamper")
    assert "NOT verified" in bmcsim(board, "recovery-image")
    bmcsim(board, "recovery-image", "remove")
    assert bmcsim(board, "recovery-image").strip().endswith(": none")

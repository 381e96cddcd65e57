"""gateflash_bridge, the CPLD update service, on the board: its start-up
gate on the CPLD authentication (authReady, AuthFinished from the
authentication service only), the update request cpldUpdateTrigger with
each of its results, the update check after a controller restart
(cpldUpdateTest), and a whole update through the controller reset and the
virtual AC cycle on a board as `bmcsim up` runs it.

The job tool is a test one at the board's /usr/bin/gate_flasher: it
records its arguments. The authentication service is the real
gatesig_bridge with a test back end that passes at once. Without a reset
(the service manager fake of these boards only records
"force-reboot.service"), a request gives up after its wait."""

import json
import subprocess
import threading

import dbus
import dbus.lowlevel
import pytest

import harness
from harness import bmcsim
from boardsim.hw import boot, cpld, cpld_payload, shm

SERVICE = "xyz.openbmc_project.CPLD_AUR.update"
PATH = "/xyz/openbmc_project/CPLD_AUR/update"
IFACE = "xyz.openbmc_project.CPLD_AUR.update"
AUTH = "xyz.openbmc_project.CPLD_AUR.auth"
AUTH_PATH = "/xyz/openbmc_project/CPLD_AUR/auth"
RUNNING = "xyz.openbmc_project.State.Host.HostState.Running"
OFF = "xyz.openbmc_project.State.Host.HostState.Off"
STAGED = "/media/hostfw/cpldupdate/V1"
VIRTUAL_AC = 85
JOB = "JID_1234567890"

JOB_TOOL = """#!/bin/sh
# Test job tool: records its arguments (in /tmp, which the controller reset
# keeps), ends as the real one does.
echo "$*" >> "$BMC_SYSROOT/tmp/job-tool.calls"
exit 1
"""

BACK_END = """#!/bin/sh
# Test authentication back end: every CPLD passes.
exit 9
"""


@pytest.fixture
def time_scale():
    # 5 s pauses take 50 ms, the 120 s wait for the virtual AC cycle 1.2 s,
    # the 300 s wait for the controller reset 3 s.
    return 0.01


@pytest.fixture
def fake_names():
    # The host's state (powered off and on again) and the service manager
    # (the reset request).
    return ["hoststate", "systemd"]


def install(board, name, text):
    # The board's programs are hard links to the staged tree: the stand-in
    # takes a file of its own, the staged program stays as it is.
    path = board.program(name)
    path.unlink(missing_ok=True)
    path.write_text(text)
    path.chmod(0o755)


@pytest.fixture
def job_tool(board):
    install(board, "gate_flasher", JOB_TOOL)

    def calls():
        try:
            return (board.root / "tmp/job-tool.calls").read_text().splitlines()
        except FileNotFoundError:
            return []
    return calls


def report(status, progress, job=JOB):
    return f"updatestatus {job} {progress} {status}"


def state(board, name="LinuxCPLDStatus"):
    return boot.auth_state(board.root, name)


def stored(text):
    return None if text is None else text.encode() + b"\0"


def job_id(board):
    try:
        return (board.root / "var/lib/cpld-update/JobID").read_bytes()
    except FileNotFoundError:
        return None


def busy_flag(board):
    return shm.read(board.root, 33, 4, 1)[0]


def host_requests(board):
    """The chassis controls asked of the management engine: 0 off, 1 on."""
    try:
        lines = (board.root / "run/bmcsim/mgmtengine/calls.jsonl").read_text().splitlines()
    except FileNotFoundError:
        return []
    return [json.loads(line)["control"] for line in lines]


def auth_service(daemon, client):
    """The authentication service (with the test back end installed), once
    its start-up run has ended."""
    d = daemon("gatesig_bridge")
    d.wait_name(AUTH)
    harness.wait_until(lambda: str(client.get(AUTH, AUTH_PATH, AUTH, "authReady")) == "true",
                       message="the authentication's start-up run")
    return d


def update_service(daemon):
    d = daemon("gateflash_bridge")
    d.wait_name(SERVICE)
    return d


def trigger(client, job=JOB, version="V1", path=STAGED, timeout=120):
    return int(client.call(SERVICE, PATH, IFACE, "cpldUpdateTrigger", "sss",
                           (job, version, path), timeout=timeout))


@pytest.fixture
def ready(board, fakes, daemon, dbus_client, job_tool, syslog):
    """The authentication service up and done, the update service started
    after it (its check ran at construction), a primary image staged."""
    install(board, "gatesig", BACK_END)
    auth_service(daemon, dbus_client)
    update_service(daemon)
    syslog.wait("Done Initial CPLD Update Check")
    bmcsim(board, "cpld-payload", "pri", f"{STAGED}/payload/pri_x7r.jbcplus")
    return dbus_client


# The start-up gate ------------------------------------------------------------------


def test_a_check_at_start_when_the_authentication_has_finished(board, fakes, daemon, dbus_client,
                                                              job_tool, syslog):
    install(board, "gatesig", BACK_END)
    auth = auth_service(daemon, dbus_client)
    update_service(daemon)
    syslog.wait("[cpldUpdate]: Auth status: true")
    syslog.wait("[cpldUpdate]: Auth done, calling cpld-update initial check")
    syslog.wait("Done Initial CPLD Update Check")
    # The sample board's fuse entry "no" and BMC_DEBUG_LED0 0: enabled.
    syslog.wait("[check_X7R_platform]: CPLD Update Enabled - DRAV")
    syslog.wait("[startCpldUpdate]: Ret: 0")

    # A later AuthFinished (the authentication service started again) runs
    # the check again.
    auth.stop()
    auth_service(daemon, dbus_client)
    syslog.wait("[operator()]: Cpld AuthFinished signal callback")
    syslog.wait("Done Initial CPLD Update Check", count=2)


def test_no_check_and_no_update_until_the_authentication_has_finished(board, fakes, daemon,
                                                                     dbus_client, job_tool,
                                                                     syslog, nobody):
    install(board, "gatesig", BACK_END)
    update_service(daemon)
    syslog.wait("Error making DBus call: ")
    entries = syslog.wait("[cpldUpdate]: Auth status:")
    assert any(t.rstrip().endswith("[cpldUpdate]: Auth status:") for _, _, t in entries)
    bmcsim(board, "cpld-payload", "pri", f"{STAGED}/payload/pri_x7r.jbcplus")
    assert trigger(dbus_client) == 1
    assert job_tool() == [report(3, 100)]
    assert job_id(board) is None
    assert busy_flag(board) == 0

    # Anyone may emit an AuthFinished of that path, broadcast or addressed
    # to the service (the bus delivers an addressed signal whatever the
    # match says; root may send it): only the authentication service's
    # counts.
    conn = dbus.bus.BusConnection(board.address)
    conn.send_message(dbus.lowlevel.SignalMessage(AUTH_PATH, AUTH, "AuthFinished"))
    addressed = dbus.lowlevel.SignalMessage(AUTH_PATH, AUTH, "AuthFinished")
    addressed.set_destination(SERVICE)
    conn.send_message(addressed)
    conn.call_blocking(SERVICE, "/", "org.freedesktop.DBus.Peer", "Ping", "", [])
    conn.close()
    assert trigger(dbus_client, job="JID_2") == 1
    assert job_tool()[-1] == report(3, 100, "JID_2")
    assert not any("AuthFinished signal callback" in t for _, _, t in syslog.entries())

    auth_service(daemon, dbus_client)
    syslog.wait("[operator()]: Cpld AuthFinished signal callback")
    syslog.wait("Done Initial CPLD Update Check")

    # Both methods program the CPLDs or cycle the power: root's only.
    for member, signature, args in (("cpldUpdateTrigger", "sss", ("JID_3", "V1", STAGED)),
                                    ("cpldUpdateTest", "", ())):
        result = nobody.call(SERVICE, PATH, IFACE, member, signature, args)
        assert result.error == "org.freedesktop.DBus.Error.AccessDenied", member
    assert not any("JID_3" in c for c in job_tool())


# The update request -----------------------------------------------------------------


def fail_bits_after_the_reset_request(board, fakes):
    """Makes CPLD_UPD_REQ fail once the reset was asked for: the bits then
    cannot be cleared."""
    def later():
        fakes.systemd.wait_call("StartUnit", timeout=60)
        bmcsim(board, "cpld", str(boot.UPD_REQ_GROUP), "--fail")
    threading.Thread(target=later, daemon=True).start()


def make_link(board):
    target = board.root / "srv/V9"
    (target / "payload").mkdir(parents=True)
    (board.root / "media/hostfw/cpldupdate/V9").symlink_to(target)


# name, arrange (board, fakes), job id, path, result, reports, the job id file
# after, LinuxCPLDStatus after, host requests, request bits asked for (seen
# while the request ran), the reset asked for, the bits cleared after
REQUESTS = [
    dict(name="the reset never comes", result=42, reports=[report(0, 10), report(3, 100)],
         job_file=b"\0", linux="FAIL_update", host=[0, 1], bits=0x01, reset=True),
    dict(name="the reset is not taken",
         arrange=lambda b, f: f.systemd.fail("StartUnit"), result=41,
         reports=[report(0, 10), report(3, 100)], job_file=b"\0", linux="FAIL_update",
         host=[0, 1], bits=0x01),
    dict(name="the request bits not cleared", arrange=fail_bits_after_the_reset_request,
         result=43, reports=[report(0, 10), report(3, 100)], job_file=b"\0",
         linux="FAIL_update", host=[0, 1], bits=0x01, reset=True),
    dict(name="the request bits not written",
         arrange=lambda b, f: bmcsim(b, "cpld", str(boot.UPD_REQ_GROUP), "--fail"), result=26,
         reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update", host=[0, 1], bits=0),
    dict(name="the request bits read back otherwise",
         arrange=lambda b, f: bmcsim(b, "cpld", str(boot.UPD_REQ_GROUP), "--fail-only", "reads"),
         result=26, reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update", host=[0, 1],
         bits=None, cleared=True, logged="CPLD_UPD_REQ reads 0xff, not 0x01"),
    dict(name="another update in progress",
         arrange=lambda b, f: (shm.write(b.root, 33, 4, b"\x01"),
                               (b.root / "var/lib/cpld-update/JobID").write_bytes(b"OTHER\0")),
         result=31, reports=[report(3, 100)], job_file=b"OTHER\0", linux="PASS_auth", host=[],
         bits=0, busy=1),
    dict(name="the busy flag unreadable",
         arrange=lambda b, f: bmcsim(b, "shm", "33", "4", "--fail", "read"), result=32,
         reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update", host=[], bits=0,
         busy=None),
    dict(name="no payload file",
         arrange=lambda b, f: (b.root / STAGED.lstrip("/") / "payload/pri_x7r.jbcplus").unlink(),
         result=36, reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update", host=[],
         bits=0),
    dict(name="a primary image older than the board takes",
         arrange=lambda b, f: bmcsim(b, "cpld-payload", "pri",
                                     f"{STAGED}/payload/pri_x7r.jbcplus", "--version", "0x0ff"),
         result=36, reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update", host=[],
         bits=0),
    dict(name="a path outside the payload roots", path="/tmp/V1", result=36,
         reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update", host=[], bits=0),
    dict(name="a path through ..", path="/media/hostfw/cpldupdate/../cpldupdate/V1", result=36,
         reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update", host=[], bits=0),
    dict(name="a link for the staged directory", arrange=lambda b, f: make_link(b),
         path="/media/hostfw/cpldupdate/V9", result=36, reports=[report(3, 100)],
         job_file=b"\0", linux="FAIL_update", host=[], bits=0),
    dict(name="the job id not recorded",
         arrange=lambda b, f: subprocess.run(["rm", "-rf", str(b.root / "var/lib/cpld-update")],
                                             check=True),
         result=44, reports=[report(3, 100)], job_file=None, linux="FAIL_update", host=[],
         bits=0),
    # The check after the restart could not finish the job: refused before
    # the host or the request bits are touched, reported failed.
    dict(name="no fuse entry: the platform cannot be told",
         arrange=lambda b, f: bmcsim(b, "boot", "fuse", "none"), result=33,
         reports=[report(3, 100)], job_file=None, linux="PASS_auth", host=[], bits=0,
         logged="[check_update_completable]: The platform cannot be told"),
    dict(name="LED 1, fuse no: not enabled",
         arrange=lambda b, f: bmcsim(b, "gpio", "8", "1"), result=45,
         reports=[report(3, 100)], job_file=None, linux="PASS_auth", host=[], bits=0,
         logged="CPLD update is not enabled on this platform"),
    dict(name="no boot status", arrange=lambda b, f: bmcsim(b, "boot", "reset", "none"),
         result=33, reports=[report(3, 100)], job_file=None, linux="PASS_auth", host=[], bits=0,
         logged="No reset cause: the update could not be completed"),
    dict(name="a job id of 32 characters", job="J" * 32, result=1, reports=[], job_file=None,
         linux="PASS_auth", host=[], bits=0),
    dict(name="an empty job id", job="", result=1, reports=[], job_file=None, linux="PASS_auth",
         host=[], bits=0),
    dict(name="a job id with a line end", job="JID\nOTHER", result=1, reports=[],
         job_file=None, linux="PASS_auth", host=[], bits=0),
]


@pytest.mark.parametrize("case", REQUESTS, ids=[c["name"] for c in REQUESTS])
def test_update_request(board, fakes, ready, job_tool, syslog, case):
    boot.set_auth_state(board.root, "LinuxCPLDStatus", "PASS_auth")
    if "arrange" in case:
        case["arrange"](board, fakes)
    bits = []
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            try:
                bits.append(cpld.read_number(board.root, boot.UPD_REQ_GROUP))
            except Exception:
                pass
            watching.wait(0.01)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        result = trigger(ready, job=case.get("job", JOB), path=case.get("path", STAGED))
    finally:
        watching.set()
        watcher.join()
    assert result == case["result"]
    job = case.get("job", JOB)
    assert job_tool() == [r.replace(JOB, job) for r in case["reports"]]
    assert job_id(board) == case["job_file"]
    assert state(board) == stored(case["linux"])
    assert host_requests(board) == case["host"]
    if case["bits"] is not None:  # None: set and withdrawn too fast to be seen
        assert max(bits, default=0) == case["bits"]
    if "logged" in case:
        syslog.wait(case["logged"])
    if case.get("busy", 0) is not None:
        assert busy_flag(board) == case.get("busy", 0)
    if case.get("cleared"):
        assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == 0
    resets = fakes.systemd.calls("StartUnit")
    assert [list(c["args"]) for c in resets] == \
        ([["force-reboot.service", "replace"]] if case.get("reset") or case["result"] == 41
         else [])
    if case["result"] in (41, 42, 43):
        # The primary image reached the raw flash area before anything else.
        assert "verified by the board key" in bmcsim(board, "emmc")
        syslog.wait(f"[set_cpld_update_request]: <<<<<< Exit: {case['result']}")
    if case["result"] not in (1, 33, 45):  # those end before the request's handler
        syslog.wait(f"[cpld_update_handler]: EXIT<<<<. Ret: {case['result']}")


# The update check after a restart -----------------------------------------------------


def without_debug_led(board):
    path = board.root / "usr/share/libpinmap/configurations/pin-mapping.json"
    entries = [e for e in json.loads(path.read_text()) if e.get("pin-name") != "BMC_DEBUG_LED0"]
    path.write_text(json.dumps(entries))


def cmd(*args):
    return lambda board: bmcsim(board, *args)


def linux(text):
    return lambda board: boot.set_auth_state(board.root, "LinuxCPLDStatus", text)


def pending_job(board):
    (board.root / "var/lib/cpld-update/JobID").write_bytes(JOB.encode() + b"\0")


def request_bits(value):
    return lambda board: cpld.write_number(board.root, boot.UPD_REQ_GROUP, value)


FUSE_NO = cmd("boot", "fuse", "no")
CORST = cmd("boot", "reset", "corst")

# name, arrange (the reset cause, the boot loader's entries, BMC_DEBUG_LED0,
# LinuxCPLDStatus, CPLD_UPD_REQ, the job id file; the host running unless
# host_off), the check's exit value (None: it stopped before), and what it
# leaves: LinuxCPLDStatus, reports, the virtual AC pin, host requests, the
# busy flag, the job id file.
CHECKS = [
    dict(name="no fuse entry", arrange=[cmd("boot", "fuse", "none")], outcome=33, exit=None),
    # A job the check cannot finish ends failed, the host on again.
    dict(name="no fuse entry, a job pending",
         arrange=[cmd("boot", "fuse", "none"), linux("PASS_update_req"), pending_job],
         host_off=True, outcome=33, exit=None, reports=[report(3, 100)], host=[1],
         job_file=b"\0", linux="FAIL_update"),
    dict(name="LED 1, fuse no, a job pending",
         arrange=[FUSE_NO, cmd("gpio", "8", "1"), linux("PASS_update_vacpending"), pending_job],
         outcome=0, exit=None, reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update"),
    # The new image failed its authentication at the AC boot and the
    # recovery restored the old one: the job is no longer under way.
    dict(name="CORST after a recovery, a job pending",
         arrange=[FUSE_NO, CORST, cmd("boot", "uboot", "PASS_recover"), linux("PASS_recover_req"),
                  pending_job],
         host_off=True, exit=1, reports=[report(3, 100)], host=[1], job_file=b"\0",
         linux="PASS_recover_req"),
    dict(name="AC, the update's state gone, a job pending",
         arrange=[FUSE_NO, linux("FAIL_exceed_retry_recover"), pending_job],
         exit=2, reports=[report(3, 100)], job_file=b"\0", linux="FAIL_exceed_retry_recover"),
    dict(name="another reset, a job pending",
         arrange=[FUSE_NO, cmd("boot", "reset", "other"), linux("PASS_update_req"), pending_job],
         exit=0, reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update"),
    # The request the boot loader never took goes with the job: a later
    # controller reset programs nothing.
    dict(name="another reset, a job pending, its request raised",
         arrange=[FUSE_NO, cmd("boot", "reset", "other"), linux("PASS_update_req"), pending_job,
                  request_bits(1)],
         exit=0, reports=[report(3, 100)], job_file=b"\0", linux="FAIL_update", bits=0),
    dict(name="fuse entry not yes, LED 1: not enabled",
         arrange=[FUSE_NO, cmd("gpio", "8", "1")], outcome=0, exit=None),
    dict(name="fuse yes, LED 1: enabled", arrange=[cmd("boot", "fuse", "yes"), cmd("gpio", "8", "1"),
                                                   cmd("boot", "reset", "other")],
         outcome=0, exit=0),
    dict(name="LED unreadable", arrange=[FUSE_NO, without_debug_led], outcome=33, exit=None),
    dict(name="AC after an update", arrange=[FUSE_NO, linux("PASS_update"), pending_job],
         host_off=True, exit=2, reports=[report(1, 100)], host=[1], job_file=b"\0",
         linux="PASS_update"),
    dict(name="AC after an update, no job id file", arrange=[FUSE_NO, linux("PASS_update")],
         exit=2, linux="PASS_update", job_file=None),
    dict(name="another reset", arrange=[FUSE_NO, cmd("boot", "reset", "other")], exit=0),
    dict(name="no boot status", arrange=[FUSE_NO, cmd("boot", "reset", "none")], exit=-1),
    dict(name="a boot status that is no decimal number",
         arrange=[FUSE_NO, lambda b: (b.root / boot.BOOTSTATUS).write_text("0x20\n")], exit=-1),
    dict(name="CORST after the boot loader failed an update",
         arrange=[FUSE_NO, CORST, cmd("boot", "uboot", "FAIL_update"), linux("PASS_update_req"),
                  pending_job],
         host_off=True, exit=1, linux="FAIL_update", reports=[report(3, 100)], host=[1],
         job_file=b"\0"),
    dict(name="CORST after the boot loader failed, no request pending",
         arrange=[FUSE_NO, CORST, cmd("boot", "uboot", "FAIL_update"), linux("PASS_auth")],
         exit=1, linux="PASS_auth"),
    dict(name="CORST after the primary was programmed: the AC cycle asked for",
         arrange=[FUSE_NO, CORST, cmd("boot", "uboot", "PASS_update_vacpending"),
                  linux("PASS_update_req"), request_bits(0x01), pending_job],
         exit=1, virtual_ac=1, host=[], linux="FAIL_update", reports=[report(3, 100)],
         job_file=b"\0", seen="PASS_update_vacpending"),
    dict(name="CORST, a secondary requested on a board of one CPLD",
         arrange=[FUSE_NO, CORST, cmd("boot", "uboot", "PASS_update_vacpending"),
                  linux("PASS_update_req"), request_bits(0x02), pending_job],
         exit=1, linux="FAIL_update", reports=[report(3, 100)], job_file=b"\0", bits=0),
    dict(name="an update or recovery in progress",
         arrange=[FUSE_NO, CORST, cmd("boot", "uboot", "FAIL_update"), linux("PASS_update_req"),
                  pending_job, lambda b: shm.write(b.root, 33, 4, b"\x01")],
         exit=None, busy=1, linux="PASS_update_req", job_file=JOB.encode() + b"\0"),
]


@pytest.mark.parametrize("case", CHECKS, ids=[c["name"] for c in CHECKS])
def test_update_check(board, fakes, daemon, dbus_client, job_tool, syslog, case):
    boot.set_auth_state(board.root, "LinuxCPLDStatus", "PASS_auth")
    for step in case["arrange"]:
        step(board)
    if case.get("host_off"):
        fakes.hoststate.set_host(False)
    update_service(daemon)
    seen = set()
    done = threading.Event()

    def watch():
        while not done.is_set():
            text = state(board)
            if text:
                seen.add(text)
            done.wait(0.01)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        dbus_client.call(SERVICE, PATH, IFACE, "cpldUpdateTest", timeout=120)
    finally:
        done.set()
        watcher.join()
    syslog.wait(f"[startCpldUpdate]: Ret: {case.get('outcome', 0)}")
    exits = [t for _, _, t in syslog.entries() if "[check_do_vAC_or_send_complete]: <<<<<< Exit" in t]
    if case["exit"] is None:
        assert not any(t.endswith(f"Exit: {v}") for t in exits for v in range(-1, 8))
    else:
        assert any(t.endswith(f"<<<<<< Exit: {case['exit']}") for t in exits), exits
    assert state(board) == stored(case.get("linux", "PASS_auth"))
    assert job_tool() == case.get("reports", [])
    assert cpld.read_number(board.root, VIRTUAL_AC) == case.get("virtual_ac", 0)
    assert host_requests(board) == case.get("host", [])
    assert busy_flag(board) == case.get("busy", 0)
    if "job_file" in case:
        assert job_id(board) == case["job_file"]
    if "bits" in case:
        assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == case["bits"]
    if "seen" in case:
        assert stored(case["seen"]) in seen


# A whole update -------------------------------------------------------------------------


@pytest.fixture
def board_up():
    """A whole board as `bmcsim up` starts it, whose service manager resets
    it for "force-reboot.service" and whose CPLD cycles its power for the
    virtual AC request. At this scale the 300 s wait for the reset is 30 s
    and the 120 s wait for the AC cycle 12 s: both outlast a reset on a
    loaded machine."""
    with harness.board_up(time_scale=0.1, force_reboot=True) as board:
        yield board


def test_a_whole_update_through_the_reset_and_the_ac_cycle(board_up):
    board = board_up
    install(board, "gate_flasher", JOB_TOOL)
    # The sample board as laid out: its boot loader's fuse entry is "no"
    # (not set here), which the check after the reset needs.
    bmcsim(board, "cpld-payload", "pri", f"{STAGED}/payload/pri_x7r.jbcplus", "--version",
           "0x124")
    with board.client() as client:
        harness.wait_until(lambda: client.has_owner(SERVICE), message="the update service")
    harness.wait_until(lambda: any("Done Initial CPLD Update Check" in t
                                   for _, _, t in harness.Syslog(board).entries()),
                       timeout=120, message="the update service's first check")

    # The request ends with the controller reset: the call gets no answer.
    call = subprocess.Popen(["busctl", f"--address={board.address}", "--timeout=600", "call",
                             SERVICE, PATH, IFACE, "cpldUpdateTrigger", "sss", JOB, "V1",
                             STAGED], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        states = set()

        def follow():
            text = state(board)
            if text:
                states.add(text)
            return (board.root / "tmp/job-tool.calls").exists() and \
                report(1, 100) in (board.root / "tmp/job-tool.calls").read_text()
        harness.wait_until(follow, timeout=600, message="the update's completion")
    finally:
        call.kill()
        call.wait()
    calls = (board.root / "tmp/job-tool.calls").read_text().splitlines()
    assert calls == [report(0, 10), report(1, 100)]
    assert stored("PASS_update_req") in states and stored("PASS_update_vacpending") in states
    assert state(board) == stored("PASS_update")
    harness.wait_until(lambda: job_id(board) == b"\0", message="the job id cleared")
    # The boot loader programmed the primary CPLD from the payload and took
    # its version; the last boot was the AC cycle's.
    assert boot.uboot(board.root) == "PASS_auth"
    assert boot.reset(board.root) == "32"
    assert cpld_payload.board_version(board.root) == 0x124
    assert cpld.read_number(board.root, boot.UPD_REQ_GROUP) == 0
    assert cpld.read_number(board.root, VIRTUAL_AC) == 0
    assert "signature: verified" in bmcsim(board, "cpld-image", "primary", "show")
    with board.client() as client:
        harness.wait_until(lambda: str(client.get("xyz.openbmc_project.State.Host",
                                                  "/xyz/openbmc_project/state/host0",
                                                  "xyz.openbmc_project.State.Host",
                                                  "CurrentHostState")) == RUNNING,
                           message="the host on again")

"""A CPLD update from upload to completion on a whole board, as `bmcsim up`
runs it: `bmcsim upload` of a signed payload runs gate_flasher, which hands
the job to gateflash_bridge; the service powers the host off, raises the
request bits and resets the controller; the boot loader programs the
primary CPLD; after the reset the service asks for the virtual AC cycle,
and after that one reports the job complete through gate_flasher. And the
jobs that go no further: a payload that does not verify or is too old, an
authentication that has not finished, an update for later."""

import contextlib
import os
import shutil
import subprocess
import tempfile

import dbus
import pytest

import harness
from harness import bmcsim, bmcsim_run
from boardsim import paths
from boardsim.board import Board, daemon_names
from boardsim.fakes import hoststate
from boardsim.fakes import psuupdater as pu
from boardsim.hw import boot, cpld, shm

pytestmark = pytest.mark.skipif(
    not (paths.stage_dir() / "usr/bin/gateflash_bridge").exists(),
    reason="gateflash_bridge, the CPLD update service these tests drive, is not built here")

V = "a3d2fe67"
J = f"JobID_{V}"
OBJ = f"{pu.SOFTWARE}/{V}"
ACT = pu.ACTIVATION_PREFIX
PAYLOAD = "/tmp/upload/pri_x7r.jbcplus"
JOB_ID_FILE = "var/lib/cpld-update/JobID"
RECORD = "var/lib/cpldupdater/activating.xml"
REVISIONS = ("MAJOR_REV", "MINOR_REV", "MAINT_REV")
MINIMUMS = ("CPLD_MIN_MAJOR_REV", "CPLD_MIN_MINOR_REV", "CPLD_MIN_MAINT_REV")
RUNNING = hoststate.RUNNING
# The service's waits for the resets (300 s for the controller reset, 120 s
# for the virtual AC cycle) must outlast the board's resets on a loaded
# machine: 30 s and 12 s here.
TIME_SCALE = 0.1


@contextlib.contextmanager
def whole_board(daemons=None):
    """A board as `bmcsim up` starts it, whose service manager resets it
    for "force-reboot.service" (harness.board_up, with a choice of daemons)."""
    root = tempfile.mkdtemp(prefix="bmc-", dir="/tmp")
    os.chmod(root, 0o755)
    board = Board(root, time_scale=TIME_SCALE)
    try:
        board.up(force_reboot=True, daemons=daemons)
        yield board
    finally:
        board.down()
        left = harness.leftover_processes(board.root)
        if not os.environ.get("BMC_TEST_KEEP"):
            shutil.rmtree(root, ignore_errors=True)
    assert not left, f"processes left behind: {left}"


def events(board):
    try:
        lines = (board.root / "var/log/redfish").read_text().splitlines()
    except FileNotFoundError:
        return []
    return [line.split(" Quor.1.0.", 1)[1] for line in lines]


def version_of(text):
    """The payload version bmcsim cpld-payload prints ("version 0x124")."""
    return int(text.split("version ", 1)[1].split(",", 1)[0], 16)


def group(board, name):
    return int(bmcsim(board, "group", name).rsplit("(", 1)[1].split(")", 1)[0])


def linux_status(board):
    text = boot.auth_state(board.root, "LinuxCPLDStatus")
    return text.split(b"\0", 1)[0].decode(errors="replace") if text else None


def chassis_calls(board):
    path = board.root / "run/bmcsim/mgmtengine/calls.jsonl"
    return path.read_text().splitlines() if path.exists() else []


def software(client, name):
    iface = {"Activation": pu.ACTIVATION, "Progress": pu.PROGRESS}[name]
    try:
        return client.get(pu.CPLD_BUS_NAME, OBJ, iface, name)
    except dbus.DBusException:
        return None


def auth_done(board):
    """The update service has run its initial check after authentication."""
    harness.wait_for(lambda: (board.root / "var/log/syslog").read_text(errors="replace")
                     if (board.root / "var/log/syslog").exists() else "",
                     lambda text: "Done Initial CPLD Update Check" in text, timeout=300,
                     message="gateflash_bridge's initial update check")


def payload(board, *args):
    out = bmcsim(board, "cpld-payload", "pri", PAYLOAD, *args)
    return version_of(out)


class Watch:
    """What the board went through while an upload ran: every value seen of
    the software object, the request bits, the two CPLD status entries and
    the host's state, polled until the job ended."""

    def __init__(self, board):
        self.board = board
        self.seen = {k: [] for k in ("Activation", "Progress", "CPLD_UPD_REQ", "uboot", "linux",
                                     "host", "reset")}

    def _note(self, key, value):
        if value is not None and (not self.seen[key] or self.seen[key][-1] != value):
            self.seen[key].append(value)

    def poll(self, client):
        self._note("Activation", software(client, "Activation"))
        self._note("Progress", software(client, "Progress"))
        self._note("CPLD_UPD_REQ", cpld.read_number(self.board.root, boot.UPD_REQ_GROUP))
        self._note("uboot", boot.uboot(self.board.root))
        self._note("linux", linux_status(self.board))
        self._note("reset", boot.reset(self.board.root))
        try:
            self._note("host", str(client.get(hoststate.BUS_NAME, hoststate.PATH,
                                              hoststate.INTERFACE, "CurrentHostState")))
        except dbus.DBusException:
            pass

    def until_done(self, done, timeout=600):
        with self.board.client() as client:
            def finished():
                self.poll(client)
                return done(self)
            try:
                harness.wait_until(finished, timeout=timeout, interval=0.01,
                                   message="the job to end")
            except AssertionError as e:
                raise AssertionError(f"{e}; seen: {self.seen}") from None
        return self.seen


def upload(board, *args):
    """`bmcsim upload` started as the updater starts its tool; its process."""
    return subprocess.Popen([paths.PYTHON, str(paths.BMCSIM), "upload", str(board.root), "cpld",
                             str(board.root / PAYLOAD.lstrip("/")), "--id", V, "--version",
                             "0.24.5", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)


def ended(activation):
    return activation in (ACT + "Active", ACT + "Failed")


def test_an_update_from_upload_to_completion():
    with whole_board() as board:
        auth_done(board)
        # The boot loader's fuse entry, without which the check after a
        # reset cannot tell the platform (the sample board has none).
        bmcsim(board, "boot", "fuse", "no")
        new = payload(board)
        proc = upload(board)
        seen = Watch(board).until_done(lambda w: w.seen["Activation"] and
                                       ended(w.seen["Activation"][-1]) and
                                       w.seen["host"] and w.seen["host"][-1] == RUNNING)
        out = proc.communicate(timeout=300)[0]

        assert seen["Activation"][:2] == [ACT + "Ready", ACT + "Staged"], seen
        assert seen["Activation"][-1] == ACT + "Active", (seen, out)
        assert 10 in seen["Progress"] and seen["Progress"][-1] == 100, seen
        assert 1 in seen["CPLD_UPD_REQ"] and seen["CPLD_UPD_REQ"][-1] == 0, seen
        assert "PASS_update_vacpending" in seen["uboot"], seen
        assert seen["linux"][-1] == "PASS_update", seen
        assert "PASS_update_req" in seen["linux"], seen
        assert seen["host"][0] == RUNNING and any(h != RUNNING for h in seen["host"]), seen
        # The controller reset (CORST), then the virtual AC cycle.
        assert "8" in seen["reset"] and seen["reset"][-1] == "32", seen
        # The completion after the reset logs its event once it has set
        # the activation (it reads the version in between).
        harness.wait_until(lambda: "RED025,CPLD,0.24.5" in events(board),
                           message="the completion's event")
        assert events(board)[0] == "RED069,CPLD"
        assert "RED150,CPLD,0.24.5" not in events(board)
        # The CPLD now runs the payload's version.
        assert tuple(group(board, g) for g in REVISIONS) == \
            ((new >> 8) & 0xFF, (new >> 4) & 0xF, new & 0xF)
        job = (board.root / JOB_ID_FILE).read_bytes()
        assert job.split(b"\0", 1)[0] == b""
        assert not (board.root / RECORD).exists()
        assert shm.read(board.root, 33, 4, 1) == b"\0"
        with board.client() as client:
            assert software(client, "Progress") == 100
        done = bmcsim_run(board, "jobs")
        assert f"cpld {OBJ} Active 100%" in done.stdout


def below_minimum(board):
    minimum = tuple(group(board, g) for g in MINIMUMS)
    version = (minimum[0] << 8 | minimum[1] << 4 | minimum[2]) - 1
    return ["--version", hex(max(version, 0))]


@pytest.mark.parametrize("arrange", [
    lambda board: ["--tamper"],
    below_minimum,
], ids=["tampered", "below the minimum"])
def test_a_payload_the_service_refuses(arrange):
    with whole_board() as board:
        auth_done(board)
        # The boot loader's fuse entry, without which the check after a
        # reset cannot tell the platform (the sample board has none).
        bmcsim(board, "boot", "fuse", "no")
        before = tuple(group(board, g) for g in REVISIONS)
        payload(board, *arrange(board))
        calls = len(chassis_calls(board))
        proc = upload(board)
        seen = Watch(board).until_done(lambda w: w.seen["Activation"] and
                                       ended(w.seen["Activation"][-1]))
        out = proc.communicate(timeout=300)[0]
        assert proc.returncode == 1, out
        assert seen["Activation"][-1] == ACT + "Failed"
        assert events(board) == ["RED069,CPLD", "RED150,CPLD,0.24.5"]
        # The host was never touched, no bit was raised, the flag is clear.
        assert seen["host"] == [RUNNING] and len(chassis_calls(board)) == calls
        assert seen["CPLD_UPD_REQ"] == [0]
        assert shm.read(board.root, 33, 4, 1) == b"\0"
        assert tuple(group(board, g) for g in REVISIONS) == before
        assert not (board.root / RECORD).exists()


def test_a_job_before_authentication_has_finished():
    # Without the authentication service the update service never sees it
    # finish, and refuses the job.
    daemons = [d for d in daemon_names() if d != "gatesig_bridge"]
    with whole_board(daemons) as board:
        with board.client() as client:
            client.wait_name("xyz.openbmc_project.CPLD_AUR.update")
        # The boot loader's fuse entry, without which the check after a
        # reset cannot tell the platform (the sample board has none).
        bmcsim(board, "boot", "fuse", "no")
        shm.write(board.root, 33, 4, b"\0")
        payload(board)
        proc = upload(board)
        seen = Watch(board).until_done(lambda w: w.seen["Activation"] and
                                       ended(w.seen["Activation"][-1]))
        out = proc.communicate(timeout=300)[0]
        assert proc.returncode == 1, out
        assert seen["Activation"][-1] == ACT + "Failed"
        assert "RED150,CPLD,0.24.5" in events(board)
        assert seen["CPLD_UPD_REQ"] == [0] and seen["host"] == [RUNNING]
        assert shm.read(board.root, 33, 4, 1) == b"\0"


def test_an_update_for_later_is_refused():
    with whole_board() as board:
        auth_done(board)
        # The boot loader's fuse entry, without which the check after a
        # reset cannot tell the platform (the sample board has none).
        bmcsim(board, "boot", "fuse", "no")
        bmcsim(board, "applytime", "onreset")
        payload(board)
        proc = upload(board)
        out = proc.communicate(timeout=300)[0]
        assert proc.returncode == 1, out
        assert "CPLD update is not supported if Apply later is chosen" in out
        assert events(board) == ["RED150,CPLD,0.24.5"]
        with board.client() as client:
            assert software(client, "Activation") == ACT + "Ready"
        assert list((board.root / "media/hostfw/cpldupdate").iterdir()) == []

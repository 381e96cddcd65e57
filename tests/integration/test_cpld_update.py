"""A CPLD update from upload to completion on a whole board, as `bmcsim up`
runs it: `bmcsim upload` of a signed payload runs gate_flasher, which hands
the job to gateflash_bridge; the service powers the host off, raises the
request bits and resets the controller; the boot loader programs the
primary CPLD; after the reset the service asks for the virtual AC cycle,
and after that one reports the job complete through gate_flasher.

And every job that goes no further still ends: one table of injected
failures on one board, each row ending with the software object Active or
Failed (Ready when the job was refused before it was staged), the job id
file empty, the host running as it was before, nothing left that refuses
the next upload; the board's last upload then goes through."""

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
RED_FAIL = "RED150,CPLD,0.24.5"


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


def software(client, name, obj=OBJ, service=pu.CPLD_BUS_NAME):
    iface = {"Activation": pu.ACTIVATION, "Progress": pu.PROGRESS}[name]
    try:
        return client.get(service, obj, iface, name)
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

    def __init__(self, board, version_id=V, service=pu.CPLD_BUS_NAME):
        self.board = board
        self.obj = f"{pu.SOFTWARE}/{version_id}"
        self.service = service
        self.seen = {k: [] for k in ("Activation", "Progress", "CPLD_UPD_REQ", "uboot", "linux",
                                     "host", "reset")}

    def _note(self, key, value):
        if value is not None and (not self.seen[key] or self.seen[key][-1] != value):
            self.seen[key].append(value)

    def poll(self, client):
        self._note("Activation", software(client, "Activation", self.obj, self.service))
        self._note("Progress", software(client, "Progress", self.obj, self.service))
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


def upload(board, *args, kind="cpld", payload_file=PAYLOAD, version_id=V):
    """`bmcsim upload` started as the updater starts its tool; its process.
    For a CPLD job it follows the job to its end."""
    return subprocess.Popen([paths.PYTHON, str(paths.BMCSIM), "upload", str(board.root), kind,
                             str(board.root / payload_file.lstrip("/")), "--id", version_id,
                             "--version", "0.24.5", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def ended(activation):
    return activation in (ACT + "Active", ACT + "Failed")


@pytest.fixture(scope="module")
def shared_board():
    """One board for the table's rows and the last upload: each row leaves
    it as the next needs it, or the row fails."""
    with whole_board() as board:
        auth_done(board)
        yield board


def cpld_rows_left(board):
    """What a CPLD job may leave behind: nothing that refuses the next."""
    job = (board.root / JOB_ID_FILE).read_bytes() if (board.root / JOB_ID_FILE).exists() \
        else b""
    return dict(job_id=job.split(b"\0", 1)[0], busy=shm.read(board.root, 33, 4, 1),
                bits=cpld.read_number(board.root, boot.UPD_REQ_GROUP),
                record=(board.root / RECORD).exists())


CLEAN = dict(job_id=b"", busy=b"\0", bits=0, record=False)


def staged(board):
    """What the CPLD job tool has copied for the update service."""
    return sorted(p.name for p in (board.root / "media/hostfw/cpldupdate").iterdir())


def after_request(board, watch, act):
    """Runs `act` once, as soon as the request bits were raised (the
    service then resets the controller)."""
    if "PASS_update_req" in watch.seen["linux"] and not getattr(watch, "acted", False):
        watch.acted = True
        act(board)


def new_image_failing_authentication(board):
    # The payload carries an image whose configuration no longer matches
    # its CPLD signature: the boot loader takes the payload (its file
    # signature holds), the authentication at the AC boot fails it, and
    # the automatic recovery programs the CPLD again (from the pending
    # job's payload, as the recovery's payload search has it: the restore
    # makes the CPLD a good image again).
    bmcsim(board, "cpld-image", "primary", "tamper")
    payload(board)


def psu_payload(board):
    (board.root / "tmp/upload").mkdir(parents=True, exist_ok=True)
    (board.root / "tmp/upload/psu.bin").write_bytes(b"\x11" * 2048)


# name; arrange (before the upload); during (at each poll of the job);
# restore (after the row); kind; the upload's options; the Activation the
# job ends with; the tool's (or the service's) words; the events the row
# adds; the host powered off and on again by the job.
ROWS = [
    dict(name="a tampered payload", arrange=lambda b: payload(b, "--tamper"), end="Failed",
         events=["RED069,CPLD", RED_FAIL]),
    dict(name="a payload below the minimum", arrange=lambda b: payload(b, *below_minimum(b)),
         end="Failed", events=["RED069,CPLD", RED_FAIL]),
    # The check after the restart could not finish it: refused before the
    # host or the request bits are touched.
    dict(name="the platform cannot be told (no fuse entry)",
         arrange=lambda b: (payload(b), bmcsim(b, "boot", "fuse", "none")),
         restore=lambda b: bmcsim(b, "boot", "fuse", "no"), end="Failed",
         events=["RED069,CPLD", RED_FAIL], said="CPLD update service refused the job: 33"),
    dict(name="CPLD update not enabled (LED 1, fuse no)",
         arrange=lambda b: (payload(b), bmcsim(b, "gpio", "8", "1")),
         restore=lambda b: bmcsim(b, "gpio", "8", "0"), end="Failed",
         events=["RED069,CPLD", RED_FAIL], said="CPLD update service refused the job: 45"),
    # Taken, then the check after the controller reset cannot run.
    dict(name="the fuse entry gone after the request", arrange=payload,
         during=lambda b, w: after_request(b, w, lambda b: bmcsim(b, "boot", "fuse", "none")),
         restore=lambda b: bmcsim(b, "boot", "fuse", "no"), end="Failed",
         events=["RED069,CPLD", RED_FAIL], host_cycled=True, reset=True),
    # Taken, programmed by the boot loader, failed by the authentication at
    # the AC boot and restored by the recovery.
    dict(name="the new image fails authentication at the AC boot",
         arrange=new_image_failing_authentication,
         restore=lambda b: bmcsim(b, "cpld-image", "primary", "make"), end="Failed",
         events=["RED069,CPLD", RED_FAIL], host_cycled=True, reset=True,
         uboot="PASS_recover"),
    # Refused before anything is touched: the object stays Ready.
    dict(name="a JobID of 32 characters", arrange=payload, options=["--job", "J" * 32],
         end="Ready", events=[], said="Invalid Job ID: 1 to 31 characters",
         nothing_copied=True),
    dict(name="an update for later",
         arrange=lambda b: (payload(b), bmcsim(b, "applytime", "onreset")),
         restore=lambda b: bmcsim(b, "applytime", "immediate"), end="Ready",
         events=[RED_FAIL], said="CPLD update is not supported if Apply later is chosen",
         nothing_copied=True),
    # A PSU update the power daemon refuses (one it has no answer for, and
    # no power daemon at all, are test_supply_flasher.py's).
    dict(name="a PSU update the power daemon refuses",
         arrange=lambda b: (psu_payload(b), bmcsim(b, "power", "--update-result", "3")),
         restore=lambda b: bmcsim(b, "power", "--update-result", "0"), kind="psu",
         end="Failed", events=["RED069,PSU"], said="UpdatePSUFirmware: 3", status=3),
]


@pytest.mark.parametrize("row", ROWS, ids=[r["name"] for r in ROWS])
def test_every_job_ends(shared_board, row):
    board = shared_board
    kind = row.get("kind", "cpld")
    version_id = f"{V}{ROWS.index(row)}"
    obj = f"{pu.SOFTWARE}/{version_id}"
    assert cpld_rows_left(board) == CLEAN
    before = events(board)
    revisions = tuple(group(board, g) for g in REVISIONS)
    row["arrange"](board)
    staged_before = staged(board)
    hosts = len(chassis_calls(board))
    payload_file = "/tmp/upload/psu.bin" if kind == "psu" else PAYLOAD
    proc = upload(board, *row.get("options", []), kind=kind, payload_file=payload_file,
                  version_id=version_id)
    watch = Watch(board, version_id, pu.UPDATERS[kind])
    try:
        during = row.get("during")
        seen = watch.until_done(
            lambda w: (during(board, w) if during else None, proc.poll() is not None and
                       w.seen["host"] and w.seen["host"][-1] == RUNNING)[1])
        out = proc.communicate(timeout=60)[0]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if "restore" in row:
            row["restore"](board)
    with board.client() as client:
        activation = client.get(pu.UPDATERS[kind], obj, pu.ACTIVATION, "Activation")
    assert activation == ACT + row["end"], (out, seen)
    assert proc.returncode == row.get("status", 0 if row["end"] == "Active" else 1), out
    if "said" in row:
        assert row["said"] in out, out
    if row["end"] != "Ready":
        assert f"bmcsim: job {obj}: {row['end']}" in out, out
    assert events(board)[len(before):] == row["events"], out
    # Nothing is left that would refuse the next job, the host runs again.
    assert cpld_rows_left(board) == CLEAN, out
    assert seen["host"][-1] == RUNNING
    offs = [c for c in chassis_calls(board)[hosts:]]
    assert bool(offs) == row.get("host_cycled", False), (offs, seen)
    if row.get("reset"):
        assert "8" in seen["reset"], seen
    if "uboot" in row:
        assert seen["uboot"][-1] == row["uboot"], seen
    if kind == "cpld" and not row.get("reset"):
        # Refused before the boot loader was asked: no request bit was ever
        # raised and the CPLD is as it was.
        assert seen["CPLD_UPD_REQ"] == [0], seen
        assert tuple(group(board, g) for g in REVISIONS) == revisions
    if row.get("nothing_copied"):
        # Refused by the job tool before it copied the payload: what an
        # earlier job left there is all there is.
        assert staged(board) == staged_before


def test_an_update_from_upload_to_completion(shared_board):
    """The board's last upload, after every row of the table: the main road
    from upload to completion, Active 100 %."""
    board = shared_board
    assert cpld_rows_left(board) == CLEAN
    before = len(events(board))
    new = payload(board)
    proc = upload(board)
    seen = Watch(board).until_done(lambda w: w.seen["Activation"] and
                                   ended(w.seen["Activation"][-1]) and
                                   w.seen["host"] and w.seen["host"][-1] == RUNNING)
    out = proc.communicate(timeout=300)[0]

    # The tool waits in its call until the controller reset ends it (not
    # the bus's default time-out), then upload follows the job to its end.
    assert proc.returncode == 0, out
    assert "Timeout" not in out, out
    assert f"gate_flasher startUpdate {V} ended by signal 9 (the controller reset)" in out or \
        ("Error making DBus call: org.freedesktop.DBus.Error.NoReply" in out and
         f"gate_flasher startUpdate {V} exited with status 0" in out), out
    assert f"bmcsim: job {OBJ}: Staged" in out and f"bmcsim: job {OBJ}: Active 100%" in out, out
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
    harness.wait_until(lambda: "RED025,CPLD,0.24.5" in events(board)[before:],
                       message="the completion's event")
    assert events(board)[before:] == ["RED069,CPLD", "RED025,CPLD,0.24.5"]
    # The CPLD now runs the payload's version.
    assert tuple(group(board, g) for g in REVISIONS) == \
        ((new >> 8) & 0xFF, (new >> 4) & 0xF, new & 0xF)
    assert cpld_rows_left(board) == CLEAN
    with board.client() as client:
        assert software(client, "Progress") == 100
    done = bmcsim_run(board, "jobs")
    assert f"cpld {OBJ} Active 100%" in done.stdout


def below_minimum(board):
    minimum = tuple(group(board, g) for g in MINIMUMS)
    version = (minimum[0] << 8 | minimum[1] << 4 | minimum[2]) - 1
    return ["--version", hex(max(version, 0))]


def test_a_job_before_authentication_has_finished():
    # Without the authentication service the update service never sees it
    # finish, and refuses the job.
    daemons = [d for d in daemon_names() if d != "gatesig_bridge"]
    with whole_board(daemons) as board:
        with board.client() as client:
            client.wait_name("xyz.openbmc_project.CPLD_AUR.update")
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

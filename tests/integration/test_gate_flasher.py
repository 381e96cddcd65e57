"""gate_flasher, the CPLD update job tool, on a board with the updaters, the
object mapper and the settings service, and a stand-in of the CPLD update
service's cpldUpdateTrigger (cpldtrigger.py) where a test hands a job on:
the command words, startUpdate with its checks, copy, record and hand-over,
updatestatus with its progress and completion, getjobstatus.

The whole update with the real service is in test_cpld_update.py."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import harness
from harness import bmcsim
from boardsim import procs
from boardsim.fakes import psuupdater as pu
from boardsim.fakes import record_file, settings

CPLD = pu.CPLD_BUS_NAME
V = "a3d2fe67"
J = "JobID_a3d2fe67"
OBJ = f"{pu.SOFTWARE}/{V}"
ACT = pu.ACTIVATION_PREFIX
TRIGGER_NAME = "xyz.openbmc_project.CPLD_AUR.update"
PAYLOAD_ROOT = "media/hostfw/cpldupdate"
RECORD = "var/lib/cpldupdater/activating.xml"
JOB_ID_FILE = "var/lib/cpld-update/JobID"
TRIGGER = Path(__file__).resolve().parent / "cpldtrigger.py"

USAGE = """
{p} Usage:

 Start CPLD Update

{p} startUpdate <Version Id>
\t\tExample: {p} startUpdate a3d2fe67

 CPLD Update Status

{p} updatestatus <Job ID> <Update Percentage> <Update Status>
\t\tUpdate Status:
\t\t\tUpdate Progressing:\t0
\t\t\tUpdate Complete:\t1
\t\t\tUpdate Complete with Errors:\t2
\t\t\tUpdate Failed:\t3
\t\tExample: {p}  updatestatus JID_1234567890 20 1

 Get Job Status

\tReturns:
\t0: Update Completed
\t1: Update Progressing
\t2: Job ID Not Found
\t3: Internal Error

{p} getjobstatus <Job ID>
\t\tExample: {p} getjobstatus JobID_12345678
"""


@pytest.fixture
def fake_names():
    return ["objectmapper", "psuupdater", "settings"]


@pytest.fixture
def extra_bus_policies():
    # The stand-in of the CPLD update service owns its name as root.
    return [f'<policy user="root"><allow own="{TRIGGER_NAME}"/>'
            f'<allow send_destination="{TRIGGER_NAME}"/></policy>']


@pytest.fixture
def cpld_board(board, fakes):
    """The board as a CPLD update finds it: a platform that supports it."""
    bmcsim(board, "group", "GENERATION_NUM", "2")
    return board


class Tool:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"<exit {self.status}\n{self.stdout}\n{self.stderr}>"


def flasher(board, *args):
    exe = str(board.program("gate_flasher"))
    done = subprocess.run([exe, *args], executable=exe, env=board.env(), capture_output=True,
                          text=True, timeout=60)
    return Tool(done.returncode, done.stdout, done.stderr)


def publish(fakes, version_id=V, kind="cpld", **values):
    fakes.psuupdater.control("AddSoftware", "sss", (kind, version_id, json.dumps(values)))


def image(board, fakes, version_id=V, directory=None, files=None, **values):
    """An uploaded image: its directory (default /tmp/images/ID) with the
    payload files, and its software object on the CPLD updater."""
    directory = directory or f"/tmp/images/{version_id}"
    root = board.root / directory.lstrip("/")
    for name, data in (files if files is not None else {"payload/cpld.bin": b"\x5a" * 600}).items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    values.setdefault("path", directory)
    values.setdefault("version", "0.24.5")
    values.setdefault("model", "X7R_CPLD_PRI")
    values.setdefault("start_time", "2024-05-01T12:00:00Z")
    publish(fakes, version_id, **values)
    return root


def prop(client, name, version_id=V, service=CPLD):
    iface = {"Activation": pu.ACTIVATION, "Progress": pu.PROGRESS, "JobID": pu.JOB}[name]
    return client.get(service, f"{pu.SOFTWARE}/{version_id}", iface, name)


def events(board):
    try:
        lines = (board.root / "var/log/redfish").read_text().splitlines()
    except FileNotFoundError:
        return []
    return [line.split(" Quor.1.0.", 1)[1] for line in lines]


def record(board):
    path = board.root / RECORD
    return path.read_text() if path.exists() else None


def record_fields(board):
    import xml.etree.ElementTree as ElementTree
    value0 = ElementTree.fromstring(record(board))[0]
    return {child.tag: child.text or "" for child in value0}


def copied(board):
    root = board.root / PAYLOAD_ROOT
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def updater_calls(fakes, member=None, service=CPLD):
    """The property reads and writes an updater served (not the object
    mapper's introspection)."""
    return [c for c in fakes.psuupdater.calls(member, interface="org.freedesktop.DBus.Properties")
            if c.get("service") == service]


def trigger_calls(board):
    """The jobs handed to the stand-in of the CPLD update service (the
    object mapper's introspection left out)."""
    path = record_file(board.root, "cpldtrigger")
    calls = [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []
    return [c for c in calls if c.get("member") == "cpldUpdateTrigger"]


class Trigger:
    """The stand-in of the CPLD update service (cpldtrigger.py)."""

    def __init__(self, board, mode, value=""):
        self.board = board
        r, w = os.pipe()
        log = board.log_dir / "test-cpldtrigger.log"
        with os.fdopen(w, "wb", buffering=0) as out, open(log, "ab") as err:
            self.proc = procs.start("test-cpldtrigger", "daemon",
                                    ["/usr/bin/python3", str(TRIGGER), str(board.root), mode,
                                     value], board.env(), log, board.pid_dir, stdout=out,
                                    stderr=err)
        with os.fdopen(r, "rb") as f:
            if not f.readline().strip():
                raise AssertionError("the trigger stand-in did not start: " + log.read_text())

    def stop(self):
        self.proc.stop()


@pytest.fixture
def trigger(cpld_board):
    started = []

    def start(mode, value=""):
        t = Trigger(cpld_board, mode, value)
        started.append(t)
        return t

    yield start
    for t in started:
        t.stop()


# Command words ------------------------------------------------------------


def test_anything_else_prints_the_usage(board):
    for args in [(), ("getjobstatusx", J), ("getjobstatus",), ("getjobstatus", J, J),
                 ("startupdate",), ("startUpdate", V, V), ("updatestatus", J, "50"),
                 ("start", V), ("help",)]:
        run = flasher(board, *args)
        assert run.status == 1, args
        assert run.stdout == USAGE.format(p=board.program("gate_flasher")), args


def test_command_words_ignore_the_case_of_letters(cpld_board, fakes, dbus_client):
    image(cpld_board, fakes)
    dbus_client.set(CPLD, OBJ, pu.ACTIVATION, "Activation", ACT + "Active", "s")
    assert flasher(cpld_board, "GETJOBSTATUS", J).status == 0
    assert flasher(cpld_board, "GetJobStatus", J).status == 0
    assert flasher(cpld_board, "UPDATESTATUS", J, "50", "0").status == 1
    assert prop(dbus_client, "Progress") == 50


# getjobstatus -------------------------------------------------------------


def test_getjobstatus_tells_completed_from_progressing(cpld_board, fakes, dbus_client):
    image(cpld_board, fakes)
    for activation, status in [("Active", 0), ("Failed", 0), ("Staged", 1), ("Activating", 1),
                               ("Ready", 1)]:
        dbus_client.set(CPLD, OBJ, pu.ACTIVATION, "Activation", ACT + activation, "s")
        run = flasher(cpld_board, "getjobstatus", J)
        assert (run.status, run.stderr) == (status, ""), activation


def test_getjobstatus_of_no_job(cpld_board, fakes, extra_service):
    image(cpld_board, fakes, job="")
    # An empty id names no job (not the object whose JobID is empty).
    assert flasher(cpld_board, "getjobstatus", "").status == 1
    run = flasher(cpld_board, "getjobstatus", J.upper())
    assert run.status == 2 and "getJobStatus" in run.stderr and "Job ID not found" in run.stderr
    # A job whose Activation is not a string: an internal error.
    extra_service("bmc.test.Jobs", {f"{pu.SOFTWARE}/odd": {
        pu.JOB: {"JobID": "JobOdd"}, pu.ACTIVATION: {"Activation": 7}}})
    run = harness.wait_for(lambda: flasher(cpld_board, "getjobstatus", "JobOdd"),
                           lambda r: r.status != 2, message="the mapper to see bmc.test.Jobs")
    assert run.status == 3
    assert "Error making DBus call: std::get: wrong index for variant" in run.stderr


# updatestatus -------------------------------------------------------------


def started_job(board, fakes, trigger, **values):
    """An image that startUpdate has handed on (the service left without
    answering, as at the controller reset)."""
    image(board, fakes, **values)
    trigger("leave")
    run = flasher(board, "startUpdate", V)
    assert run.status == 0, run
    return run


def test_progress_moves_the_object_and_the_record(cpld_board, fakes, dbus_client, trigger):
    started_job(cpld_board, fakes, trigger)
    before = record_fields(cpld_board)
    run = flasher(cpld_board, "updatestatus", J, "50", "0")
    assert run.status == 1 and run.stderr == ""
    assert prop(dbus_client, "Progress") == 50
    assert prop(dbus_client, "Activation") == ACT + "Staged"
    assert record_fields(cpld_board) == dict(before, Progress="50")
    assert flasher(cpld_board, "updatestatus", J, "100", "0").status == 1
    assert record_fields(cpld_board)["Progress"] == "100"


@pytest.mark.parametrize("status,activation,event", [
    ("1", "Active", "RED025,CPLD,0.24.5"),
    ("2", "Failed", "RED150,CPLD,0.24.5"),
    ("3", "Failed", "RED150,CPLD,0.24.5"),
])
def test_completion(cpld_board, fakes, dbus_client, trigger, status, activation, event):
    started_job(cpld_board, fakes, trigger)
    run = flasher(cpld_board, "updatestatus", J, "100", status)
    assert run.status == 1 and run.stderr == ""
    assert prop(dbus_client, "Activation") == ACT + activation
    assert prop(dbus_client, "Progress") == 100
    assert record(cpld_board) is None
    assert events(cpld_board) == ["RED069,CPLD", event]
    assert flasher(cpld_board, "getjobstatus", J).status == 0


BAD_NUMBERS = [
    ("101", "1", "Invalid Percentage completion 101 for Job ID JobID_a3d2fe67"),
    ("-1", "1", "Invalid Percentage completion -1 for Job ID JobID_a3d2fe67"),
    ("abc", "1", "Invalid conversion from string to int for percentage: "),
    ("20abc", "0", "Invalid conversion from string to int for percentage: "),
    (" 20", "0", "Invalid conversion from string to int for percentage: "),
    ("100", "1x", "Invalid conversion from string to int for status: "),
    ("100", "4", "Invalid Update Status 4 for Job ID JobID_a3d2fe67"),
    ("100", "-1", "Invalid Update Status -1 for Job ID JobID_a3d2fe67"),
    ("100", "99999999999", "Invalid conversion from string to int for status: "),
]


def test_bad_numbers_change_nothing(cpld_board, fakes, dbus_client, trigger):
    started_job(cpld_board, fakes, trigger)
    before = record(cpld_board)
    for percentage, status, message in BAD_NUMBERS:
        fakes.psuupdater.clear_calls()
        run = flasher(cpld_board, "updatestatus", J, percentage, status)
        assert run.status == 1
        assert "CPLDIMG_DBG_FAIL: updateStatus." in run.stderr, run
        assert message in run.stderr, run
        assert updater_calls(fakes, "Set") == []
        assert record(cpld_board) == before
        assert prop(dbus_client, "Activation") == ACT + "Staged"


def test_progress_of_another_job_leaves_the_record(cpld_board, fakes, dbus_client, trigger):
    """The record holds the started job; a report of another (an older
    image's, or an id that differs in case) moves only that job's object."""
    started_job(cpld_board, fakes, trigger)
    before = record(cpld_board)
    image(cpld_board, fakes, "older", job="JobID_older")
    run = flasher(cpld_board, "updatestatus", "JobID_older", "40", "0")
    assert "Job ID mismatch: Passed in JobID_older, retreived JobID_a3d2fe67" in run.stderr
    assert "Unable to update progress to activating XML" in run.stderr
    assert prop(dbus_client, "Progress", "older") == 40
    # Its completion leaves the record of the running job in place.
    run = flasher(cpld_board, "updatestatus", "JobID_older", "100", "3")
    assert prop(dbus_client, "Activation", "older") == ACT + "Failed"
    assert record(cpld_board) == before
    run = flasher(cpld_board, "updatestatus", J.lower(), "40", "0")
    assert "Job ID not found" in run.stderr
    assert record(cpld_board) == before and prop(dbus_client, "Progress") == 0


def test_a_job_without_record_still_moves_its_object(cpld_board, fakes, dbus_client):
    image(cpld_board, fakes)
    run = flasher(cpld_board, "updatestatus", J, "30", "0")
    assert "Activating XML doesn't exist" in run.stderr
    assert prop(dbus_client, "Progress") == 30
    run = flasher(cpld_board, "updatestatus", J, "100", "1")
    assert prop(dbus_client, "Activation") == ACT + "Active"
    assert events(cpld_board) == ["RED025,CPLD,0.24.5"]


def test_an_empty_job_id_touches_no_object(cpld_board, fakes, dbus_client):
    image(cpld_board, fakes, job="")
    run = flasher(cpld_board, "updatestatus", "", "100", "1")
    assert run.status == 1 and "Job ID not found" in run.stderr
    assert prop(dbus_client, "Activation") == ACT + "Ready"
    assert updater_calls(fakes, "Set") == []


def test_a_refused_progress_still_completes(cpld_board, fakes, dbus_client, trigger):
    started_job(cpld_board, fakes, trigger)
    dbus_client.control(CPLD, "FailMethod", "sssi",
                        ("org.freedesktop.DBus.Properties", "Set",
                         "org.freedesktop.DBus.Error.InvalidArgs", 1))
    run = flasher(cpld_board, "updatestatus", J, "100", "1")
    assert f"Unable to set update progress for object path {OBJ}" in run.stderr
    assert f"Unable to set update progress for Job ID {J}" in run.stderr
    assert prop(dbus_client, "Progress") == 0
    assert prop(dbus_client, "Activation") == ACT + "Active"
    assert record(cpld_board) is None


def test_the_lookup_takes_the_first_object_path(cpld_board, fakes, dbus_client):
    # Two objects of one job under two updaters: the lower path wins.
    image(cpld_board, fakes, "b1", job="JobShared")
    publish(fakes, "a1", kind="psu", job="JobShared", path="/tmp/images/a1")
    flasher(cpld_board, "updatestatus", "JobShared", "60", "0")
    assert prop(dbus_client, "Progress", "a1", pu.BUS_NAME) == 60
    assert prop(dbus_client, "Progress", "b1") == 0


# startUpdate ----------------------------------------------------------------


def test_startupdate_hands_the_job_on(cpld_board, fakes, dbus_client, trigger):
    src = image(cpld_board, fakes, files={"payload/cpld.bin": b"\x11" * 700,
                                          "payload/extra/notes.txt": b"n", "MANIFEST": b"m"})
    (cpld_board.root / PAYLOAD_ROOT / "stale").mkdir()
    trigger("leave")
    fakes.psuupdater.clear_calls()
    run = flasher(cpld_board, "startUpdate", V)
    assert run.status == 0, run
    # Each property of the object is read once.
    gets = [c["args"][1] for c in updater_calls(fakes, "Get")]
    assert sorted(gets) == sorted(["JobID", "Path", "Version", "ActivationStartTime", "Model"])
    dest = f"/{PAYLOAD_ROOT}/{V}"
    assert "[startUpdate]: Error making DBus call: org.freedesktop.DBus.Error.NoReply" in run.stderr
    assert "CPLDIMG_DBG_INFO: getApplyTimeImmediate." in run.stderr
    assert "Apply time is Immediate" in run.stderr
    # The copy replaced what the directory held, and is the image.
    assert copied(cpld_board) == [V, f"{V}/MANIFEST", f"{V}/payload", f"{V}/payload/cpld.bin",
                                  f"{V}/payload/extra", f"{V}/payload/extra/notes.txt"]
    assert (cpld_board.root / dest.lstrip("/") / "payload/cpld.bin").read_bytes() == \
        (src / "payload/cpld.bin").read_bytes()
    assert record_fields(cpld_board) == {
        "VersionID": V, "FilePath": dest, "Version": "0.24.5", "JobID": J,
        "Model": "X7R_CPLD_PRI", "ActivationStartTime": "2024-05-01T12:00:00Z", "Progress": "0"}
    assert prop(dbus_client, "Activation") == ACT + "Staged"
    assert events(cpld_board) == ["RED069,CPLD"]
    [call] = trigger_calls(cpld_board)
    assert (call["args"], call["uid"]) == ([J, V, dest], 0)


def test_an_image_of_the_recovery_directory_is_not_copied(cpld_board, fakes, dbus_client,
                                                          trigger):
    directory = f"/media/hostfw/27763/{V}"
    (cpld_board.root / PAYLOAD_ROOT / "old").mkdir()
    started_job(cpld_board, fakes, trigger, directory=directory)
    assert copied(cpld_board) == []
    assert [c["args"] for c in trigger_calls(cpld_board)] == [[J, V, directory]]
    assert record_fields(cpld_board)["FilePath"] == directory


def test_a_second_startupdate_of_the_image_starts_afresh(cpld_board, fakes, dbus_client, trigger):
    started_job(cpld_board, fakes, trigger)
    flasher(cpld_board, "updatestatus", J, "100", "3")
    publish(fakes, V, path=f"/tmp/images/{V}", version="0.24.5", model="X7R_CPLD_PRI",
            job="JobID_again", start_time="T2")
    trigger("leave")
    assert flasher(cpld_board, "startUpdate", V).status == 0
    assert copied(cpld_board) == [V, f"{V}/payload", f"{V}/payload/cpld.bin"]
    assert record_fields(cpld_board)["JobID"] == "JobID_again"


@pytest.mark.parametrize("mode,value,said", [
    # Refused by the service with a code, and not reported (the stand-in
    # reports nothing): the tool ends the job itself.
    ("reply", "31", "CPLD update service refused the job: 31"),
    # An error answer: the job never started. One line, no D-Bus text.
    ("error", "org.freedesktop.DBus.Error.AccessDenied", "Unable to start cpld update backend\n"),
    # No service at all.
    (None, "", "[startUpdate]: Error making DBus call: org.freedesktop.DBus.Error.ServiceUnknown"),
])
def test_a_job_the_service_does_not_take(cpld_board, fakes, dbus_client, trigger, mode, value,
                                         said):
    image(cpld_board, fakes)
    if mode:
        trigger(mode, value)
    run = flasher(cpld_board, "startUpdate", V)
    assert run.status == 1 and said in run.stderr, run
    if mode == "error":
        assert "Error making DBus call" not in run.stderr, run
    # Every job that was staged ends: Failed at 100 %, its record removed.
    assert prop(dbus_client, "Activation") == ACT + "Failed"
    assert prop(dbus_client, "Progress") == 100
    assert events(cpld_board) == ["RED069,CPLD", "RED150,CPLD,0.24.5"]
    assert record(cpld_board) is None


def no_generation(board):
    path = board.root / "usr/share/libpinmap/configurations/pin-mapping.json"
    entries = [e for e in json.loads(path.read_text())
               if e.get("pin-name") != "MM_GENERATION_NUM"]
    path.write_text(json.dumps(entries))


def on_reset(board):
    with board.client() as c:
        c.set(settings.BUS_NAME, settings.APPLY_TIME_PATH, settings.APPLY_TIME,
              "RequestedApplyTime", settings.ON_RESET, "s")


def no_payload_directory(board):
    shutil.rmtree(board.root / f"tmp/images/{V}/payload")


def payload_is_a_link(board):
    payload = board.root / f"tmp/images/{V}/payload/cpld.bin"
    payload.unlink()
    os.symlink("/etc/passwd", payload)


REFUSED = "RED150,CPLD,0.24.5"


@pytest.mark.parametrize("arrange,said,event", [
    (lambda b, f: bmcsim(b, "group", "GENERATION_NUM", "1"),
     "CPLD update is not supported on this system", REFUSED),
    (lambda b, f: no_generation(b), "CPLD update is not supported on this system", REFUSED),
    (lambda b, f: on_reset(b), "CPLD update is not supported if Apply later is chosen", REFUSED),
    (lambda b, f: publish(f, V, path=f"/tmp/images/{V}", version="0.24.5", model="M",
                          start_time="T", job=""), None, None),
    # The update service's reports could not name the job.
    (lambda b, f: publish(f, V, path=f"/tmp/images/{V}", version="0.24.5", model="M",
                          start_time="T", job="J" * 32), "Invalid Job ID: 1 to 31 characters",
     None),
    (lambda b, f: publish(f, V, path=f"/tmp/images/{V}", version="0.24.5", model="M",
                          start_time="T", job="J\nOTHER"), "Invalid Job ID", None),
    (lambda b, f: publish(f, V, path="", version="0.24.5"), "Unable to get Image location", None),
    (lambda b, f: publish(f, V, path=f"/tmp/images/{V}", version=""),
     "Unable to get Image version", None),
    (lambda b, f: publish(f, V, path=f"/tmp/images/{V}", version="1", model="", start_time="T"),
     "Unable to get model", None),
    (lambda b, f: (b.root / f"tmp/images/{V}/payload/cpld.bin").unlink(),
     "Unable to get Image Path", None),
    (lambda b, f: no_payload_directory(b), "Error getting payload: ", None),
    (lambda b, f: payload_is_a_link(b), "Unable to get Image Path", None),
])
def test_checks_before_anything_is_touched(cpld_board, fakes, dbus_client, trigger, arrange,
                                           said, event):
    image(cpld_board, fakes)
    (cpld_board.root / PAYLOAD_ROOT / "kept").mkdir()
    arrange(cpld_board, fakes)
    trigger("leave")
    run = flasher(cpld_board, "startUpdate", V)
    assert run.status == 1, run
    if said:
        assert said in run.stderr, run
    else:
        assert run.stderr == ""
    assert events(cpld_board) == ([event] if event else [])
    assert prop(dbus_client, "Activation") == ACT + "Ready"
    assert copied(cpld_board) == ["kept"]
    assert record(cpld_board) is None and trigger_calls(cpld_board) == []


def test_a_version_id_that_is_no_path_element(cpld_board, fakes):
    for version_id in ["/etc", "../x", "a/b", "x" * 65, ""]:
        run = flasher(cpld_board, "startUpdate", version_id)
        assert run.status == 1 and "Invalid Version Id" in run.stderr, version_id
        assert updater_calls(fakes) == [] and copied(cpld_board) == []


def _sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def _link(target):
    return lambda root: os.symlink(target, root / "payload/zzz")


@pytest.mark.parametrize("arrange,said", [
    (_link("/"), "payload/zzz is not a regular file or a directory"),
    (_link("/dev/zero"), "payload/zzz is not a regular file or a directory"),
    (lambda root: os.mkfifo(root / "payload/fifo"), "is not a regular file or a directory"),
    (lambda root: os.truncate(root / "payload/cpld.bin", (64 << 20) + 1),
     "the image is larger than 64 MiB"),
    # Two files within the limit each, over it together: whichever comes
    # second is refused and the first one's copy removed.
    (lambda root: (os.truncate(root / "payload/cpld.bin", 40 << 20),
                   _sparse(root / "payload/more.bin", 30 << 20)),
     "the image is larger than 64 MiB"),
])
def test_the_copy_takes_regular_files_and_directories_only(cpld_board, fakes, dbus_client,
                                                           trigger, arrange, said):
    root = image(cpld_board, fakes)
    arrange(root)
    trigger("leave")
    run = flasher(cpld_board, "startUpdate", V)
    assert run.status == 1
    assert "Error in copying image: " in run.stderr and said in run.stderr, run
    assert "Unable to copy image to persistent location" in run.stderr
    assert record(cpld_board) is None and trigger_calls(cpld_board) == []
    assert prop(dbus_client, "Activation") == ACT + "Ready"
    # Nothing of a partial copy is left: a file over what is left of the
    # 64 MiB is refused before any of it is copied, and the files copied
    # before it are removed.
    assert copied(cpld_board) == []


def test_a_pending_job_is_not_overrun(cpld_board, fakes, dbus_client, trigger):
    """While the update service carries out a job (its id file non-empty),
    a second upload takes neither its payload nor its record."""
    image(cpld_board, fakes)
    job_file = cpld_board.root / JOB_ID_FILE
    job_file.parent.mkdir(parents=True, exist_ok=True)
    job_file.write_bytes(b"JobID_running\0")
    (cpld_board.root / PAYLOAD_ROOT / "running").mkdir()
    (cpld_board.root / RECORD).write_text("the running job's record")
    trigger("leave")
    run = flasher(cpld_board, "startUpdate", V)
    assert run.status == 1 and "CPLD update job JobID_running is still in progress" in run.stderr
    assert updater_calls(fakes) == [] and events(cpld_board) == []
    assert copied(cpld_board) == ["running"]
    assert record(cpld_board) == "the running job's record"
    # Once the job ended (the file emptied), uploads go on.
    job_file.write_bytes(b"\0")
    assert flasher(cpld_board, "startUpdate", V).status == 0


def test_a_record_that_cannot_be_written_stops_the_job(cpld_board, fakes, dbus_client, trigger):
    image(cpld_board, fakes)
    (cpld_board.root / RECORD).parent.rmdir()
    trigger("leave")
    run = flasher(cpld_board, "startUpdate", V)
    assert run.status == 1
    assert "Error closing XML file: No such file or directory" in run.stderr
    assert prop(dbus_client, "Activation") == ACT + "Ready"
    assert trigger_calls(cpld_board) == [] and events(cpld_board) == []

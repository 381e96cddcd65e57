"""bmcsim upload DIR cpld|psu|ctrl FILE [...], bmcsim applytime DIR
[immediate|onreset] and bmcsim jobs DIR: firmware uploads as the software
updater takes them, the update's apply time on the settings service, and
the update jobs.

`upload` does what the updater does with an uploaded image: it unpacks FILE
(a payload file, or a tar of regular files and directories with relative
names and no "..") into DIR/tmp/images/ID/payload, publishes the image's
software object on the updater of its kind (Activation Ready; psuupdater
fake; its Version --version, by default a CPLD payload's from its head, as
the boot loader reads it, else 1.0.0), then runs the kind's job tool from the board's /usr/bin with
"startUpdate ID" and waits for it (--no-run publishes only). With
--component C (psu, ctrl) the tool is the updater that the image
validation's registry holds for component C, as the inventory publishers
registered it (supply_flasher for a supply's id, ctrl_flasher for 25227). The tool's
output passes through, then the job's state (Activation and Progress). A
CPLD job that the tool handed on to the update service (the tool then
exits 0, or is killed by the controller reset the update asks for) is
followed to its end, a line at each change, and the command ends with 0
when it ended Active, 1 when Failed or not ended within 1200 s (scaled).
Otherwise the command ends with the tool's exit status. A FILE refused
leaves nothing under DIR/tmp/images.

`jobs` prints each updater's software objects, the CPLD update service's
job id file and the CPLD update job record."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path, PurePosixPath

import dbus

from ..board import Board
from ..fakes import psuupdater, settings
from ..hw import HardwareError, cpld_payload, imgcheck
from ..hw.cli import board_root, guarded

TOOLS = {"cpld": "gate_flasher", "psu": "supply_flasher", "ctrl": "ctrl_flasher"}
DEFAULT_MODELS = {"cpld": "X7R_CPLD", "psu": "PSU_MODEL_A", "ctrl": "PELMA"}
IMAGES = "tmp/images"
JOB_ID_FILE = "var/lib/cpld-update/JobID"
JOB_RECORD = "var/lib/cpldupdater/activating.xml"
APPLY_TIMES = {"immediate": settings.IMMEDIATE, "onreset": settings.ON_RESET}


def image_id(kind, version, data):
    """The id the updater gives an image: a digest of what it is."""
    return hashlib.sha256(kind.encode() + b"\0" + version.encode() + b"\0" + data).hexdigest()[:8]


def _checked_members(archive):
    members = []
    for m in archive.getmembers():
        name = PurePosixPath(m.name)
        if name.is_absolute() or ".." in name.parts or not m.name:
            raise HardwareError(f"{m.name!r} in the tar is not a relative name without '..'")
        if not (m.isfile() or m.isdir()):
            raise HardwareError(f"{m.name!r} in the tar is not a regular file or a directory")
        members.append(m)
    return members


def unpack(source, payload):
    """FILE into the payload directory: a tar's regular files and
    directories, or the file itself under its own name. A refused FILE
    leaves no payload directory."""
    payload.mkdir(parents=True)
    try:
        _unpack(source, payload)
    except BaseException:
        # The image's directory, made afresh by stage().
        shutil.rmtree(payload.parent, ignore_errors=True)
        raise


def _unpack(source, payload):
    if tarfile.is_tarfile(source):
        with tarfile.open(source) as archive:
            for m in _checked_members(archive):
                target = payload / m.name
                if m.isdir():
                    target.mkdir(parents=True, exist_ok=True)
                    continue
                target.parent.mkdir(parents=True, exist_ok=True)
                with archive.extractfile(m) as src, open(target, "wb") as dst:
                    shutil.copyfileobj(src, dst)
    else:
        shutil.copyfile(source, payload / Path(source).name)


def publish(board, kind, version_id, values):
    with board.client() as c:
        c.control(psuupdater.BUS_NAME, "AddSoftware", "sss", (kind, version_id,
                                                              json.dumps(values)))


DEFAULT_VERSION = "1.0.0"


def _payload_files(source):
    """The payload files of FILE as the CPLD update service counts them
    (names with "plus"): (name, the first bytes), of a tar or of the file."""
    if tarfile.is_tarfile(source):
        with tarfile.open(source) as archive:
            for m in _checked_members(archive):
                if m.isfile() and "plus" in PurePosixPath(m.name).name:
                    with archive.extractfile(m) as f:
                        yield m.name, f.read(cpld_payload.HEAD_BYTES)
    elif "plus" in Path(source).name:
        with open(source, "rb") as f:
            yield Path(source).name, f.read(cpld_payload.HEAD_BYTES)


def head_version(source):
    """The version a CPLD payload's head carries, as "major.minor.maintenance"
    (the revision groups the primary CPLD takes from it when the boot loader
    programs it): the primary CPLD's file first, else the first payload
    file's; None without one."""
    heads = []
    for _, first in _payload_files(source):
        head = cpld_payload.parse_head(first)
        if head is not None:
            heads.append(head)
    if not heads:
        return None
    _, version, _, _ = next((h for h in heads if h[0].startswith("pri")), heads[0])
    return ".".join(str(n) for n in cpld_payload.version_groups(version))


def stage(root, kind, source, version_id=None, version=None, model=None, job=None,
          board=None):
    """Unpacks `source` and publishes its software object; returns (id,
    image directory as the board sees it). Without `version`, a CPLD
    payload's is the one its head carries; any other's is 1.0.0."""
    source = Path(source)
    try:
        data = source.read_bytes()
    except OSError as e:
        raise HardwareError(f"cannot read {source}: {e.strerror}") from None
    if version is None:
        version = (head_version(source) if kind == "cpld" else None) or DEFAULT_VERSION
    version_id = version_id or image_id(kind, version, data)
    try:
        psuupdater.check_id(version_id)
    except ValueError as e:
        raise HardwareError(str(e)) from None
    directory = f"/{IMAGES}/{version_id}"
    image = Path(root, IMAGES, version_id)
    if image.is_dir() and not image.is_symlink():
        shutil.rmtree(image)
    elif image.is_symlink() or image.exists():
        image.unlink()
    unpack(source, image / "payload")
    values = {"path": directory, "model": DEFAULT_MODELS[kind] if model is None else model,
              "version": version}
    if job is not None:
        values["job"] = job
    publish(board or Board(root).ensure_up(), kind, version_id, values)
    return version_id, directory


COMPONENT_KINDS = ("psu", "ctrl")
_PROGRAM = re.compile(r"^[A-Za-z0-9_]{1,64}$")


def registered_tool(root, kind, component):
    """The updater program the image validation holds for `component`."""
    if kind not in COMPONENT_KINDS:
        raise HardwareError(f"--component is for {' and '.join(COMPONENT_KINDS)} images")
    updater, _ = imgcheck.updater_of(root, component)
    if updater is None:
        raise HardwareError(f"no updater registered for component {component!r} "
                            "(bmcsim imgcheck DIR list)")
    if not _PROGRAM.match(updater):
        raise HardwareError(f"the updater {updater!r} of component {component!r} is not a "
                            "program name")
    return updater


ENDED = ("Active", "Failed")
# How long (scaled) a CPLD job is followed after its tool: the update
# request's waits, two controller boots with their authentication, the
# virtual AC cycle's wait.
FOLLOW_SECONDS = 1200


def job_state(board, kind, version_id):
    """(Activation, Progress) of the image's software object, short names;
    (None, None) when it cannot be read (the bus, or the object, is away)."""
    path = f"{psuupdater.SOFTWARE}/{version_id}"
    try:
        with board.client() as c:
            activation = c.get(psuupdater.UPDATERS[kind], path, psuupdater.ACTIVATION,
                               "Activation")
            progress = c.get(psuupdater.UPDATERS[kind], path, psuupdater.PROGRESS, "Progress")
    except (dbus.DBusException, OSError):
        return None, None
    return _short(activation), int(progress)


def follow_job(board, kind, version_id, timeout):
    """Follows the job as `bmcsim jobs` shows it, a line at each change,
    until it ends or `timeout` seconds pass; its last state."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        state = job_state(board, kind, version_id)
        if state[0] is not None and state != last:
            print(f"bmcsim: job {psuupdater.SOFTWARE}/{version_id}: {state[0]} {state[1]}%",
                  flush=True)
            last = state
        if (state[0] in ENDED) or time.monotonic() >= deadline:
            return last or state
        time.sleep(0.5)


def run_tool(board, kind, version_id, name=None):
    """Runs the job tool. A CPLD job that the tool handed on (or that the
    controller reset ended the tool in) is followed to its end: 0 when it
    ended Active, 1 otherwise. Else the tool's exit status."""
    name = name or TOOLS[kind]
    tool = board.program(name)
    if not os.access(tool, os.X_OK):
        raise HardwareError(f"{tool} is not installed (--no-run publishes the image only)")
    sys.stdout.flush()
    done = subprocess.run([str(tool), "startUpdate", version_id], env=board.env(), check=False)
    if done.returncode < 0:
        print(f"bmcsim: {name} startUpdate {version_id} ended by signal {-done.returncode} "
              "(the controller reset)", flush=True)
        status = 128 - done.returncode
    else:
        print(f"bmcsim: {name} startUpdate {version_id} exited with status {done.returncode}",
              flush=True)
        status = done.returncode
    activation, progress = job_state(board, kind, version_id)
    if kind != "cpld" or activation in ENDED or (activation == "Ready" and status != 0):
        if activation is not None:
            print(f"bmcsim: job {psuupdater.SOFTWARE}/{version_id}: {activation} {progress}%")
        return status
    # The CPLD update service has the job: it ends after the controller's
    # resets.
    activation, progress = follow_job(board, kind, version_id,
                                      FOLLOW_SECONDS * float(board.time_scale) + 60)
    if activation not in ENDED:
        print(f"bmcsim: job {psuupdater.SOFTWARE}/{version_id} did not end: {activation} "
              f"{progress}% (bmcsim jobs {board.root})")
        return 1
    return 0 if activation == "Active" else 1


@guarded
def cmd_upload(args):
    root = board_root(args)
    board = Board(args.dir).ensure_up()
    tool = None if args.component is None else registered_tool(root, args.kind, args.component)
    version_id, directory = stage(root, args.kind, args.file, args.id, args.version, args.model,
                                  args.job, board)
    print(f"{psuupdater.UPDATERS[args.kind]} {psuupdater.SOFTWARE}/{version_id}: image "
          f"{directory}")
    if args.no_run:
        return 0
    return run_tool(board, args.kind, version_id, tool)


@guarded
def cmd_applytime(args):
    with Board(args.dir).ensure_up().client() as c:
        if args.time is not None:
            c.set(settings.BUS_NAME, settings.APPLY_TIME_PATH, settings.APPLY_TIME,
                  "RequestedApplyTime", APPLY_TIMES[args.time], "s")
        value = str(c.get(settings.BUS_NAME, settings.APPLY_TIME_PATH, settings.APPLY_TIME,
                          "RequestedApplyTime"))
    print(f"apply time {value.rsplit('.', 1)[-1]} ({value})")
    return 0


def _short(value):
    return str(value).rsplit(".", 1)[-1]


def job_lines(root, client):
    lines = []
    for kind, name in psuupdater.UPDATERS.items():
        try:
            objects = client.managed_objects(name, psuupdater.SOFTWARE, timeout=5.0)
        except dbus.DBusException as e:
            lines.append(f"{kind} {name}: {e.get_dbus_name()}")
            continue
        for path in sorted(objects):
            ifaces = objects[path]

            def prop(iface, name_, default="-"):
                return ifaces.get(iface, {}).get(name_, default)

            lines.append(
                f"{kind} {path} {_short(prop(psuupdater.ACTIVATION, 'Activation'))} "
                f"{int(prop(psuupdater.PROGRESS, 'Progress', 0))}% "
                f"JobID={str(prop(psuupdater.JOB, 'JobID'))!r} "
                f"Version={str(prop(psuupdater.VERSION, 'Version'))!r} "
                f"Path={str(prop(psuupdater.FILE_PATH, 'Path'))!r}")
    try:
        raw = Path(root, JOB_ID_FILE).read_bytes()
        text = raw.split(b"\0", 1)[0].split(b"\n", 1)[0].decode(errors="replace")
        lines.append(f"job id file /{JOB_ID_FILE}: {text!r}" if text
                     else f"job id file /{JOB_ID_FILE}: empty")
    except FileNotFoundError:
        lines.append(f"job id file /{JOB_ID_FILE}: none")
    record = Path(root, JOB_RECORD)
    if record.is_file():
        lines.append(f"job record /{JOB_RECORD}:")
        lines.extend("  " + line for line in record.read_text(errors="replace").splitlines())
    else:
        lines.append(f"job record /{JOB_RECORD}: none")
    return lines


@guarded
def cmd_jobs(args):
    root = board_root(args)
    with Board(args.dir).ensure_up().client() as c:
        print("\n".join(job_lines(root, c)))
    return 0


def register(subparsers):
    p = subparsers.add_parser("upload", help="an uploaded firmware image: unpacked, published "
                                             "on its updater, its job tool run (a CPLD job "
                                             "followed to its end)")
    p.add_argument("dir", help="board root (up)")
    p.add_argument("kind", choices=sorted(TOOLS), help="the firmware part")
    p.add_argument("file", help="the payload file, or a tar of the payload directory")
    p.add_argument("--id", help="version id (default: a digest of the image)")
    p.add_argument("--job", help="JobID (default JobID_<id>)")
    p.add_argument("--version", help="the image's Version (default: a CPLD payload's from "
                                     "its head, else 1.0.0)")
    p.add_argument("--model", help="the image's Model")
    p.add_argument("--no-run", action="store_true", help="publish only; run no job tool")
    p.add_argument("--component", help="psu, ctrl: run the updater registered for this "
                                       "component id")
    p.set_defaults(func=cmd_upload)

    p = subparsers.add_parser("applytime", help="when an update applies (settings service)")
    p.add_argument("dir", help="board root (up)")
    p.add_argument("time", nargs="?", choices=sorted(APPLY_TIMES), help="RequestedApplyTime")
    p.set_defaults(func=cmd_applytime)

    p = subparsers.add_parser("jobs", help="the updaters' objects, the CPLD job id file and "
                                           "the CPLD job record")
    p.add_argument("dir", help="board root (up)")
    p.set_defaults(func=cmd_jobs)

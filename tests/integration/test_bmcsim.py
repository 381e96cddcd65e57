"""bmcsim on the command line, on a build of our own: its stage is the real
one plus a test daemon that serves three sensors and starts two processes,
one in its process group and one outside it."""

import io
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from boardsim import cli, paths, procs
from boardsim.board import Board
from boardsim.hw import boot
from boardsim.dbusvalues import signature_of
from boardsim.fakes import entitymanager, hoststate, osstate
from harness import wait_for, wait_until

BMCSIM = str(paths.BMCSIM)
SERVER = Path(__file__).resolve().parent / "testserver.py"
SENSORS = {
    "/xyz/openbmc_project/sensors/misc/Door": {
        "xyz.openbmc_project.Sensor.Value": {"Value": 1.0},
        "xyz.openbmc_project.Sensor.DiscreteState": {"Asserted": {"$type": "q", "$value": 3},
                                                     "Enabled": {"$type": "y", "$value": 1}},
    },
    "/xyz/openbmc_project/sensors/misc/Lid": {
        "xyz.openbmc_project.Sensor.Value": {"Value": 2.0},
        "xyz.openbmc_project.Sensor.DiscreteState": {"Asserted": {"$type": "q", "$value": 2},
                                                     "Enabled": {"$type": "y", "$value": 0}},
    },
    "/xyz/openbmc_project/sensors/temperature/Inlet": {
        "xyz.openbmc_project.Sensor.Value": {
            "Value": 41.5, "Unit": "xyz.openbmc_project.Sensor.Value.Unit.DegreesC"},
        "xyz.openbmc_project.Sensor.Threshold.Warning": {
            "WarningAlarmHigh": True, "WarningAlarmLow": False},
        "xyz.openbmc_project.Sensor.Threshold.Critical": {
            "CriticalAlarmHigh": False, "CriticalAlarmLow": False},
    },
}
DAEMON = f"""#!/bin/sh
env > "$BMC_SYSROOT/run/testdaemon.env"
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
outside=$!
sleep 1000 </dev/null >/dev/null 2>&1 &
echo "$outside $!" >> "$BMC_SYSROOT/run/testdaemon.children"
echo "test daemon up"
exec /usr/bin/python3 {SERVER} bmc.test.Sensors '{json.dumps(SENSORS)}'
"""
# Daemons that end by themselves: each start leaves a line in run/<name>.starts.
ENDING = """#!/bin/sh
echo start >> "$BMC_SYSROOT/run/$(basename "$0").starts"
exit {status}
"""
# The test daemons' programs and units (as they would be installed).
PROGRAMS = {
    "testdaemon": (DAEMON, "[Service]\nType=dbus\nBusName=bmc.test.Sensors\n"
                           "ExecStart=/usr/bin/testdaemon\nRestart=always\nRestartSec=300ms\n"),
    # Ends at once over and over, restarted after systemd's default 100 ms.
    "crashdaemon": (ENDING.format(status=3), "[Service]\nRestart=always\n"),
    # Ends cleanly, which on-failure does not restart.
    "oncedaemon": (ENDING.format(status=0), "[Service]\nRestart=on-failure\nRestartSec=0\n"),
}


def built_libdir():
    """The library directory of the real build, as meson itself reports it
    (relative to the root)."""
    out = subprocess.run(["meson", "introspect", "--buildoptions", str(paths.build_dir())],
                         capture_output=True, text=True, check=True).stdout
    opts = {o["name"]: o["value"] for o in json.loads(out)}
    return os.path.join(opts["prefix"], opts["libdir"]).lstrip("/")


OTHER_LIBDIRS = ("usr/lib64", "usr/lib/x86_64-linux-gnu")


def make_build(base, daemons, move_libs=False):
    """A build directory: a copy of the real stage plus the test daemon; with
    `move_libs`, its libraries in another directory than the real build's, as
    another machine's meson would install them."""
    build = base / "build"
    # Linked, not copied: the test only adds files of its own to it.
    shutil.copytree(paths.stage_dir(), build / "stage", symlinks=True, copy_function=os.link)
    (build / "sim").mkdir()
    layout = paths.layout()
    if move_libs:
        libdir = next(d for d in OTHER_LIBDIRS if d != layout["libdir"].lstrip("/"))
        real = build / "stage" / layout["libdir"].lstrip("/")
        moved = build / "stage" / libdir
        moved.parent.mkdir(parents=True, exist_ok=True)
        real.rename(moved)
        layout["libdir"] = "/" + libdir
    (build / "sim/layout.json").write_text(json.dumps(layout))
    for name, (program, unit) in PROGRAMS.items():
        exe = build / "stage" / layout["bindir"].lstrip("/") / name
        exe.parent.mkdir(parents=True, exist_ok=True)
        exe.write_text(program)
        exe.chmod(0o755)
        unit_file = build / "stage" / layout["unitdir"].lstrip("/") / f"{name}.service"
        unit_file.parent.mkdir(parents=True, exist_ok=True)
        unit_file.write_text(unit)
    tmpfiles = build / "stage/usr/lib/tmpfiles.d/testdaemon.conf"
    tmpfiles.parent.mkdir(parents=True, exist_ok=True)
    tmpfiles.write_text("# state of the test daemon\nd /var/lib/testdaemon 0700 root root -\n")
    (build / "sim/daemons.json").write_text(json.dumps(daemons))
    return build


@pytest.fixture
def sim(request):
    """(run bmcsim, board dir); the board is brought down at the end."""
    base = Path(tempfile.mkdtemp(prefix="bmc-cli-", dir="/tmp"))
    os.chmod(base, 0o755)
    marker = request.node.get_closest_marker("daemons")
    build = make_build(base, marker.args[0] if marker else ["testdaemon"],
                       request.node.get_closest_marker("moved_libs") is not None)
    board = base / "board"
    env = dict(os.environ, BMC_BUILD_DIR=str(build))
    env.pop("BMC_TIME_SCALE", None)

    def run(*args, check=True, timeout=120):
        r = subprocess.run([BMCSIM, *args], env=env, capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError(f"bmcsim {' '.join(args)}: status {r.returncode}\n"
                                 f"{r.stdout}\n{r.stderr}")
        return r

    run.env = env
    yield run, board
    subprocess.run([BMCSIM, "down", str(board)], env=env, capture_output=True)
    left = procs.marked_processes(board)
    shutil.rmtree(base, ignore_errors=True)
    assert not left, f"processes left behind: {left}"


def recorded_pids(board):
    return [p.pid for p in procs.load_all(board / "run/bmcsim/pids").values()]


def status_of(run, board, name):
    """The words after the pid on `name`'s line of `bmcsim status`."""
    for line in run("status", str(board), check=False).stdout.splitlines():
        fields = line.split()
        if fields and fields[0] == name:
            return " ".join(fields[4:])
    return None


def starts(board, name):
    f = board / "run" / f"{name}.starts"
    return len(f.read_text().splitlines()) if f.exists() else 0


def daemon_pid(board, name):
    return procs.load_all(board / "run/bmcsim/pids")[f"daemon-{name}"].pid


def children(board):
    """The processes each start of the test daemon started: [(in its group,
    outside it)], as (pid, start) pairs, oldest first."""
    out = []
    for line in (board / "run/testdaemon.children").read_text().splitlines():
        pids = [int(p) for p in line.split()]
        out.append([(p, procs.start_ticks(p)) for p in pids])
    return out


def test_a_killed_daemon_comes_back_after_its_restart_delay(sim):
    run, board = sim
    run("up", str(board))
    assert status_of(run, board, "daemon-testdaemon") == "running restarts 0"
    first = daemon_pid(board, "testdaemon")
    wait_until(lambda: (board / "run/testdaemon.children").exists(), message="its processes")
    (started,) = children(board)
    os.kill(first, signal.SIGKILL)
    wait_until(lambda: status_of(run, board, "daemon-testdaemon") == "running restarts 1",
               message="the daemon restarted")
    again = daemon_pid(board, "testdaemon")
    assert again != first and procs.alive(again)
    # As systemd stops a unit (KillMode=control-group): what the daemon
    # started ended with it, the process that left its group too, before
    # the new start.
    assert all(p[1] is not None for p in started), "both ran before the kill"
    assert not any(procs.alive(*p) for p in started)
    wait_until(lambda: len(children(board)) == 2, message="the new start's processes")
    assert all(procs.alive(*p) for p in children(board)[1])
    wait_until(lambda: len(run("sensors", str(board)).stdout.splitlines()) == 3 or None,
               message="its sensors back")
    log = (board / "run/bmcsim/log/supervisor.log").read_text()
    assert f"testdaemon: pid {first} ended with status -9" in log
    # Each SIGKILL is one more restart.
    os.kill(again, signal.SIGKILL)
    wait_until(lambda: status_of(run, board, "daemon-testdaemon") == "running restarts 2",
               message="the second restart")
    assert run("status", str(board), check=False).returncode == 0
    run("down", str(board))
    assert not procs.marked_processes(board)


@pytest.mark.daemons(["testdaemon", "crashdaemon", "oncedaemon"])
def test_a_daemon_that_ends_at_once_is_stopped_at_the_start_limit(sim):
    run, board = sim
    run("up", str(board))
    wait_until(lambda: status_of(run, board, "daemon-crashdaemon") ==
               "failed (start limit hit) restarts 4", message="the start limit")
    # StartLimitBurst=5: the first start and four restarts, then no more.
    assert starts(board, "crashdaemon") == 5
    # Restart=on-failure leaves a daemon that ended cleanly alone.
    wait_until(lambda: status_of(run, board, "daemon-oncedaemon") == "ended (status 0) restarts 0",
               message="the daemon that ended cleanly")
    assert starts(board, "oncedaemon") == 1
    assert status_of(run, board, "daemon-testdaemon") == "running restarts 0"
    assert run("status", str(board), check=False).returncode == 1
    run("down", str(board))
    assert starts(board, "crashdaemon") == 5


def test_up_env_sensors_down(sim):
    run, board = sim
    run("up", str(board))
    status = run("status", str(board)).stdout
    assert "daemon-testdaemon" in status and "fake-entitymanager" in status
    assert "ended" not in status
    assert "NIC slots: BitMask not served (nicbayd is not running)\n" in status
    pids = recorded_pids(board)

    exports = dict(line[len("export "):].split("=", 1)
                   for line in run("env", str(board)).stdout.splitlines())
    socket = f"unix:path={board}/run/dbus/system_bus_socket"
    assert exports == {"DBUS_SYSTEM_BUS_ADDRESS": socket, "BMC_SYSROOT": str(board),
                       "BMC_TIME_SCALE": "1", "LD_LIBRARY_PATH": f"{board}/{built_libdir()}"}

    daemon_env = dict(l.split("=", 1) for l in (board / "run/testdaemon.env").read_text()
                      .splitlines() if "=" in l)
    assert daemon_env["BMC_SYSROOT"] == str(board)
    assert daemon_env["BMC_TIME_SCALE"] == "1"
    assert daemon_env["DBUS_SYSTEM_BUS_ADDRESS"] == socket
    assert daemon_env["LD_LIBRARY_PATH"] == f"{board}/{built_libdir()}"
    assert (board / built_libdir() / "libbmcdbus.so.0").exists()
    assert stat.S_IMODE((board / "var/lib/testdaemon").stat().st_mode) == 0o700
    assert "test daemon up" in (board / "run/bmcsim/log/testdaemon.log").read_text()

    lines = wait_for(lambda: run("sensors", str(board)).stdout.splitlines(),
                     lambda out: len(out) == 3, message="three sensor lines")
    door, lid, inlet = lines
    assert door.split() == ["/xyz/openbmc_project/sensors/misc/Door", "1", "Asserted=0x0003"]
    assert lid.split() == ["/xyz/openbmc_project/sensors/misc/Lid", "2", "Asserted=0x0002",
                           "Enabled=0"]
    assert inlet.split() == ["/xyz/openbmc_project/sensors/temperature/Inlet", "41.5",
                             "DegreesC", "alarms=warning-high"]

    # The configuration manager announced its objects once the daemon ran.
    calls = run("calls", str(board), "entitymanager").stdout
    assert "Introspect" in calls    # the mapper looked at it

    run("down", str(board))
    assert not [p for p in pids if procs.alive(p)]
    assert not procs.marked_processes(board)          # the setsid'd child too
    assert not (board / "run/bmcsim/board.json").exists()
    assert run("sensors", str(board), check=False).returncode == 1


# The board's daemons load the system's libraries from wherever the build
# installed them: Debian's multiarch directory where meson detects it, lib64
# on a machine without dpkg-dev.
@pytest.mark.daemons(["eventfanout"])
@pytest.mark.moved_libs
def test_daemons_find_the_libraries_where_the_build_put_them(sim):
    run, board = sim
    run("up", str(board))
    from boardsim.client import Client
    with Client(f"unix:path={board}/run/dbus/system_bus_socket") as c:
        wait_until(lambda: c.has_owner("xyz.openbmc_project.sel-broadcast"),
                   message="eventfanout on the bus")
        pid = c.pid_of("xyz.openbmc_project.sel-broadcast")
    env = dict(e.split(b"=", 1) for e in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
               if b"=" in e)
    libdir = json.loads((Path(run.env["BMC_BUILD_DIR"]) / "sim/layout.json").read_text())["libdir"]
    assert env[b"LD_LIBRARY_PATH"].decode() == f"{board}{libdir}"
    assert "ended" not in run("status", str(board)).stdout


@pytest.mark.daemons(["nicbayd"])
def test_status_shows_the_nic_slots_mask(sim):
    run, board = sim
    run("up", str(board))
    wait_until(lambda: "NIC slots: BitMask 0x0014\n" in run("status", str(board)).stdout,
               message="the sample board's two cards in bmcsim status")


@pytest.mark.daemons(["coolplanload", "sundryident"])
def test_status_shows_the_drive_type_and_the_fru_dumps(sim):
    run, board = sim
    run("up", str(board))
    wait_until(lambda: "drive type: driveType 2\n" in run("status", str(board)).stdout,
               message="the sample board's drive type in bmcsim status")
    wait_until(lambda: "FRU dump /tmp/misc1_fru.bin (512 bytes): board 'SIM-BP-CTRL'"
               in run("status", str(board)).stdout, message="the sample board's dumps")

    shown = run("backplane", str(board), "1", "slotsize", "8").stdout
    assert "bay1: location 16  slotSize 8\n" in shown
    wait_until(lambda: "drive type: driveType 8\n" in run("status", str(board)).stdout,
               message="the new drive type")
    assert "bay3:" not in run("backplane", str(board), "3", "--remove").stdout
    assert run("backplane", str(board), "1", "size", "8", check=False).returncode == 1

    out = run("fru", str(board), "26", "0xa0", "--mux", "0xe4", "--channel", "2",
              "--name", "RISER-2").stdout
    assert out.startswith("bus 26 0xa0: 256-byte EEPROM, 1-byte offsets, behind 0xe4:2")
    spoiled = run("fru", str(board), "22", "0xa0", "--mux", "0xe4", "--channel", "0",
                  "--spoil", "version").stdout
    assert spoiled.startswith("bus 22 0xa0-e4c0: ") and "version 2" in spoiled
    run("host", str(board), "off")
    status = wait_for(lambda: run("status", str(board)).stdout,
                      lambda out: "misc2_fru.bin" in out, message="the rescan's three dumps")
    assert "FRU dump /tmp/misc2_fru.bin (512 bytes): board 'RISER-2' serial 'SIMM000001'" \
        in status
    assert "misc3_fru.bin" not in status


def test_up_signs_the_cpld_and_runs_the_syslog_sink(sim):
    run, board = sim
    run("up", str(board))
    assert "syslog" in run("status", str(board)).stdout
    # The board's key stays with the simulator; the system reads the public key.
    key = board / ".bmcsim/keys/cpld.pem"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert stat.S_IMODE(key.parent.stat().st_mode) == 0o700
    assert (board / "etc/shared_keys/cpld/X7R/cpld.pub").read_text().startswith(
        "-----BEGIN PUBLIC KEY-----")
    shown = run("cpld-image", str(board), "primary", "show").stdout
    assert "0x612BB043 (2100-class" in shown and "signature: verified" in shown
    assert stat.S_IMODE((board / "var/lib/cpld-auth").stat().st_mode) == 0o755

    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(b"<187>Jan  1 00:00:00 tool[7]: ERROR: [x]: seen", str(board / "dev/log"))
    wait_until(lambda: "local7.err tool[7]: ERROR: [x]: seen" in
               run("syslog", str(board)).stdout, message="the line in the board's syslog")
    run("down", str(board))
    assert not (board / "dev/log").exists()


def test_up_on_a_board_that_is_up(sim):
    run, board = sim
    run("up", str(board))
    again = run("up", str(board), check=False)
    assert again.returncode == 1 and "already up" in again.stderr
    before = set(recorded_pids(board))
    run("up", "--restart", str(board))
    after = set(recorded_pids(board))
    assert after and not before & after
    assert not [p for p in before if procs.alive(p)]


def test_commands_drive_the_fakes(sim):
    run, board = sim
    run("up", str(board))
    from boardsim.client import Client
    with Client(f"unix:path={board}/run/dbus/system_bus_socket") as c:
        run("host", str(board), "off")
        assert c.get(hoststate.BUS_NAME, hoststate.PATH, hoststate.INTERFACE,
                     "CurrentHostState") == hoststate.OFF
        run("os", str(board), "Inactive")
        assert c.get(osstate.BUS_NAME, osstate.PATH, osstate.INTERFACE,
                     "OperatingSystemState") == "Inactive"

        fru = "/xyz/openbmc_project/inventory/system/board/Baseboard_FRU"
        asset = "xyz.openbmc_project.Inventory.Decorator.Asset"
        run("inventory", str(board), "set", fru, asset, "SerialNumber", '"SIM9"')
        run("inventory", str(board), "set", fru, asset, "Model", "5")
        assert c.get(entitymanager.BUS_NAME, fru, asset, "SerialNumber") == "SIM9"
        # A write may give the property another type: 5 is uint64 by the board rules.
        assert signature_of(c.get(entitymanager.BUS_NAME, fru, asset, "Model")) == "t"

        new = board.parent / "extra.json"
        new.write_text(json.dumps({
            "/xyz/openbmc_project/inventory/system/board/Extra": {
                "xyz.openbmc_project.Configuration.Extra": {"Bus": {"$type": "y", "$value": 7}}}}))
        run("inventory", str(board), "add", str(new))
        listed = run("inventory", str(board), "list").stdout
        assert "/xyz/openbmc_project/inventory/system/board/Extra" in listed
        assert "Bus=7" in listed
        run("inventory", str(board), "announce")
        run("inventory", str(board), "remove",
            "/xyz/openbmc_project/inventory/system/board/Extra")
        assert "Extra" not in run("inventory", str(board), "list").stdout
        bad = run("inventory", str(board), "remove", "/xyz/openbmc_project/inventory/nope",
                  check=False)
        assert bad.returncode == 1 and "UnknownObject" in bad.stderr


@pytest.mark.daemons([])
def test_run_shows_the_fakes_and_an_empty_table_until_sigterm(sim):
    run, board = sim
    p = subprocess.Popen([BMCSIM, "run", str(board), "--interval", "0.2"], env=run.env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         stdin=subprocess.DEVNULL)
    seen = []
    try:
        for line in p.stdout:
            seen.append(line)
            if line.startswith("(no sensors)"):
                break
        pids = recorded_pids(board)
        p.send_signal(signal.SIGTERM)
        rest, _ = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    text = "".join(seen)
    assert re.search(r"^fakes:   (\d+) of \1 running$", text, re.M), text
    assert "(ended)" not in text
    assert "daemons: none built" in text
    assert p.returncode == 0 and "is down" in rest
    assert pids and not [x for x in pids if procs.alive(x)]


def test_refusals(sim, tmp_path):
    run, board = sim
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    (foreign / "precious").write_text("keep me")
    r = run("up", str(foreign), check=False)
    assert r.returncode == 1 and "not made by bmcsim" in r.stderr
    assert (foreign / "precious").exists()

    env = dict(run.env, BMC_BUILD_DIR=str(tmp_path / "nobuild"))
    r = subprocess.run([BMCSIM, "up", str(board)], env=env, capture_output=True, text=True)
    assert r.returncode == 1 and "make stage" in r.stderr
    assert run("env", str(board), check=False).returncode == 1


def test_power_commands(sim):
    """The power library's settings, the node manager and a PSU image on a board."""
    run, board = sim
    run("up", str(board))
    from boardsim.client import Client
    from boardsim.fakes import psuupdater
    # The sample board's two PSUs and backplane table.
    assert "presence 0=1 1=1 2=0" in run("power", str(board)).stdout
    assert run("shm", str(board), "20", "127155", "--length", "1").stdout == "02\n"
    out = run("power", str(board), "--presence", "2=1", "--fail", "InitPsuMgmtSem").stdout
    assert "presence 0=1 1=1 2=1" in out and "result InitPsuMgmtSem=-1" in out
    assert "+200.00 days" in run("nodemgr", str(board), "+200").stdout
    assert "absent" in run("nodemgr", str(board), "absent").stdout
    # Back again, as far ahead as it was.
    assert "+200.00 days" in run("nodemgr", str(board), "present").stdout

    out = run("psu-image", str(board), "abc123", "--model", "PSU_X").stdout
    assert "/xyz/openbmc_project/software/abc123" in out
    assert (board / "tmp/images/abc123/payload/psu_abc123.bin").stat().st_size == 4096
    obj = f"{psuupdater.SOFTWARE}/abc123"
    with Client(f"unix:path={board}/run/dbus/system_bus_socket") as c:
        assert c.get(psuupdater.BUS_NAME, obj, psuupdater.MODEL, "Model") == "PSU_X"
        assert c.get(psuupdater.BUS_NAME, obj, psuupdater.FILE_PATH, "Path") == \
            "/tmp/images/abc123"
    bad = run("psu-image", str(board), "a/b", check=False)
    assert bad.returncode == 1 and "letters, digits or underscores" in bad.stderr


def test_update_commands(sim):
    """Uploads as the software updater takes them, the apply time and the jobs."""
    import tarfile
    from boardsim.client import Client
    from boardsim.fakes import psuupdater, settings
    run, board = sim
    run("up", str(board))
    assert "apply time Immediate" in run("applytime", str(board)).stdout
    assert "apply time OnReset" in run("applytime", str(board), "onreset").stdout

    # A tar of the payload directory, published without its tool.
    work = board.parent
    (work / "img/sub").mkdir(parents=True)
    (work / "img/cpld.bin").write_bytes(b"\x01" * 300)
    (work / "img/sub/notes").write_text("n")
    with tarfile.open(work / "img.tar", "w") as t:
        t.add(work / "img", arcname=".")
    out = run("upload", str(board), "cpld", str(work / "img.tar"), "--id", "v1", "--version",
              "2.0", "--job", "J1", "--no-run").stdout
    assert f"{psuupdater.CPLD_BUS_NAME} {psuupdater.SOFTWARE}/v1: image /tmp/images/v1" in out
    assert (board / "tmp/images/v1/payload/cpld.bin").read_bytes() == b"\x01" * 300
    assert (board / "tmp/images/v1/payload/sub/notes").read_text() == "n"
    with Client(f"unix:path={board}/run/dbus/system_bus_socket") as c:
        obj = f"{psuupdater.SOFTWARE}/v1"
        assert c.get(psuupdater.CPLD_BUS_NAME, obj, psuupdater.JOB, "JobID") == "J1"
        assert c.get(psuupdater.CPLD_BUS_NAME, obj, psuupdater.START_TIME, "ActivationStartTime")
        assert c.get(settings.BUS_NAME, settings.APPLY_TIME_PATH, settings.APPLY_TIME,
                     "RequestedApplyTime") == settings.ON_RESET
    jobs = run("jobs", str(board)).stdout
    assert "cpld /xyz/openbmc_project/software/v1 Ready 0% JobID='J1' Version='2.0'" in jobs
    assert "job id file /var/lib/cpld-update/JobID: none" in jobs
    assert "job record /var/lib/cpldupdater/activating.xml: none" in jobs

    # A CPLD payload's Version is the one its head carries, alone or in a tar;
    # a file without a head keeps 1.0.0.
    run("cpld-payload", str(board), "pri", "/tmp/up/pri_x7r.jbcplus", "--version", "0x124")
    with tarfile.open(work / "pri.tar", "w") as t:
        t.add(board / "tmp/up/pri_x7r.jbcplus", arcname="payload/pri_x7r.jbcplus")
    for source, vid in ((board / "tmp/up/pri_x7r.jbcplus", "h1"), (work / "pri.tar", "h2"),
                        (work / "img/cpld.bin", "h3")):
        run("upload", str(board), "cpld", str(source), "--id", vid, "--no-run")
    jobs = run("jobs", str(board)).stdout
    for vid, version in (("h1", "1.2.4"), ("h2", "1.2.4"), ("h3", "1.0.0")):
        assert f"software/{vid} Ready 0% JobID='JobID_{vid}' Version='{version}'" in jobs, jobs

    # The job tool runs as the updater runs it: here it refuses, the update
    # being for later.
    (work / "one.bin").write_bytes(b"\x02" * 100)
    done = run("upload", str(board), "cpld", str(work / "one.bin"), check=False)
    assert done.returncode == 1
    assert "gate_flasher startUpdate" in done.stdout and "exited with status 1" in done.stdout
    assert "CPLD update is not supported" in done.stderr
    assert done.stdout.rstrip().endswith(": Ready 0%"), done.stdout

    # Tars with anything but relative regular files and directories are
    # refused, leaving nothing under tmp/images.
    images = sorted(p.name for p in (board / "tmp/images").iterdir())
    for name, member in (("link.tar", "link"), ("dots.tar", "../x")):
        with tarfile.open(work / name, "w") as t:
            info = tarfile.TarInfo(member)
            if member == "link":
                info.type, info.linkname = tarfile.SYMTYPE, "/etc/passwd"
                t.addfile(info)
            else:
                info.size = 1
                t.addfile(info, io.BytesIO(b"x"))
        bad = run("upload", str(board), "cpld", str(work / name), "--no-run", check=False)
        assert bad.returncode == 1 and "in the tar" in bad.stderr, bad
    assert not (board / "x").exists()
    assert sorted(p.name for p in (board / "tmp/images").iterdir()) == images
    bad = run("upload", str(board), "cpld", str(work / "one.bin"), "--id", "a/b", check=False)
    assert bad.returncode == 1 and "letters, digits or underscores" in bad.stderr


@pytest.mark.daemons(["supplycatalog", "ctrlcatalog"])
def test_psu_and_imgcheck_commands(sim):
    """A supply's component id written as the outside writer does, and the
    image validation's registrations and refusals."""
    run, board = sim
    run("up", str(board))
    out = run("imgcheck", str(board), "list").stdout
    assert "registrations: 4" in out
    assert "'25227' purpose 9 (PELMA) updater 'ctrl_flasher'" in out

    out = run("psu", str(board), "2", "component", "ABC", "--version", "1.4").stdout
    psu2 = "/xyz/openbmc_project/inventory/system/psu2"
    assert f"{psu2}: Present True, ComponentID 'ABC', Version '1.4'" in out
    assert "registered 'ABC' with supply_flasher, version '1.4'" in out
    out = run("psu", str(board), "2", "component", "").stdout
    assert f"{psu2}: Present False, ComponentID 'ABC'" in out
    assert "registered 'ABC'" not in out

    assert "register: next 1 refused" in run("imgcheck", str(board), "fail", "register").stdout
    out = run("psu", str(board), "1", "component", "P1").stdout
    assert "Present True" in out and "registered 'P1'" not in out
    calls = [json.loads(line) for line in run("imgcheck", str(board), "calls").stdout.splitlines()]
    assert calls[-1]["componentId"] == "P1" and calls[-1]["result"] == "refused"
    assert "refused" not in run("imgcheck", str(board), "list").stdout

    for bad in (("psu", str(board), "3", "component", "X"), ("psu", str(board), "1", "component"),
                ("imgcheck", str(board), "fail", "register", "many")):
        assert run(*bad, check=False).returncode != 0, bad


@pytest.mark.daemons(["wattkeeper", "supplycatalog", "ctrlcatalog", "progcatalog"])
def test_psu_and_controller_updates_on_the_board(sim, tmp_path):
    """A PSU image handed to the updater its component registered and carried
    out by the power daemon; a controller image whose unit reports through
    ctrl_flasher, and one whose unit the service manager refuses; the software
    inventory's items added, looked up and removed with busctl."""
    from boardsim.client import Client
    from boardsim.fakes import psuupdater as pu
    run, board = sim
    run("up", str(board))
    payload = tmp_path / "fw.bin"
    payload.write_bytes(b"\x11" * 2048)
    run("psu", str(board), "1", "component", "ABC")
    out = run("upload", str(board), "psu", str(payload), "--id", "psu1fw",
              "--component", "ABC").stdout
    assert "bmcsim: supply_flasher startUpdate psu1fw exited with status 0" in out
    refused = run("upload", str(board), "psu", str(payload), "--component", "NOPE",
                  check=False)
    assert refused.returncode == 1
    assert "no updater registered for component 'NOPE'" in refused.stderr

    out = run("upload", str(board), "ctrl", str(payload), "--id", "ctrlfw",
              "--component", "25227").stdout
    assert "Calling service file pelmaUpdate@ctrlfw.service" in out
    with Client(f"unix:path={board}/run/dbus/system_bus_socket") as c:
        def activation(service, version_id):
            return str(c.get(service, f"{pu.SOFTWARE}/{version_id}", pu.ACTIVATION,
                             "Activation"))
        active = pu.ACTIVATION_PREFIX + "Active"
        wait_until(lambda: activation(pu.BUS_NAME, "psu1fw") == active,
                   message="the PSU update done")
        assert int(c.get(pu.BUS_NAME, f"{pu.SOFTWARE}/psu1fw", pu.PROGRESS, "Progress")) == 100
        wait_until(lambda: activation(pu.CTRL_BUS_NAME, "ctrlfw") == active,
                   message="the controller update done")
        assert int(c.get(pu.CTRL_BUS_NAME, f"{pu.SOFTWARE}/ctrlfw", pu.PROGRESS,
                         "Progress")) == 100
        log = board / "run/bmcsim/log/ctrl-update.log"
        wait_until(lambda: "ctrl_flasher updatestatus JobID_ctrlfw 100 1: status 1" in
                   log.read_text(), message="the controller update's last report")
        assert "ctrl_flasher updatestatus JobID_ctrlfw 50 0: status 1\n" in log.read_text()

        c.control("org.freedesktop.systemd1", "FailMethod", "sssi",
                  ("", "StartUnit", "org.freedesktop.systemd1.NoSuchUnit", 1))
        r = run("upload", str(board), "ctrl", str(payload), "--id", "ctrlno", check=False)
        assert r.returncode == 1, r
        assert activation(pu.CTRL_BUS_NAME, "ctrlno") == pu.ACTIVATION_PREFIX + "Failed"

    # The software inventory, as an update component and a shell reach it.
    env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={board}/run/dbus/system_bus_socket"}
    inventory = ["xyz.openbmc_project.Software.Installed.Inventory",
                 "/xyz/openbmc_project/software",
                 "xyz.openbmc_project.Software.Installed.Inventory"]
    purpose = "xyz.openbmc_project.Software.Version.VersionPurpose."

    def busctl(*args):
        done = subprocess.run(["busctl", "--system", *args], env=env, capture_output=True,
                              text=True, timeout=30, check=False)
        assert done.returncode == 0, done
        return done.stdout

    item = "/xyz/openbmc_project/software/psu1fw"
    busctl("call", *inventory, "addProgCatalog", "ssss", item, "PSU_MODEL", "1.0.0",
           purpose + "PSU")
    assert busctl("call", *inventory, "progCatalogLookup", "s", "PSU_MODEL").strip() == \
        f's "{purpose}PSU"'
    assert busctl("get-property", inventory[0], item, "xyz.openbmc_project.Software.Version",
                  "Version").strip() == 's "1.0.0"'
    busctl("call", *inventory, "removeProgCatalog", "s", item)
    assert busctl("call", *inventory, "progCatalogLookup", "s", "PSU_MODEL").strip() == \
        f's "{purpose}Unknown"'


def test_up_keep_lays_the_tree_over_what_it_kept(sim):
    """--keep keeps the board's own files and empties run/ and tmp/; the
    staged tree's programs and libraries are linked, not copied, and a write
    of the board into any other file stays on the board."""
    run, board = sim
    run("up", str(board))
    stage = Path(run.env["BMC_BUILD_DIR"]) / "stage"
    kept = board / "var/lib/testdaemon/kept"
    kept.write_text("the board's own")
    (board / "tmp/scratch").write_text("gone at the next boot")
    unit = Path(paths.layout()["unitdir"].lstrip("/")) / "testdaemon.service"
    with open(board / unit, "r+") as f:          # a write in place, not a new file
        f.write("#")
    run("up", str(board), "--restart", "--keep")
    assert kept.read_text() == "the board's own"
    assert not (board / "tmp/scratch").exists()
    assert (stage / unit).read_text().startswith("[Service]")
    assert (board / unit).read_text().startswith("[Service]"), "laid out again"
    assert "ended" not in run("status", str(board)).stdout

    lib = next((board / built_libdir()).glob("libbmcdbus.so.*.*"))
    assert lib.stat().st_ino == (stage / built_libdir() / lib.name).stat().st_ino
    assert (board / unit).stat().st_ino != (stage / unit).stat().st_ino
    # The overlay of the sample board is the board's own copy too.
    pin_map = "usr/share/libpinmap/configurations/pin-mapping.json"
    assert (board / pin_map).stat().st_ino != (paths.BOARD_DATA / "root" / pin_map).stat().st_ino


def test_commands_refuse_what_does_not_exist(sim, tmp_path):
    run, board = sim
    for args, text in ((("down", str(tmp_path / "nosuch")), "does not exist"),
                       (("down", str(tmp_path)), "is not a board root")):
        r = run(*args, check=False)
        assert r.returncode == 1 and text in r.stderr, (args, r.stderr)

    # A socket path that is too long is refused before anything is laid out.
    deep = tmp_path / ("d" * 60) / ("e" * 60)
    r = run("up", str(deep), check=False)
    assert r.returncode == 1 and "longer than 107 bytes" in r.stderr
    assert not deep.exists()

    run("up", str(board))
    r = run("i2c", str(board), "99", "0x10", check=False)
    assert r.returncode == 1 and "I2C bus 99 does not exist on this board" in r.stderr
    assert "its buses: " in r.stderr
    r = run("os", str(board), "Foo", check=False)
    assert r.returncode == 2 and "invalid choice: 'Foo'" in r.stderr
    assert run("os", str(board), "Standby").returncode == 0


def test_up_tells_its_steps_on_a_terminal_only(sim):
    run, board = sim
    quiet = run("up", str(board)).stdout
    assert "laying out" not in quiet and quiet.startswith(f"bmcsim: {board} is up\n")
    # A terminal: script(1) gives the command one.
    told = subprocess.run(["script", "-qec", f"{BMCSIM} up --restart {board}", "/dev/null"],
                          env=run.env, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL).stdout
    steps = [re.sub(r"^bmcsim: +[\d.]+ s  ", "", line) for line in told.splitlines()
             if re.match(r"bmcsim: +[\d.]+ s  ", line)]
    assert [re.sub(r"^(\w+ )\d+", r"\1N", t) for t in steps] == [
        f"stopping {board}", f"laying out {board}", "starting the syslog sink and the bus",
        "starting N fake services", "starting N daemons", "announcing the configuration",
        "waiting for the sensors to settle", "3 sensors settled"], told


CPLD_UPDATE = ("xyz.openbmc_project.CPLD_AUR.update", "/xyz/openbmc_project/CPLD_AUR/update",
               "xyz.openbmc_project.CPLD_AUR.update")


@pytest.mark.daemons(["trustprobe", "gatesig_bridge", "gateflash_bridge"])
def test_up_returns_once_the_cpld_update_service_takes_updates(sim):
    run, board = sim
    # At this scale the start-up authentication outlasts the sensors'
    # settling by seconds.
    run("up", str(board), "--time-scale", "0.25")
    from boardsim.client import Client
    with Client(f"unix:path={board}/run/dbus/system_bus_socket") as c:
        # At once: the request is taken and fails on its payload (36), not
        # refused for an authentication the service has not seen end (1).
        rc = c.call(*CPLD_UPDATE, "cpldUpdateTrigger", "sss",
                    ("JID_up", "V1", "/media/hostfw/cpldupdate/none"), timeout=120)
    assert rc == 36
    assert "not recieved yet" not in run("syslog", str(board)).stdout
    ready = run("ready", str(board))
    assert ready.stdout == (f"bmcsim: {board} is ready: 1 sensors settled; the CPLD update "
                            "service takes updates\n")


def test_ready_says_when_the_cpld_authentication_has_not_ended(sim):
    run, board = sim
    # The update service without the authentication service: it never sees
    # the authentication end. (The library's up, which does not wait.)
    up = subprocess.run([paths.PYTHON, "-c", (
        "import sys; sys.path.insert(0, sys.argv[1]);"
        "from boardsim.board import Board;"
        "Board(sys.argv[2], time_scale=0.05).up(daemons=['gateflash_bridge'])"),
        str(paths.BMCSIM.parent), str(board)], env=run.env, capture_output=True, text=True,
        timeout=120)
    assert up.returncode == 0, up.stderr
    wait_until(lambda: "Auth status: " in run("syslog", str(board)).stdout,
               message="the update service's start")
    # Longer than the sensors' quiet second, so that only the authentication
    # is still waited for when the time is up, however busy the machine.
    r = run("ready", str(board), "--timeout", "5", check=False)
    assert r.returncode == 1
    assert r.stdout == (f"bmcsim: {board} is not ready: 0 sensors settled; the start-up CPLD "
                        "authentication has not ended: the CPLD update service refuses "
                        "updates\n")


def test_a_reader_that_leaves_ends_every_command_quietly(sim):
    run, board = sim
    run("up", str(board))
    # More syslog than a pipe's buffer holds: the reader leaves mid-output.
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        for n in range(400):
            s.sendto(b"<190>tool[7]: INFO: line %d of a long log, long enough to fill a pipe"
                     % n, str(board / "dev/log"))
    wait_until(lambda: "line 399 of" in run("syslog", str(board)).stdout,
               message="the lines in the board's syslog")
    b = str(board)
    for args, status, error in (
            (["--help"], 141, ""),
            (["status", b], 141, ""),
            (["syslog", b], 141, ""),
            (["sensors", b], 141, ""),
            (["env", b], 141, ""),
            (["jobs", b], 141, ""),
            (["nodemgr", b], 141, ""),
            # Errors still reach the terminal.
            (["sensors", str(board.parent / "none")], 1, "is not up")):
        p = subprocess.Popen([BMCSIM, *args], env=run.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        p.stdout.close()  # the reader leaves before the first line
        err = p.stderr.read()
        p.wait(timeout=60)
        assert p.returncode == status and (error in err if error else err == ""), (args, err)


@pytest.mark.daemons(["testdaemon", "trustprobe"])
def test_status_shows_the_cpld_authentication_and_the_root_of_trust(sim):
    run, board = sim
    run("up", str(board))
    status = wait_for(lambda: run("status", str(board)).stdout,
                      lambda out: "root of trust: ROT Value 0 (every check passed)\n" in out,
                      message="the root-of-trust sensor in bmcsim status")
    assert ("CPLD authentication: authStatus not served (gatesig_bridge is not running), "
            "AuthStatus file none\n") in status
    assert "CPLD update state: LinuxCPLDStatus none, UbootCPLDStatus PASS_auth\n" in status
    boot.set_auth_state(board, "AuthStatus", "FAIL")
    boot.set_auth_state(board, "LinuxCPLDStatus", "PASS_update_vacpending")
    status = run("status", str(board)).stdout
    assert "AuthStatus file 'FAIL'\n" in status
    assert "LinuxCPLDStatus 'PASS_update_vacpending'" in status


def test_the_run_screen_fits_the_terminal(sim):
    run, board = sim
    run("up", str(board))
    wait_until(lambda: len(run("sensors", str(board)).stdout.splitlines()) == 3 or None,
               message="the test daemon's sensors")
    saved = json.loads((board / "run/bmcsim/board.json").read_text())
    shown = {size: cli._screen(Board(board), saved["fakes"], saved["daemons"], size)[0]
             for size in ((60, 11), (200, 50))}
    small = shown[(60, 11)].splitlines()
    assert len(small) <= 11 and all(len(line) <= 60 for line in small), small
    assert small[0].startswith("bmcsim  ") and small[-1] == "Ctrl-C stops the board."
    assert any(line.startswith("... 2 more: bmcsim sensors") for line in small), small
    assert "daemons: 1 of 1 running" in small
    large = shown[(200, 50)].splitlines()
    assert [line.split()[0] for line in large if line.startswith(("misc/", "temperature/"))] \
        == ["misc/Door", "misc/Lid", "temperature/Inlet"]

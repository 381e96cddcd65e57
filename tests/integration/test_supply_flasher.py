"""supply_flasher, the PSU update job tool, on a board with the updater
fakes, the object mapper and the power daemon wattkeeper on the power
library stand-in: startUpdate hands the image to the power daemon and exits
with its result, updatestatus sets the job's progress and outcome on the PSU
updater, and every failure ends as it must. Each table runs on one board,
an image of its own per case."""

import pytest

import harness
from harness import bmcsim
from boardsim.fakes import psuupdater as pu
from boardsim.hw import power
from flashtools import ACT, image, prop, run, sets, usage

PSU = pu.BUS_NAME
PROPERTIES = "org.freedesktop.DBus.Properties"


@pytest.fixture
def fake_names():
    # The updaters and the object mapper, and what the power daemon reads.
    return ["psuupdater", "objectmapper", "hoststate", "settings", "timemanager"]


@pytest.fixture
def powerd(board, fakes, daemon):
    d = daemon("wattkeeper", ("5",))
    d.wait_output("main, Started powerdSignalHandler", stream="stderr")
    return d


def tool(board, *args):
    return run(board, "supply_flasher", *args)


def events(board):
    try:
        return [line.split(" Quor.1.0.", 1)[1]
                for line in (board.root / "var/log/redfish").read_text().splitlines()]
    except FileNotFoundError:
        return []


def test_start_hands_the_image_to_the_power_daemon_and_exits_with_its_result(
        board, fakes, powerd, dbus_client):
    cases = [
        # (result of the power library, exit status, final Activation)
        (0, 0, "Active"),
        # A refusal of the power daemon ends the job: Failed.
        (3, 3, "Failed"),
        # An exit status keeps 8 bits: 256 would read as success.
        (256, 1, "Failed"),
        (-256, 1, "Failed"),
        (-1, 1, "Failed"),
    ]
    for n, (result, status, activation) in enumerate(cases):
        v = f"img{n}"
        bmcsim(board, "power", "--update-result", str(result))
        firmware = image(board, fakes, "psu", v, model="PSU_MODEL_B")
        t = tool(board, "startUpdate", v)
        assert t.status == status, (result, t)
        assert f"Updating FW:{v} to PSU image:{firmware}\n" in t.stdout
        assert f"xyz.openbmc_project.powerd->UpdatePSUFirmware: {result}\n" in t.stdout
        assert ("no exit status" in t.stderr) == (status != result), t
        assert events(board) == ["RED069,PSU"] * (n + 1)
        call = power.read_calls(board.root, "psuFwUpdateAll")[-1]
        assert (call["image"], call["component"]) == (firmware, "PSU_MODEL_B")
        # The relay completes an update that the library ran (result 0).
        harness.wait_until(lambda: prop(dbus_client, PSU, v, "Activation") == ACT + activation,
                           message=f"Activation {activation} after result {result}")

    # A model that is empty still reaches the power daemon.
    bmcsim(board, "power", "--update-result", "0")
    image(board, fakes, "psu", "nomodel", model="")
    assert tool(board, "startUpdate", "nomodel").status == 0
    assert power.read_calls(board.root, "psuFwUpdateAll")[-1]["component"] == ""


def test_start_fails_before_the_power_daemon_is_called(board, fakes, dbus_client):
    cases = [
        # (what the image is like, standard error ends with, standard output ends with)
        ("no object", "Unable to get Image location\n", ""),
        ("payload a link", "Unable to get Image Path\n", ""),
        ("no payload directory", "Exception error\n", ""),
        ("staging refused", "Unable to set Version Id {v} to Staged\n"
                            "Unable to set Image to Activating for version Id {v}\n", ""),
        ("no power daemon", "", "startUpdate Exception info: sdbus::Error\n"),
    ]
    for n, (case, stderr, stdout) in enumerate(cases):
        v = f"img{n}"
        stderr = stderr.format(v=v)
        if case != "no object":
            image(board, fakes, "psu", v, payload={"payload a link": "link",
                                                   "no payload directory": None}.get(case, "file"))
        if case == "staging refused":
            fakes.psuupdater.fail("Set", "org.freedesktop.DBus.Error.AccessDenied")
        t = tool(board, "startUpdate", v)
        fakes.psuupdater.clear_failures()
        assert t.status == 1, (case, t)
        assert t.stderr.endswith(stderr), (case, t)
        assert t.stdout.endswith(stdout), (case, t)
        if case == "no object":
            assert t.stderr.startswith("Error making DBus call: "), t
        elif case == "no power daemon":
            # Nothing would ever end the job: it ends failed.
            assert prop(dbus_client, PSU, v, "Activation") == ACT + "Failed"
            assert events(board) == ["RED069,PSU"]
        else:
            assert prop(dbus_client, PSU, v, "Activation") == ACT + "Ready", case
            assert events(board) == []

    for version_id in ["", "../x", "a/b", "/etc", "a.b", "x" * 65, "a b"]:
        fakes.psuupdater.clear_calls()
        t = tool(board, "startUpdate", version_id)
        assert t.status == 1, (version_id, t)
        assert "Invalid Version Id" in t.stderr
        assert fakes.psuupdater.calls(interface=PROPERTIES) == [], version_id


def test_update_status_sets_progress_and_outcome(board, fakes, dbus_client):
    cases = [
        # (percentage, status, Progress, Activation, standard error)
        ("40", "0", 40, "Ready", ""),
        ("100", "1", 100, "Active", ""),
        ("60", "2", 60, "Failed", ""),
        ("60", "3", 60, "Failed", ""),
        ("101", "1", 0, "Ready", "Invalid Percentage completion 101 for Job ID {j}\n"),
        ("-1", "1", 0, "Ready", "Invalid Percentage completion -1 for Job ID {j}\n"),
        ("50", "4", 0, "Ready", "Invalid Update Status4 for Job ID {j}\n"),
        ("abc", "0", 0, "Ready", "Exception error\n"),
        ("20abc", "0", 0, "Ready", "Exception error\n"),
        ("50", "x", 0, "Ready", "Exception error\n"),
    ]
    for n, (percent, status, progress, activation, err) in enumerate(cases):
        v, j = f"img{n}", f"JobID_img{n}"
        image(board, fakes, "psu", v)
        fakes.psuupdater.clear_calls()
        t = tool(board, "updateStatus", j, percent, status)
        assert (t.status, t.stdout, t.stderr) == (1, "", err.format(j=j)), (percent, status, t)
        assert prop(dbus_client, PSU, v, "Progress") == progress
        assert prop(dbus_client, PSU, v, "Activation") == ACT + activation
        writes = len(sets(fakes, PSU, "Progress") + sets(fakes, PSU, "Activation"))
        assert writes == (0 if err else 1 if status == "0" else 2), (percent, status)

    t = tool(board, "updatestatus", "JobID_nobody", "30", "1")
    assert (t.status, t.stdout) == (1, "Job ID not found\n")


def test_update_status_goes_to_the_psu_updater_whoever_holds_the_job(board, fakes, dbus_client):
    # The job's object is the controller updater's; the PSU updater has none.
    image(board, fakes, "ctrl", "ctrl_only", job="JobID_elsewhere")
    fakes.psuupdater.clear_calls()
    t = tool(board, "updatestatus", "JobID_elsewhere", "30", "1")
    assert t.status == 1
    obj = f"{pu.SOFTWARE}/ctrl_only"
    assert t.stderr == (f"Unable to set update progress for Version Id {obj}\n"
                        "Unable to set update progress for Job ID JobID_elsewhere\n"
                        f"Unable to set update status for Version ID {obj}\n"
                        "Unable to set update status for Job ID JobID_elsewhere\n"), t
    assert prop(dbus_client, pu.CTRL_BUS_NAME, "ctrl_only", "Activation") == ACT + "Ready"
    assert sets(fakes, pu.CTRL_BUS_NAME, "Progress") == []


def test_command_words(board, fakes, powerd):
    exe = str(board.program("supply_flasher"))
    for args in [(), ("startupdatex", "v1"), ("startUpdate",), ("startUpdate", "v1", "v1"),
                 ("updatestatus", "JobID_v1", "1"), ("getjobstatus", "JobID_v1")]:
        t = tool(board, *args)
        assert (t.status, t.stdout, t.stderr) == (1, usage(exe, "PSU"), ""), args
    image(board, fakes, "psu", "v1")
    assert tool(board, "STARTUPDATE", "v1").status == 0
    t = tool(board, "UpdateStatus", "JobID_v1", "100", "1")
    assert (t.status, t.stderr) == (1, "")

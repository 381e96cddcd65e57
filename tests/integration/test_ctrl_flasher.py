"""ctrl_flasher, the controller update job tool, on a board with the updater
fakes, the object mapper and the service manager fake: startUpdate stages
the image and starts "pelmaUpdate@<id>.service" in mode replace, a unit the
service manager refuses fails the job, updatestatus sets the job's progress
and outcome on the controller updater, and an error that escapes a command
ends it with 255. Each table runs on one board, an image of its own per
case."""

import pytest

from boardsim.fakes import psuupdater as pu
from flashtools import ACT, image, prop, run, sets, usage

CTRL = pu.CTRL_BUS_NAME
PROPERTIES = "org.freedesktop.DBus.Properties"


@pytest.fixture
def fake_names():
    return ["psuupdater", "objectmapper", "systemd"]


def tool(board, *args):
    return run(board, "ctrl_flasher", *args)


def unit_starts(fakes):
    return [c["args"] for c in fakes.systemd.calls("StartUnit")]


def test_start_stages_the_image_and_then_starts_its_unit(board, fakes, dbus_client):
    firmware = image(board, fakes, "ctrl", "a3d2fe67")
    t = tool(board, "startUpdate", "a3d2fe67")
    assert (t.status, t.stderr) == (0, ""), t
    assert t.stdout == (f"Updating to Pelma FW at {firmware}\n"
                        "Calling service file pelmaUpdate@a3d2fe67.service\n")
    assert unit_starts(fakes) == [["pelmaUpdate@a3d2fe67.service", "replace"]]
    assert prop(dbus_client, CTRL, "a3d2fe67", "Activation") == ACT + "Staged"
    (staged,) = [c for c in fakes.psuupdater.calls("Set") if c.get("service") == CTRL]
    assert staged["time"] <= fakes.systemd.calls("StartUnit")[0]["time"]


def test_a_unit_that_does_not_start_fails_the_job(board, fakes, dbus_client):
    image(board, fakes, "ctrl", "refused")
    fakes.systemd.fail("StartUnit", "org.freedesktop.systemd1.NoSuchUnit", count=1)
    t = tool(board, "startUpdate", "refused")
    assert t.status == 1, t
    assert t.stderr == "Unable to start pelma update backend for version IDrefused\n"
    assert prop(dbus_client, CTRL, "refused", "Activation") == ACT + "Failed"

    image(board, fakes, "ctrl", "nomanager")
    fakes.systemd.stop()
    t = tool(board, "startUpdate", "nomanager")
    assert t.status == 1, t
    assert t.stderr.startswith("Error making DBus call: org.freedesktop.DBus.Error."), t
    assert prop(dbus_client, CTRL, "nomanager", "Activation") == ACT + "Failed"


def test_start_fails_before_the_unit(board, fakes, dbus_client):
    cases = [
        # (what the image is like, exit status, standard error ends with)
        ("no object", 1, "Unable to get Image location\n"),
        ("payload a link", 1, "Unable to get Image Path\n"),
        ("no payload directory", 255, "/payload: No such file or directory\n"),
        ("staging refused", 1, "Unable to set Version Id {v} to Staged\n"
                               "Unable to set Image to Activating\n"),
    ]
    for n, (case, status, stderr) in enumerate(cases):
        v = f"img{n}"
        if case != "no object":
            image(board, fakes, "ctrl", v, payload={"payload a link": "link",
                                                    "no payload directory": None}.get(case, "file"))
        if case == "staging refused":
            dbus_client.control(CTRL, "FailMethod", "sssi",
                                ("", "Set", "org.freedesktop.DBus.Error.AccessDenied", 1))
        t = tool(board, "startUpdate", v)
        assert t.status == status, (case, t)
        assert t.stderr.endswith(stderr.format(v=v)), (case, t)
        if case == "no payload directory":
            assert t.stderr.startswith("Exception Type:"), t
        if case != "no object":
            assert prop(dbus_client, CTRL, v, "Activation") == ACT + "Ready", case
    assert unit_starts(fakes) == []

    for version_id in ["", "../x", "a/b", "/etc", "a.b", "x" * 65, "a@b"]:
        fakes.psuupdater.clear_calls()
        t = tool(board, "startUpdate", version_id)
        assert t.status == 1, (version_id, t)
        assert "Invalid Version Id" in t.stderr
        assert fakes.psuupdater.calls(interface=PROPERTIES) == [], version_id
    assert unit_starts(fakes) == []


def test_update_status_sets_progress_and_outcome(board, fakes, dbus_client):
    cases = [
        # (percentage, status, exit status, Progress, Activation, standard error)
        ("50", "0", 1, 50, "Ready", ""),
        ("100", "1", 1, 100, "Active", ""),
        ("70", "2", 1, 70, "Failed", ""),
        ("70", "3", 1, 70, "Failed", ""),
        ("101", "0", 1, 0, "Ready", "Invalid Percentage completion 101 for Job ID {j}\n"),
        ("5", "9", 1, 0, "Ready", "Invalid Update Status9 for Job ID {j}\n"),
        ("abc", "0", 255, 0, "Ready", "Exception Type:not a whole decimal number\n"),
        ("50", "1x", 255, 0, "Ready", "Exception Type:not a whole decimal number\n"),
        ("99999999999", "0", 255, 0, "Ready", "Exception Type:number out of range\n"),
    ]
    for n, (percent, status, code, progress, activation, err) in enumerate(cases):
        v, j = f"img{n}", f"JobID_img{n}"
        image(board, fakes, "ctrl", v)
        fakes.psuupdater.clear_calls()
        t = tool(board, "updatestatus", j, percent, status)
        assert (t.status, t.stdout, t.stderr) == (code, "", err.format(j=j)), (percent, status)
        assert prop(dbus_client, CTRL, v, "Progress") == progress
        assert prop(dbus_client, CTRL, v, "Activation") == ACT + activation
        writes = len(sets(fakes, CTRL, "Progress") + sets(fakes, CTRL, "Activation"))
        assert writes == (0 if err else 1 if status == "0" else 2), (percent, status)

    # The job of another updater's object: the writes go to the controller
    # updater all the same, which has no such object.
    image(board, fakes, "psu", "psu_only", job="JobID_psu_only")
    t = tool(board, "updatestatus", "JobID_psu_only", "10", "0")
    assert t.stderr == (f"Unable to set update progress for Version Id {pu.SOFTWARE}/psu_only\n"
                        "Unable to set update progress for Job ID JobID_psu_only\n"), t
    assert prop(dbus_client, pu.BUS_NAME, "psu_only", "Progress") == 0
    t = tool(board, "updatestatus", "JobID_nobody", "30", "1")
    assert (t.status, t.stdout) == (1, "Job ID not found\n")


def test_command_words(board, fakes):
    exe = str(board.program("ctrl_flasher"))
    for args in [(), ("startUpdatex", "v1"), ("start", "v1"), ("updatestatus", "j", "1", "2", "3"),
                 ("getJobStatus", "j")]:
        t = tool(board, *args)
        assert (t.status, t.stdout, t.stderr) == (1, usage(exe, "PELMA"), ""), args
    image(board, fakes, "ctrl", "v1")
    assert tool(board, "StartUpdate", "v1").status == 0
    assert tool(board, "UPDATESTATUS", "JobID_v1", "100", "1").status == 1
    assert unit_starts(fakes) == [["pelmaUpdate@v1.service", "replace"]]

"""What the tests of the PSU and controller job tools share: uploaded images
on the updater fakes, the installed tool run as the updater runs it, and
the software object's properties."""

import json
import os
import subprocess

from boardsim.fakes import psuupdater as pu

ACT = pu.ACTIVATION_PREFIX


class Tool:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"<exit {self.status}\n{self.stdout}\n{self.stderr}>"


def run(board, name, *args):
    exe = str(board.program(name))
    done = subprocess.run([exe, *args], executable=exe, env=board.env(), capture_output=True,
                          text=True, timeout=90, stdin=subprocess.DEVNULL)
    return Tool(done.returncode, done.stdout, done.stderr)


def image(board, fakes, kind, version_id, payload="file", **values):
    """An uploaded image of `kind` (psu, ctrl): /tmp/images/ID with its
    payload ("file": one regular file; "link": only a symbolic link to one;
    None: no payload directory), and its software object (Ready)."""
    directory = f"/tmp/images/{version_id}"
    root = board.root / directory.lstrip("/")
    if payload is not None:
        (root / "payload").mkdir(parents=True, exist_ok=True)
        target = root / "firmware.bin"
        target.write_bytes(b"\xa5" * 512)
        if payload == "file":
            os.replace(target, root / "payload" / "fw.bin")
        else:
            (root / "payload" / "fw.bin").symlink_to(target)
    else:
        root.mkdir(parents=True, exist_ok=True)
    values.setdefault("path", directory)
    values.setdefault("model", "MODEL_A")
    fakes.psuupdater.control("AddSoftware", "sss", (kind, version_id, json.dumps(values)))
    return f"{directory}/payload/fw.bin"


def prop(client, service, version_id, name):
    iface = {"Activation": pu.ACTIVATION, "Progress": pu.PROGRESS}[name]
    return client.get(service, f"{pu.SOFTWARE}/{version_id}", iface, name)


def sets(fakes, service, prop_name):
    """The values of the root Sets of `prop_name` the updater `service` got."""
    return [c["args"][2] for c in fakes.psuupdater.calls("Set")
            if c.get("service") == service and c["args"][1] == prop_name]


def usage(program, part):
    return f"""
{program} Usage:

 Start {part} Update

{program} startUpdate <Version Id>
\t\tExample: {program} startUpdate a3d2fe67

 {part} Update Status

{program} updatestatus <Job ID> <Update Percentage> <Update Status>
\t\tUpdate Status:
\t\t\tUpdate Progressing:\t0
\t\t\tUpdate Complete:\t1
\t\t\tUpdate Failed:\t2
\t\tExample: {program}  updatestatus JobID_1234567890 20 1
"""

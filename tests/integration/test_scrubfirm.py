"""scrubfirm as installed on the sample board: the three names it is started
under, each on the board's own configuration and sample document, the
directories tmpfiles.d makes for the outputs, the tools' log with its
integers, a run as an ordinary user that cannot write the outputs, and the
inputs a shared /var/tmp may hold: links, FIFOs and other users' files."""

import json
import os
import stat
import subprocess

from harness import bmcsim

FORMATTED = "var/tmp/caseline/TROVROOT/formatted"
SAVED_INVENTORY = "var/tmp/caseline/TROVROOT/Package/savedInventory"


def run(board, name, *args, user=None, program=None, timeout=120):
    env = board.env()
    return subprocess.run([str(program or board.program(name)), *args], env=env,
                          capture_output=True, text=True, timeout=timeout, check=False, user=user)


def share_var_tmp(board):
    """The board's /var/tmp as a controller's is: root's, sticky, written by all."""
    os.chmod(board.root / "var/tmp", 0o1777)


def names(obj):
    """Every member name anywhere in a document."""
    if isinstance(obj, dict):
        return set(obj) | set().union(*(names(v) for v in obj.values()))
    if isinstance(obj, list):
        return set().union(set(), *(names(v) for v in obj))
    return set()


def test_the_output_directories_are_roots_and_the_names_are_links(board):
    for d in (FORMATTED, SAVED_INVENTORY):
        st = os.lstat(board.root / d)
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o755
        assert st.st_uid == 0
    for name in ("TulFilterJSON", "scrubinventory"):
        assert os.readlink(board.program(name)) == "scrubfirm"


def test_each_name_filters_its_sample_document(board):
    done = run(board, "TulFilterJSON", "/var/tmp/system.json")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    system = json.loads((board.root / FORMATTED / "SystemData.json").read_text())
    gone = {"MACAddress", "IPv4Address", "IPv6Address", "HostName", "UserName", "Password",
            "Enabled", "AssetTag", "SerialNumber", "UUID"}
    assert names(system) & gone == set()
    assert {"LinkSpeed", "Role", "RoleId", "Model", "Cores"} <= names(system)
    # The input stays as collected.
    assert "MACAddress" in (board.root / "var/tmp/system.json").read_text()

    done = run(board, "scrubinventory", "/var/tmp/inventory.json")
    assert done.returncode == 0, done.stderr
    saved = json.loads((board.root / SAVED_INVENTORY / "Inventory.json").read_text())
    assert list(saved) == ["TimeStamp", "Inventory"]
    kept = [next(e for e in record if isinstance(e, str)) for record in saved["Inventory"]]
    assert kept == ["CPU", "DIMM", "PSU"]
    assert names(saved["Inventory"]) & {"SerialNumber", "PPIN", "UUID"} == set()

    before = json.loads((board.root / "var/tmp/bios.json").read_text())
    done = run(board, "scrubfirm", "/var/tmp/bios.json")
    assert done.returncode == 0, done.stderr
    after = json.loads((board.root / "var/tmp/bios.json").read_text())
    assert after["BiosInventory"]["Attributes"] == {"BootMode": "UEFI", "QuietBoot": "Enabled"}
    assert after["BiosInventory"]["Versions"] == {"BiosVersion": "1.2.3", "BiosDate": "2024-01-31"}
    assert after["Settings"]["Boot"] == {"BootOrder": before["Settings"]["Boot"]["BootOrder"]}
    assert sorted(os.listdir(board.root / "var/tmp")) == sorted(
        ["bios.json", "bios-array.json", "caseline", "inventory.json", "system.json"])


def test_failures_are_logged_with_their_integers_and_trace_on_request(board):
    done = run(board, "TulFilterJSON", "/var/tmp/missing.json")
    assert done.returncode == 255
    line = "File not accessible for reading: /var/tmp/missing.json - error: No such file or directory"
    assert done.stderr == line + "\n"
    assert bmcsim(board, "tul", "--log").splitlines() == ["24 5 " + line]

    # BIOS attributes: a missing input ends quietly.
    done = run(board, "scrubfirm", "/var/tmp/missing.json")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")

    bmcsim(board, "tul", "--log-level", "7")
    assert run(board, "scrubfirm", "/var/tmp/bios-array.json").returncode == 0
    log = bmcsim(board, "tul", "--log").splitlines()
    assert "24 7 first array len : 2 -  type 5" in log
    assert "8 7 Outer Ekey: BiosBootMode" in log
    assert "24 7 Second Warray: 0 - index type 6" in log


def test_an_ordinary_user_cannot_write_the_outputs(board):
    # The document is readable by all; the output directory is root's.
    done = run(board, "TulFilterJSON", "/var/tmp/system.json", user="nobody")
    assert done.returncode == 255
    assert done.stderr.startswith("File not opened for write: /var/tmp/caseline/TROVROOT/"
                                  "formatted/SystemData.json - error: ")
    assert not (board.root / FORMATTED / "SystemData.json").exists()
    assert os.listdir(board.root / FORMATTED) == []


def test_a_link_or_a_fifo_in_var_tmp_is_refused_at_once(board):
    share_var_tmp(board)
    secret = board.root / "etc/secret.json"
    secret.write_text('{"BiosInventory": {"Attributes": {"AdminPassword": "hunter2"}}}')
    os.chmod(secret, 0o600)
    planted = board.root / "var/tmp/planted.json"
    os.symlink(secret, planted)
    fifo = board.root / "var/tmp/fifo.json"
    os.mkfifo(fifo, 0o666)
    for path, error in ((planted, "Too many levels of symbolic links"),
                        (fifo, "Invalid argument")):
        name = "/var/tmp/" + path.name
        for tool in ("TulFilterJSON", "scrubinventory", "scrubfirm"):
            # A FIFO opened for reading would wait for a writer for ever.
            done = run(board, tool, name, timeout=30)
            assert done.returncode == 255, (tool, name)
            assert done.stderr == f"File not accessible for reading: {name} - error: {error}\n"
    assert os.readlink(planted) == str(secret), "the link stays a link"
    assert "hunter2" in secret.read_text()
    assert not (board.root / FORMATTED / "SystemData.json").exists()
    assert not (board.root / SAVED_INVENTORY / "Inventory.json").exists()


def test_another_users_document_keeps_its_owner_and_mode(board):
    share_var_tmp(board)
    bios = board.root / "var/tmp/bios.json"
    os.chown(bios, 65534, 65534)
    os.chmod(bios, 0o600)
    done = run(board, "scrubfirm", "/var/tmp/bios.json")
    assert (done.returncode, done.stderr) == (0, "")
    st = os.stat(bios)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o600)
    assert json.loads(bios.read_text())["BiosInventory"]["Attributes"] == {
        "BootMode": "UEFI", "QuietBoot": "Enabled"}
    # The rewrite left nothing beside it.
    assert sorted(os.listdir(board.root / "var/tmp")) == sorted(
        ["bios.json", "bios-array.json", "caseline", "inventory.json", "system.json"])


def test_the_mode_is_the_program_name_not_its_folder(board, tmp_path):
    folder = tmp_path / "scrubfirm-tools"
    folder.mkdir()
    (folder / "scrubinventory").symlink_to(board.program("scrubfirm"))
    before = (board.root / "var/tmp/inventory.json").read_text()
    done = run(board, "scrubinventory", "/var/tmp/inventory.json",
               program=folder / "scrubinventory")
    assert done.returncode == 0, done.stderr
    assert (board.root / "var/tmp/inventory.json").read_text() == before, "not rewritten in place"
    saved = json.loads((board.root / SAVED_INVENTORY / "Inventory.json").read_text())
    assert [next(e for e in r if isinstance(e, str)) for r in saved["Inventory"]] == [
        "CPU", "DIMM", "PSU"]

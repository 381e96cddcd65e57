"""The simulator's side of a CPLD update: the payload files `bmcsim
cpld-payload` makes (head, image, signature; the zipped JED of the
secondary CPLD), the boot loader programming the primary CPLD from an
update payload's raw copy (the head skipped, the revision groups set from
its version), and the SPI bridge's injected failures as `bmcsim
cpld-image DIR secondary` shows them."""

import io
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

SIM = os.environ["BMC_SIM_DIR"]
sys.path.insert(0, SIM)
from boardsim import jed  # noqa: E402
from boardsim.commands import cpld_payload as payload_command  # noqa: E402
from boardsim.hw import boot, cpld, cpld_image, cpld_payload  # noqa: E402

SAMPLE_PIN_MAP = os.environ["SAMPLE_PIN_MAP"]
BMCSIM = [sys.executable, str(Path(SIM) / "bmcsim")]
STAGED = "/media/hostfw/cpldupdate/V1/payload"


@pytest.fixture(scope="session")
def board_key(tmp_path_factory):
    """One key for the session: making a 4096-bit key takes seconds."""
    key = tmp_path_factory.mktemp("key") / "cpld.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:4096", "-out", str(key)], check=True, capture_output=True)
    return key


@pytest.fixture
def board(tmp_path, board_key, monkeypatch):
    """A board root with the sample pin map, the board key, signed primary
    and secondary CPLDs, the raw eMMC device and the board's versions
    (1.2.3, at least 1.0.0)."""
    monkeypatch.setenv(cpld_image.KEY_ENV, str(board_key))
    root = tmp_path / "board"
    pin_map = root / "usr/share/libpinmap/configurations/pin-mapping.json"
    pin_map.parent.mkdir(parents=True)
    shutil.copy(SAMPLE_PIN_MAP, pin_map)
    cpld_image.ensure_key(root)
    cpld_image.make(root)
    cpld_image.make_secondary(root)
    boot.make_emmc(root)
    cpld_payload.set_board_version(root, 0x123)
    return root


def bmcsim(*args, status=0):
    r = subprocess.run([*BMCSIM, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert r.returncode == status, r.stderr
    return r.stdout


def staged(board, name):
    return (board / STAGED.lstrip("/") / name).read_bytes()


def test_a_primary_payload_is_the_head_the_image_and_the_signature(board):
    out = bmcsim("cpld-payload", board, "pri", f"{STAGED}/pri_x7r.jbcplus")
    assert "524288 bytes, level 'pri', version 0x124, count 1, type 'jbc'" in out
    data = staged(board, "pri_x7r.jbcplus")
    assert len(data) == 524288
    assert cpld_payload.parse_head(data) == ("pri", 0x124, 1, "jbc")
    assert data[36:40] == (0x124).to_bytes(4, "little")
    image = cpld_image.read_image(board)
    assert data[512:512 + len(image)] == image
    assert not any(data[512 + len(image):-512])
    assert cpld_image.verify(board, data[:-512], data[-512:])

    bmcsim("cpld-payload", board, "pri", f"{STAGED}/other.jbcplus", "--version", "0x0ff",
           "--count", "2", "--level", "pri x7r", "--type", "bin", "--size", "1024")
    other = staged(board, "other.jbcplus")
    assert len(other) == 1024
    assert cpld_payload.parse_head(other) == ("pri x7r", 0x0FF, 2, "bin")
    assert cpld_image.verify(board, other[:-512], other[-512:])

    bmcsim("cpld-payload", board, "pri", f"{STAGED}/bad.jbcplus", "--tamper")
    bad = staged(board, "bad.jbcplus")
    assert cpld_payload.parse_head(bad) == ("pri", 0x124, 1, "jbc")
    assert not cpld_image.verify(board, bad[:-512], bad[-512:])


def test_a_secondary_payload_carries_the_secondary_cpld_as_a_zipped_jed(board):
    bmcsim("cpld-payload", board, "sec", f"{STAGED}/sec_x7r.jedplus")
    data = staged(board, "sec_x7r.jedplus")
    assert cpld_payload.parse_head(data)[0::3] == ("sec", "zip")
    assert cpld_image.verify(board, data[:-512], data[-512:])
    with zipfile.ZipFile(io.BytesIO(data[512:-512])) as z:
        assert z.namelist() == ["pem.jed"]
        text = z.read("pem.jed").decode()
    assert text == jed.from_secondary(board)
    cfg = cpld_image.pem_path(board, "cfg").read_bytes()
    ufm = cpld_image.pem_path(board, "ufm").read_bytes()
    lines = text.splitlines()
    start = lines.index("L000000") + 1
    assert lines[start] == jed.bits(cfg[:16])
    # The user flash section: the last 32 pages, where the signature is.
    assert f"L{(3198 + 639 - 32) * 128:06d}" in lines
    assert lines[lines.index("NOTE TAG DATA*") + 2] == jed.bits(ufm[-512:-496])
    assert "UH0021000B*" in lines

    # An archive as it is.
    archive = board / "srv.zip"
    archive.write_bytes(b"PK not really")
    bmcsim("cpld-payload", board, "sec", f"{STAGED}/raw.jedplus", "--zip", archive)
    assert staged(board, "raw.jedplus")[512:-512] == b"PK not really"
    bmcsim("cpld-payload", board, "pri", f"{STAGED}/x.jbcplus", "--zip", archive, status=1)


def update_request(board, copy):
    boot.write_raw(board, copy)
    cpld.write_number(board, boot.UPD_REQ_GROUP, 0x01)
    boot.set_auth_state(board, "LinuxCPLDStatus", "PASS_update_req")


def test_the_boot_loader_programs_an_update_and_takes_its_version(board):
    bmcsim("cpld-payload", board, "pri", f"{STAGED}/pri_x7r.jbcplus", "--version", "0x2a7")
    image = cpld_image.read_image(board)
    cpld_image.tamper(board)
    update_request(board, staged(board, "pri_x7r.jbcplus"))

    assert boot.boot_loader(board) == "PASS_update_vacpending"
    assert cpld_image.read_image(board) == image
    assert cpld_payload.board_version(board) == 0x2A7
    assert [cpld.read_number(board, n) for n in (1767, 1768, 1769)] == [2, 0xA, 7]
    assert cpld.read_number(board, boot.UPD_REQ_GROUP) == 0
    assert "verified by the board key: primary image 0x612BB043" in bmcsim("emmc", board)


def test_the_boot_loader_refuses_a_tampered_update(board):
    bmcsim("cpld-payload", board, "pri", f"{STAGED}/pri_x7r.jbcplus", "--tamper")
    cpld_image.tamper(board)
    tampered = cpld_image.read_image(board)
    update_request(board, staged(board, "pri_x7r.jbcplus"))
    assert boot.boot_loader(board) == "FAIL_update"
    assert cpld_image.read_image(board) == tampered
    assert cpld_payload.board_version(board) == 0x123


def test_a_recovery_image_has_no_head(board):
    boot.make_recovery(board)
    image = cpld_image.read_image(board)
    cpld_image.tamper(board)
    boot.write_raw(board, boot.recovery_path(board).read_bytes())
    cpld.write_number(board, boot.UPD_REQ_GROUP, 0x01)
    boot.set_auth_state(board, "LinuxCPLDStatus", "PASS_recover_req")
    assert boot.boot_loader(board) == "PASS_recover"
    assert cpld_image.read_image(board) == image
    assert cpld_payload.board_version(board) == 0x123


def test_the_bridge_failures_as_shown(board):
    out = bmcsim("cpld-image", board, "secondary", "fail-row", "7", "3", "--after", "5")
    assert "failing row: row 7 (LSC_PROG_INCR_NV): the next 3 refused after 5 more" in out
    out = bmcsim("cpld-image", board, "secondary", "corrupt-page", "9", "--ufm")
    assert "corrupt page: ufm page 9" in out
    out = bmcsim("cpld-image", board, "secondary", "fail-row", "7", "0")
    assert "failing row: none" in out
    assert "corrupt page: none" in bmcsim("cpld-image", board, "secondary", "corrupt-page", "none")
    bmcsim("cpld-image", board, "secondary", "fail-row", "17", status=1)
    # A new device starts without either.
    bmcsim("cpld-image", board, "secondary", "fail-row", "3")
    out = bmcsim("cpld-image", board, "secondary", "make")
    assert "failing row: none" in out


def test_the_board_gets_the_machines_unzip(tmp_path):
    payload_command.prepare_board(tmp_path)
    link = tmp_path / "usr/bin/unzip"
    assert link.is_symlink() and os.readlink(link) == "/usr/bin/unzip"
    payload_command.prepare_board(tmp_path)  # kept as it is
    assert os.readlink(link) == "/usr/bin/unzip"

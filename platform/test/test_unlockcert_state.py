"""The certificate library against certificates made by the openssl command
line (the simulator's signer, boardsim.hw.debugcap): what it accepts and
keeps, what it refuses and why, the grants and revokes, and the simulator's
view of it (`bmcsim debugcap`)."""

import ctypes
import datetime
import os
import stat
from pathlib import Path

import pytest

from boardsim.hw import debugcap, tftp

SERIAL, MAC = "SIM0000001", "02:bc:5a:00:00:01"
OK, ARGUMENT, NO_REQUEST, NOT_FOUND, FORMAT, NO_ANCHOR, SIGNATURE = 0, 2, 3, 4, 5, 6, 7
NOT_YET_VALID, EXPIRED, IDENTITY, NOT_GRANTED = 8, 9, 10, 11
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
DAY = datetime.timedelta(days=1)


def tm(lib, year, month, day, hour=0, minute=0, second=1):
    return lib.Tm(tm_year=year - 1900, tm_mon=month - 1, tm_mday=day, tm_hour=hour,
                  tm_min=minute, tm_sec=second)


def unblock(lib, serial=SERIAL, mac=MAC, start=(2025, 1, 1), end=(2025, 1, 31), text=b"ticket"):
    identity = lib.Identity()
    base = ctypes.addressof(identity)
    ctypes.memmove(base + lib.Identity.serviceTag.offset, serial, min(len(serial), 32))
    ctypes.memmove(base + lib.Identity.macAddress.offset, mac, min(len(mac), 18))
    return lib.unlockcert_unblock(text, tm(lib, *start), tm(lib, *end, 23, 0, 1), 1, 2, 3,
                                  identity)


def transfer(root):
    return Path(root) / debugcap.TRANSFER


def upload(lib, root, name, pem):
    transfer(root).mkdir(parents=True, exist_ok=True)
    (transfer(root) / name).write_bytes(pem)
    return lib.unlockcert_cert_uploaded(name.encode())


def grant(root, caps=("rootshellash",), serial=SERIAL, mac=MAC, start=NOW - DAY,
          end=NOW + 30 * DAY, signer=None):
    return debugcap.issue(root, caps, serial, mac, start, end, signer=signer)


@pytest.fixture
def board(root):
    debugcap.ensure_signer(root)
    return Path(root)


@pytest.fixture
def requested(board, unlockcert):
    assert unblock(unlockcert, serial=SERIAL.encode(), mac=MAC.encode()) == OK
    return board


def test_the_unblock_request_is_recorded_and_written_for_the_signer(board, unlockcert):
    assert unblock(unlockcert, serial=SERIAL.encode(), mac=MAC.upper().encode()) == OK
    request = debugcap.last_request(board)
    assert request == {"request": "ticket", "start": "2025-01-01T00:00:01Z",
                       "end": "2025-01-31T23:00:01Z", "values": [1, 2, 3],
                       "serviceTag": SERIAL, "macAddress": MAC.upper()}
    sent = transfer(board) / debugcap.REQUEST_FILE
    assert stat.S_IMODE(os.stat(board / debugcap.STORE / "request.json").st_mode) == 0o600
    assert stat.S_IMODE(sent.stat().st_mode) == 0o600
    assert '"serviceTag": "SIM0000001"' in sent.read_text()


@pytest.mark.parametrize("serial,mac,start", [
    (b"", MAC.encode(), (2025, 1, 1)),
    (b"S" * 32, MAC.encode(), (2025, 1, 1)),               # no terminator in its field
    (SERIAL.encode(), b"02:bc:5a:00:00", (2025, 1, 1)),
    (SERIAL.encode(), b"02-bc-5a-00-00-01", (2025, 1, 1)),
    (SERIAL.encode(), b"02:bc:5a:00:00:0g", (2025, 1, 1)),
    (SERIAL.encode(), b"", (2025, 1, 1)),
    (SERIAL.encode(), MAC.encode(), (2025, 2, 31)),          # no such day
], ids=["empty-serial", "long-serial", "short-mac", "dashes", "not-hex", "empty-mac",
        "february-31"])
def test_a_malformed_identity_or_date_is_refused(board, unlockcert, serial, mac, start):
    assert unblock(unlockcert, serial=serial, mac=mac, start=start) == ARGUMENT
    assert debugcap.last_request(board) is None
    assert not (transfer(board) / debugcap.REQUEST_FILE).exists()


def other_signer(root):
    key, cert = Path(root) / "other.key", Path(root) / "other.pem"
    debugcap.make_signer(key, cert, name="Someone else")
    return key, cert


@pytest.mark.parametrize("case,expected", [
    ("valid", OK),
    ("mac-in-capitals", OK),
    ("expired", EXPIRED),
    ("future", NOT_YET_VALID),
    ("another-ca", SIGNATURE),
    ("tampered", SIGNATURE),
    ("wrong-serial", IDENTITY),
    ("wrong-mac", IDENTITY),
    ("not-a-certificate", FORMAT),
    ("the-anchor-itself", FORMAT),
])
def test_an_uploaded_certificate_is_kept_only_when_it_holds(requested, unlockcert, case,
                                                            expected):
    root = requested
    pem = {
        "valid": lambda: grant(root),
        "mac-in-capitals": lambda: grant(root, mac=MAC.upper()),
        "expired": lambda: grant(root, start=NOW - 30 * DAY, end=NOW - DAY),
        "future": lambda: grant(root, start=NOW + DAY, end=NOW + 30 * DAY),
        "another-ca": lambda: grant(root, signer=other_signer(root)),
        "tampered": lambda: debugcap.tamper(grant(root), SERIAL.encode()),
        "wrong-serial": lambda: grant(root, serial="SIM0000002"),
        "wrong-mac": lambda: grant(root, mac="02:bc:5a:00:00:02"),
        "not-a-certificate": lambda: b"hello\n",
        "the-anchor-itself": lambda: (root / debugcap.TRUST_ANCHOR).read_bytes(),
    }[case]()
    assert upload(unlockcert, root, "grant.pem", pem) == expected
    kept = debugcap.kept(root)
    if expected == OK:
        assert [what[2] for _, what in kept] == [["rootshellash"]]
        (name, _), = kept
        assert stat.S_IMODE((root / debugcap.STORE / name).stat().st_mode) == 0o600
        assert not (transfer(root) / "grant.pem").exists(), "the upload is taken in"
    else:
        assert kept == []
        assert (transfer(root) / "grant.pem").exists()


def test_an_upload_needs_a_request_an_anchor_and_a_plain_regular_file(board, unlockcert, capfd):
    pem = grant(board)
    assert upload(unlockcert, board, "grant.pem", pem) == NO_REQUEST
    assert unblock(unlockcert, serial=SERIAL.encode(), mac=MAC.encode()) == OK
    for name in (b"", b"../grant.pem", b".grant.pem", b"-grant.pem", b"a/b", b"x" * 65):
        assert unlockcert.unlockcert_cert_uploaded(name) == ARGUMENT, name
    assert unlockcert.unlockcert_cert_uploaded(b"missing.pem") == NOT_FOUND
    # A link planted in the transfer directory is not followed.
    outside = board / "elsewhere.pem"
    outside.write_bytes(pem)
    (transfer(board) / "link.pem").symlink_to(outside)
    assert unlockcert.unlockcert_cert_uploaded(b"link.pem") == NOT_FOUND
    (transfer(board) / "dir.pem").mkdir()
    assert unlockcert.unlockcert_cert_uploaded(b"dir.pem") == NOT_FOUND

    anchor = board / debugcap.TRUST_ANCHOR
    saved = anchor.read_bytes()
    anchor.unlink()
    assert unlockcert.unlockcert_cert_uploaded(b"grant.pem") == NO_ANCHOR
    anchor.write_bytes(b"no certificate here\n")
    assert unlockcert.unlockcert_cert_uploaded(b"grant.pem") == NO_ANCHOR
    anchor.write_bytes(saved)
    assert unlockcert.unlockcert_cert_uploaded(b"grant.pem") == OK
    assert "no trust anchor" in capfd.readouterr().err


def invoke(lib, capability):
    buffer = (ctypes.c_uint8 * 188)()
    result = lib.unlockcert_invoke(capability, buffer)
    return result, bytes(buffer).split(b"\0")[0].decode()


def test_a_capability_is_granted_only_by_a_kept_valid_certificate(requested, unlockcert):
    root = requested
    assert invoke(unlockcert, b"rootshellash") == (NOT_GRANTED, "")
    pem = grant(root)
    assert upload(unlockcert, root, "grant.pem", pem) == OK
    assert invoke(unlockcert, b"rootshellash") == (OK, debugcap.fingerprint(pem))
    assert invoke(unlockcert, b"Arev2Xrev")[0] == NOT_GRANTED
    assert invoke(unlockcert, b"ROOTSHELLASH")[0] == NOT_GRANTED
    assert invoke(unlockcert, b"")[0] == ARGUMENT
    assert invoke(unlockcert, b"x" * 64)[0] == ARGUMENT
    # One that has expired since it was kept grants nothing.
    (name, _), = debugcap.kept(root)
    (root / debugcap.STORE / name).write_bytes(grant(root, start=NOW - 30 * DAY, end=NOW - DAY))
    assert invoke(unlockcert, b"rootshellash")[0] == NOT_GRANTED
    granted = [c for c in debugcap.calls(root)
               if c["call"] == "unlockcert_invoke" and "capability" in c]
    assert [(c["capability"], c["result"]) for c in granted] == [
        ("rootshellash", NOT_GRANTED), ("rootshellash", OK), ("Arev2Xrev", NOT_GRANTED),
        ("ROOTSHELLASH", NOT_GRANTED), ("rootshellash", NOT_GRANTED)]
    assert granted[1]["granted_by"] == name


def test_the_revokes_delete_what_grants_their_capability(requested, unlockcert):
    root = requested
    assert upload(unlockcert, root, "shell.pem", grant(root, caps=("rootshellash",))) == OK
    assert upload(unlockcert, root, "a2x.pem", grant(root, caps=("Arev2Xrev",))) == OK
    assert upload(unlockcert, root, "both.pem",
                  grant(root, caps=("Arev2Xrev", "rootshellash"))) == OK
    assert len(debugcap.kept(root)) == 3
    assert unlockcert.unlockcert_revoke() == OK
    assert [what[2] for _, what in debugcap.kept(root)] == [["Arev2Xrev"]]
    assert unlockcert.unlockcert_revoke() == NOT_GRANTED
    assert unlockcert.unlockcert_revoke_a2x_cert() == OK
    assert debugcap.kept(root) == []
    assert unlockcert.unlockcert_revoke_a2x_cert() == NOT_GRANTED


def test_the_known_certificate_types(unlockcert):
    assert [unlockcert.is_valid_kqd_type(t) for t in (-1, 0, 1, 2, 3)] == [0, 1, 1, 1, 0]


def test_bmcsim_issues_for_the_last_request_and_forces_results(board, unlockcert, bmcsim):
    status, _, err = bmcsim("debugcap", board, "issue", "rootshellash")
    assert status == 1 and "no unblock request" in err
    today = NOW.date()
    assert unblock(unlockcert, serial=SERIAL.encode(), mac=MAC.encode(),
                   start=(today.year, today.month, today.day),
                   end=(today.year + 1, today.month, min(today.day, 28))) == OK
    status, out, _ = bmcsim("debugcap", board, "issue", "rootshellash")
    assert status == 0 and out.startswith(
        f"issued rootshellash.pem on TFTP server {tftp.DEFAULT_HOST}: rootshellash for "
        f"{SERIAL} {MAC}, valid {today:%Y-%m-%d} 00:00:01 to ")
    pem = tftp.get(board, tftp.DEFAULT_HOST, "rootshellash.pem")
    assert upload(unlockcert, board, "rootshellash.pem", pem) == OK

    status, out, _ = bmcsim("debugcap", board, "issue", "Arev2Xrev", "--expired", "--name", "old")
    assert status == 0
    assert upload(unlockcert, board, "old", tftp.get(board, tftp.DEFAULT_HOST, "old")) == EXPIRED

    assert bmcsim("debugcap", board, "result", "invoke", "14")[0] == 0
    assert invoke(unlockcert, b"rootshellash")[0] == 14
    status, out, _ = bmcsim("debugcap", board, "result", "invoke", "none")
    assert status == 0 and "forced results: none" in out
    assert invoke(unlockcert, b"rootshellash")[0] == OK
    assert bmcsim("debugcap", board, "result", "nothing", "1")[0] == 1

    status, out, _ = bmcsim("debugcap", board, "status")
    lines = out.splitlines()
    assert status == 0
    assert lines[1].startswith(f"last unblock request: {SERIAL} {MAC}, {today:%Y-%m-%d}T00:00:01Z")
    assert "kept certificates: 1" in lines
    assert "  unlockcert_invoke rootshellash -> 14" in lines
    assert lines[-1] == "  unlockcert_invoke rootshellash -> 0"

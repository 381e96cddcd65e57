"""libgatesign on the simulated board, driven from outside as bmcsim drives
it: the logger's messages through the board's syslog sink, the log level in
segment 25, and the primary CPLD's image as `bmcsim cpld-image` makes,
tampers with and stalls it."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

SIM = os.environ["BMC_SIM_DIR"]
sys.path.insert(0, SIM)
from boardsim.board import Board  # noqa: E402
from boardsim.hw import cpld_image, shm, syslog_sink  # noqa: E402

PROBE = os.environ["GATESIGN_PROBE"]
SAMPLE_PIN_MAP = os.environ["SAMPLE_PIN_MAP"]
BMCSIM = [sys.executable, str(Path(SIM) / "bmcsim")]
PATIENCE = 30.0


def wait_until(done):
    end = time.monotonic() + PATIENCE
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("condition not met in time")
        time.sleep(0.02)


@pytest.fixture(scope="session")
def board_key(tmp_path_factory):
    """One key for the session: making a 4096-bit key takes seconds."""
    key = tmp_path_factory.mktemp("key") / "cpld.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:4096", "-out", str(key)], check=True, capture_output=True)
    return key


@pytest.fixture
def board(tmp_path, board_key, monkeypatch):
    """A board root with the sample pin map, the board key and a signed image."""
    monkeypatch.setenv(cpld_image.KEY_ENV, str(board_key))
    root = tmp_path / "board"
    pin_map = root / "usr/share/libpinmap/configurations/pin-mapping.json"
    pin_map.parent.mkdir(parents=True)
    shutil.copy(SAMPLE_PIN_MAP, pin_map)
    cpld_image.ensure_key(root)
    cpld_image.make(root)
    return root


@pytest.fixture
def sink(board):
    """The board's syslog sink, as `bmcsim up` starts it."""
    b = Board(board)
    proc = b.start_syslog()
    yield b
    proc.stop()


def probe(root, *args, scale="0.001"):
    env = dict(os.environ, BMC_SYSROOT=str(root), BMC_TIME_SCALE=scale)
    r = subprocess.run([PROBE, *map(str, args)], env=env, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr
    return r.stdout


def bmcsim(*args):
    r = subprocess.run([*BMCSIM, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return r.stdout


def logged_until(root, marker):
    """The board's syslog once a line with `marker` has come."""
    return wait_until(lambda: (lambda e: e if any(marker in t for _, _, t in e) else None)(
        syslog_sink.entries(root)))


LEVELS = [
    # level, facility and priority of the line, its level word; None: not written
    (1, ("local7", "crit"), "CRITICAL"),
    (2, ("local7", "err"), "ERROR"),
    (3, ("local7", "warning"), "WARNING"),
    (4, ("local7", "info"), "INFO"),
    (5, ("local7", "debug"), "DEBUG"),
    (0, None, None),
    (6, None, None),
]


def test_each_level_reaches_the_sink_with_its_priority(board, sink):
    for level, _, _ in LEVELS:
        probe(board, "log", level, f"message of level {level}")
    probe(board, "log", 4, "the end")
    entries = logged_until(board, "the end")
    for level, where, word in LEVELS:
        found = [(f, p, t) for f, p, t in entries if t.endswith(f"message of level {level}")]
        if where is None:
            assert not found, f"level {level} was written"
            continue
        assert len(found) == 1, f"level {level}: {entries}"
        facility, priority, text = found[0]
        assert (facility, priority) == where
        program, _, message = text.partition(": ")
        assert program.startswith("gatesign_probe[") and program.endswith("]")
        assert message == f"{word}: message of level {level}"


def test_a_long_message_is_cut_to_127_characters(board, sink):
    text = "".join(chr(ord("a") + i % 26) for i in range(200))
    probe(board, "log", 2, text)
    entries = logged_until(board, text[:20])
    assert entries[-1][2].endswith("ERROR: " + text[:127])


def test_the_log_level_of_segment_25(board, sink):
    cases = [
        # byte 0 of segment 25, what currentLogLevel gives twice, the byte after
        (9, "4\n4\n", 4),   # invalid: repaired to the default
        (0, "4\n4\n", 4),
        (3, "3\n3\n", 3),
        (5, "5\n5\n", 5),
    ]
    for byte, levels, after in cases:
        shm.write(board, 25, 0, bytes([byte]))
        assert probe(board, "level") == levels, f"byte {byte}"
        assert shm.read(board, 25, 0, 1)[0] == after

    # An unreadable segment: no level (and no repair), but every message of
    # the CPLD programs is still written.
    shm.write(board, 25, 0, bytes([9]))
    bmcsim("shm", board, 25, 0, "--fail", "read")
    assert shm.failing(board, 25) == (True, False)
    assert probe(board, "level") == "0\n0\n"
    assert shm.read(board, 25, 0, 1)[0] == 9
    probe(board, "log", 4, "logged without a level")
    logged_until(board, "logged without a level")
    bmcsim("shm", board, 25, 0, "--fail", "none")
    assert probe(board, "level") == "4\n4\n"


def test_leveled_messages_follow_the_configured_level(board, sink):
    cases = [
        # byte 0 of segment 25, the levels whose messages are written
        (3, [1, 2, 3]),
        (5, [1, 2, 3, 4, 5]),
        (1, [1]),
        (9, [1, 2, 3, 4]),  # invalid: the default
    ]
    for byte, written in cases:
        shm.write(board, 25, 0, bytes([byte]))
        for level in range(0, 7):
            probe(board, "logif", level, f"byte {byte} level {level}")
        probe(board, "log", 1, f"end of byte {byte}")
        entries = logged_until(board, f"end of byte {byte}")
        seen = [level for level in range(0, 7)
                if any(t.endswith(f"byte {byte} level {level}") for _, _, t in entries)]
        assert seen == written, f"byte {byte}"

    # An unreadable segment: the default level.
    shm.write(board, 25, 0, bytes([2]))
    bmcsim("shm", board, 25, 0, "--fail", "read")
    for level in (4, 5):
        probe(board, "logif", level, f"unreadable level {level}")
    probe(board, "log", 1, "end of unreadable")
    entries = logged_until(board, "end of unreadable")
    assert any(t.endswith("unreadable level 4") for _, _, t in entries)
    assert not any(t.endswith("unreadable level 5") for _, _, t in entries)
    bmcsim("shm", board, 25, 0, "--fail", "none")


def auth(root):
    words = probe(root, "auth").split()
    return int(words[1]), words[3], int(words[5])


def show(root):
    return bmcsim("cpld-image", root, "primary", "show")


def test_cpld_image_commands(board):
    text = show(board)
    assert "device id: 0x612BB043 (2100-class, 3198 configuration pages)" in text
    assert "signature: verified by the board key" in text
    assert auth(board) == (9, "0x612BB043", 2100)

    text = bmcsim("cpld-image", board, "primary", "tamper")
    assert "signature: NOT verified" in text
    assert auth(board)[0] == 6

    # The other id of the class, as its bytes E1 2B B0 43 say.
    bmcsim("cpld-image", board, "primary", "make", "--device", "0xE12BB043")
    assert cpld_image.image_path(board).read_bytes()[:4] == bytes.fromhex("e12bb043")
    assert auth(board) == (9, "0xE12BB043", 2100)

    # A device the controller does not know: five tries, nothing read.
    bmcsim("cpld-image", board, "primary", "make", "--device", "0x12345678")
    assert "unknown device" in show(board)
    before = cpld_image.state(board)["accesses"]
    assert auth(board) == (5, "0x00000000", 0)
    assert cpld_image.state(board)["accesses"] - before == 5 * 18

    text = bmcsim("cpld-image", board, "primary", "stall", "config", "7")
    assert "stall: config at byte 7" in text
    assert cpld_image.state(board)["stall"] == (2, 7)
    assert "stall: none" in bmcsim("cpld-image", board, "primary", "stall", "none")

    bad = subprocess.run([*BMCSIM, "cpld-image", str(board), "primary", "stall", "config"],
                         capture_output=True, text=True)
    assert bad.returncode == 1 and "position is missing" in bad.stderr


def pem(root):
    lines = probe(root, "pem").splitlines()
    words = lines[1].split()
    return int(lines[0].split()[1]), int(words[1]), words[3], int(words[5])


def secondary(root, *args):
    return bmcsim("cpld-image", root, "secondary", *args)


def test_secondary_cpld_commands(board):
    cpld_image.make_secondary(board)
    text = secondary(board, "show")
    assert ("device id: 0xE12BB043 (2100-class, 3198 configuration and 639 user flash pages)"
            in text)
    assert "signature: verified by the board key" in text
    assert "mode: normal" in text
    assert pem(board) == (9, 0, "0xE12BB043", 2100)
    log = cpld_image.secondary_log(board)
    assert log[0] == "reset"
    # The signature from the last 32 of 639 user flash pages: page 607.
    assert [l for l in log if "LSC_WRITE_ADDRESS" in l][0].endswith("write 40 00 02 5f")
    assert sum("LSC_READ_INCR_NV" in l for l in log) == 3198 + 32
    assert not any("refused" in l for l in log)
    st = cpld_image.secondary_state(board)
    assert st["programming"] == 0 and st["done"] == 1

    # A busy bridge is waited out.
    assert "busy polls: 4" in secondary(board, "busy", "4")
    assert pem(board)[0] == 9

    assert "signature: NOT verified" in secondary(board, "tamper")
    assert pem(board)[0] == 6
    assert cpld_image.secondary_state(board)["programming"] == 0

    # Another device of the table, and one the controller does not know.
    secondary(board, "make", "--device", "0x612BC043")
    assert pem(board) == (9, 0, "0x612BC043", 4300)
    secondary(board, "make", "--device", "0x12345678")
    assert "unknown device" in secondary(board, "show")
    assert pem(board) == (5, 5, "0x00000000", 0)

    text = secondary(board, "never-ready")
    assert "never ready: yes" in text
    assert cpld_image.secondary_state(board)["never_ready"] == 1
    assert "never ready: no" in secondary(board, "never-ready", "off")

    bad = subprocess.run([*BMCSIM, "cpld-image", str(board), "secondary", "busy", "-1"],
                         capture_output=True, text=True)
    assert bad.returncode == 1 and "busy polls" in bad.stderr


def test_the_key_stays_with_the_simulator(board):
    key = board / cpld_image.PRIVATE_KEY
    assert (key.stat().st_mode & 0o777) == 0o600
    assert (key.parent.stat().st_mode & 0o777) == 0o700
    pub = (board / cpld_image.PUBLIC_KEY).read_text()
    assert pub.startswith("-----BEGIN PUBLIC KEY-----")
    assert "PRIVATE" not in pub


SINK_CASES = [
    (b"<190>Jan  5 12:34:56 gatesig[12]: INFO: [do_Auth]: x\n",
     ("local7", "info", "gatesig[12]: INFO: [do_Auth]: x")),
    (b"<187>Dec 25 01:02:03 a[1]: ERROR: two\nlines",
     ("local7", "err", "a[1]: ERROR: two lines")),
    (b"no header", ("user", "notice", "no header")),
    (b"<13>plain", ("user", "notice", "plain")),
]


@pytest.mark.parametrize("datagram, line", SINK_CASES)
def test_sink_lines(datagram, line):
    assert syslog_sink.parse(datagram) == line

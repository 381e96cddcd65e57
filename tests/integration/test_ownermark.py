"""libownermark from a C caller (ownermark_probe, the two unmangled exports)
against the FRU device fake: the raw image read and dumped, the asset tag
padded and sent to the board's object, the refusals that send nothing, and
the process's two retry budgets at a small time scale."""

import os
import subprocess
from pathlib import Path

import pytest

from boardsim.fakes import frudevice

PROBE = Path(os.environ["BMC_BUILD_DIR"]) / "services" / "libownermark" / "ownermark_probe"
BOARD_PATH = f"{frudevice.MANAGER_PATH}/SIM_BASEBOARD_01"
NO_REPLY = "org.freedesktop.DBus.Error.NoReply"


@pytest.fixture
def time_scale():
    return 0.01


@pytest.fixture
def fake_names():
    return ["frudevice"]


def probe(board, *args):
    done = subprocess.run([str(PROBE), *args], env=board.env(), capture_output=True, text=True,
                          timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    results = [line for line in done.stderr.splitlines() if " -> " in line]
    return results, done.stdout, done.stderr


def sets(fake):
    return [(c["path"], c["args"]) for c in fake.calls("Set")]


def image_with_name(name_bytes, size=512):
    image = bytearray(frudevice.build_image(frudevice.board_fields({})))
    image[136:152] = name_bytes.ljust(16, b"\0")[:16]
    return bytes(image[:size])


def test_asset_tags_padded_sent_or_refused_before_any_call(board, fakes):
    fake = fakes.frudevice
    cases = [("A" * 63, 0, "A" * 63), ("", 0, " " * 63), ("Rack 4", 0, "Rack 4".ljust(63)),
             ("A" * 64, -1, None), ("bad\ttag", -1, None), ("line\nbreak", -1, None)]
    for tag, result, sent in cases:
        fake.clear_calls()
        results, _, _ = probe(board, "tag", tag)
        assert results == [f"tag -> {result}"], tag
        if sent is None:
            assert fake.calls() == [], tag                 # no D-Bus traffic at all
        else:
            assert [c["args"] for c in fake.calls("GetRawFru")] == [[0, 0]]
            assert sets(fake) == [(BOARD_PATH, [frudevice.FRU_INTERFACE, "PRODUCT_ASSET_TAG",
                                                sent])]
    fake.clear_calls()
    assert probe(board, "nulltag")[0] == ["nulltag -> -1"]
    assert fake.calls() == []


class TestBoardNames:
    @pytest.fixture
    def fake_configs(self):
        return {"frudevice": {"BOARD_PRODUCT_NAME": "Main Board"}}

    def test_spaces_become_underscores_and_a_new_image_replaces_the_old(self, board, fakes,
                                                                       dbus_client):
        fake = fakes.frudevice
        results, _, _ = probe(board, "tag", "first")
        assert results == ["tag -> 0"]
        assert sets(fake)[0][0] == f"{frudevice.MANAGER_PATH}/Main_Board______"

        # A zero byte at 140 ends the name after four bytes. Every read
        # replaces the image the library holds: the second tag goes to the
        # new board, and the dump shows the new image.
        second = bytearray(image_with_name(b"Main\0Board"))
        second[16:19] = b"NEW"
        fake.control("SetImage", "ay", (bytes(second),))
        fake.clear_calls()
        results, out, _ = probe(board, "read", "16", "tag", "second", "read", "512")
        assert results == ["read 16 -> 0", "tag -> 0", "read 512 -> 0"]
        assert sets(fake) == [(f"{frudevice.MANAGER_PATH}/Main",
                               [frudevice.FRU_INTERFACE, "PRODUCT_ASSET_TAG",
                                "second".ljust(63)])]
        lines = out.splitlines()
        assert len(lines) == 1 + 32
        assert lines[0] == lines[1]                        # the same first 16 bytes
        assert lines[1].startswith("000000: 01 00 00 10 ")
        assert lines[2].startswith("000010: ") and lines[2].endswith(" NEW.............")


@pytest.mark.parametrize("image, why", [
    (image_with_name(b"SIM_BASEBOARD_01", 151), "151 bytes"),
    (image_with_name(b"x/../y"), "a slash"),
    (image_with_name(b""), "an empty name"),
])
def test_unusable_image_fails_the_tag_at_once(board, fakes, image, why):
    fake = fakes.frudevice
    fake.control("SetImage", "ay", (image,))
    fake.clear_calls()
    results, _, err = probe(board, "tag", "x")
    assert results == ["tag -> -1"], why
    # No retry: one read, no Set, no message of a failed Set.
    assert len(fake.calls("GetRawFru")) == 1 and sets(fake) == [], why
    assert "Unable to set Assettag" not in err


def test_reads_and_dumps(board, fakes):
    fake = fakes.frudevice
    image = frudevice.build_image(frudevice.board_fields({}))
    results, out, err = probe(board, "read", "65537", "read", "0", "read", "17")
    assert results == ["read 65537 -> -1", "read 0 -> 0", "read 17 -> 0"]
    assert len(fake.calls("GetRawFru")) == 2                # none for the refused length
    first = " ".join(f"{b:02x}" for b in image[:16]) + " "
    assert out.splitlines() == [
        f"000000: {first} " + "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in image[:16]),
        f"000010: {image[16]:02x} " + " " * 45 + " .",
    ]
    assert "Unable" not in err

    # A count beyond the image dumps the image and stops at its end.
    fake.control("SetImage", "ay", (b"ABC",))
    results, out, _ = probe(board, "read", "4096")
    assert results == ["read 4096 -> 0"]
    assert out == "000000: 41 42 43 " + " " * 39 + " ABC\n"


def test_read_budget_is_spent_once_per_process(board, fakes):
    fake = fakes.frudevice
    fake.fail("GetRawFru", NO_REPLY)
    results, out, err = probe(board, "read", "16", "read", "16")
    assert results == ["read 16 -> -1", "read 16 -> -1"]
    # Six retries after the first attempt, then the second call gives up at once.
    assert len(fake.calls("GetRawFru")) == 7 + 1
    assert err.count("Unable to read baseboard fru\n") == 2
    assert out == ""

    # A new process has its own budget: two failures, then the image.
    fake.fail("GetRawFru", NO_REPLY, count=2)
    fake.clear_calls()
    assert probe(board, "read", "0")[0] == ["read 0 -> 0"]
    assert len(fake.calls("GetRawFru")) == 3


def test_update_budget_and_a_read_before_every_retry(board, fakes):
    fake = fakes.frudevice
    fake.fail("Set", NO_REPLY)
    results, _, err = probe(board, "tag", "one", "tag", "two")
    assert results == ["tag -> -1", "tag -> -1"]
    assert len(sets(fake)) == 7 + 1
    assert len(fake.calls("GetRawFru")) == 7 + 1
    assert err.count(" Unable to set Assettag\n") == 2

    fake.fail("Set", NO_REPLY, count=2)
    fake.clear_calls()
    assert probe(board, "tag", "three")[0] == ["tag -> 0"]
    assert [args[2] for _, args in sets(fake)] == ["three".ljust(63)] * 3


class TestServiceAbsent:
    @pytest.fixture
    def fake_names(self):
        return []

    def test_read_and_tag_give_up_with_their_messages(self, board, bus):
        results, _, err = probe(board, "read", "8", "tag", "x")
        assert results == ["read 8 -> -1", "tag -> -1"]
        assert err.count("Unable to read baseboard fru\n") == 2
        assert err.count("\nunable to read baseboard fru \n") == 1

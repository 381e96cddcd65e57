"""ownermark_tool on the FRU device fake: the raw baseboard image dumped,
the asset tag set on the board's FRU object and read back in the image,
the lengths and tags the library refuses, the option forms and the exit
statuses."""

import re

import pytest

import harness
from harness import run_tool
from boardsim.fakes import frudevice

BANNER = re.compile(r"\nBMC Asset Tag Tool v2\.1\.0 \w{3} \w{3} [ \d]\d [\d:]{8} \d{4}\n\n")
BOARD_PATH = f"{frudevice.MANAGER_PATH}/SIM_BASEBOARD_01"


@pytest.fixture
def time_scale():
    return 0.01


@pytest.fixture
def fake_names():
    return ["frudevice"]


def tool(board, *args):
    return run_tool(board, "ownermark_tool", *args)


def body(done):
    match = BANNER.match(done.stdout)
    assert match, done.stdout
    return done.stdout[match.end():]


def dump_lines(text):
    return [line for line in text.splitlines() if re.match(r"[0-9a-f]{6}: ", line)]


def test_usage(board):
    for args in [(), ("-h",), ("--help",), ("-help", "-r", "512")]:
        done = tool(board, *args)
        assert done.returncode == 0, args
        lines = done.stdout.splitlines()
        program = str(board.program("ownermark_tool"))
        assert re.fullmatch(r"BMC Asset Tag Tool v2\.1\.0 .* \d{4}", lines[0])
        assert lines[1:] == [f"Usage: {program} [Options]", "list of supported options",
                             "  -r : to read asseet tag",
                             "  -w AssetTag : to set asset tag (7 character combination of "
                             "letters and alphabets)",
                             "", "For example: Read Asset Tag ", f"  {program} -r  512",
                             "", "For example: Set Asset Tag 1234567 ", f"  {program} -w 1234567"]


@pytest.mark.parametrize("length,lines", [("0", 32), ("abc", 32), ("512", 32), ("17", 2),
                                          ("-5", 0)])
def test_read_dumps_the_raw_image(board, fakes, length, lines):
    done = tool(board, "-r", length)
    assert done.returncode == 0
    assert len(dump_lines(done.stdout)) == lines
    if lines == 0:
        assert body(done) == "\n"                   # read, but nothing to show
    assert done.stderr == ""
    assert [c["args"] for c in fakes.frudevice.calls("GetRawFru")] == [[0, 0]]


def test_a_read_the_library_refuses_ends_with_1(board, fakes):
    for length in ("65537", "99999999999"):
        done = tool(board, "-r", length)
        assert done.returncode == 1
        assert body(done) == "\n"
        assert done.stderr == "\nunable to read baseboard fru \n"
    assert fakes.frudevice.calls("GetRawFru") == []


def test_set_the_asset_tag(board, fakes):
    done = tool(board, "-w", "ASSET01")
    assert done.returncode == 0
    assert body(done) == "Input Asset Tag ASSET01\n\n"
    assert done.stderr == "\nAssettag Set Successfully\n"
    sets = [(c["path"], c["args"]) for c in fakes.frudevice.calls("Set")]
    assert sets == [(BOARD_PATH, [frudevice.FRU_INTERFACE, "PRODUCT_ASSET_TAG",
                                  "ASSET01".ljust(63)])]

    done = tool(board, "-w", "A" * 64)
    assert done.returncode == 255
    assert done.stderr == "\nunable to set assettag \n"
    assert len(fakes.frudevice.calls("Set")) == 1


def dumped_image(done):
    """The bytes of a -r dump's lines ("000000: 01 00 ...  ASCII")."""
    data = bytearray()
    for line in dump_lines(done.stdout):
        data += bytes(int(b, 16) for b in line[8:8 + 3 * 16].split())
    return bytes(data)


def test_a_tag_set_is_in_the_image_read_back(board, fakes, tmp_path):
    before = dumped_image(tool(board, "-r", "512"))
    assert len(before) == 512
    done = tool(board, "-w", "RACK-17")
    assert (done.returncode, done.stderr) == (0, "\nAssettag Set Successfully\n")
    after = dumped_image(tool(board, "-r", "512"))
    assert len(after) == 512 and after != before
    image = tmp_path / "baseboard.bin"
    image.write_bytes(after)
    fields = harness.outside_fru(image)
    if fields is None:
        pytest.skip("FreeIPMI's ipmi-fru is not installed")
    assert fields["FRU Product Asset Tag"].rstrip() == "RACK-17"
    assert fields["FRU Board Product Name"] == "SIM_BASEBOARD_01"
    # Only the product area changed.
    assert after[:before[4] * 8] == before[:before[4] * 8]


def test_the_last_mode_decides(board, fakes):
    done = tool(board, "-w", "FIRST", "-r", "16")
    assert done.returncode == 0
    assert "Input Asset Tag FIRST\n" in done.stdout and len(dump_lines(done.stdout)) == 1
    assert fakes.frudevice.calls("Set") == []
    done = tool(board, "-r", "16", "-w", "SECOND")
    assert done.returncode == 0 and dump_lines(done.stdout) == []
    assert len(fakes.frudevice.calls("Set")) == 1


@pytest.mark.parametrize("args", [("-x",), ("-r",), ("-w",), ("-r", "8", "-h"), ("stray",)])
def test_unsupported_options_end_with_1(board, fakes, args):
    done = tool(board, *args)
    assert done.returncode == 1
    assert body(done).endswith("\nOption not supported\n")
    assert fakes.frudevice.calls() == []


def test_a_failing_service_ends_a_read_with_1(board, fakes):
    fakes.frudevice.fail("GetRawFru", "org.freedesktop.DBus.Error.NoReply")
    done = tool(board, "-r", "16")
    assert done.returncode == 1
    assert done.stderr == "Unable to read baseboard fru\n\nunable to read baseboard fru \n"

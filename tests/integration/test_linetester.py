"""linetester on a board root: pins and groups read and written by name (a
GPIO line held for the wait time, CPLD bits, bytes and groups at once), the
values it refuses, its listings, the pin events it waits for, and its exit
statuses."""

import re
import time

import pytest

import harness
from harness import run_tool
from boardsim.hw import cpld, gpio

PSU1 = 40                      # PSU1_PRES_N, a GPIO line of the sample pin map
PSU_PRES_GROUP = 1775          # PSU_PRES_N, a CPLD group
MAJOR_REV_BIT = 1              # MM_CPLD_MAJOR_REV_3, a CPLD bit
PG_FAIL_BYTE = 768             # MM_VRX_PG_FAIL_FLAG, a CPLD byte
BANNER = re.compile(r"\nBMC Pin Test Tool v1\.0\.0 \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\n")


def linetester(board, *args):
    return run_tool(board, "linetester", *args)


def body(done):
    """The output after the banner."""
    match = BANNER.match(done.stdout)
    assert match, done.stdout
    return done.stdout[match.end():]


@pytest.mark.parametrize("args", [(), ("-h",), ("--help",), ("-help",), ("-help", "-r", "x")])
def test_usage(board, args):
    done = linetester(board, *args)
    assert done.returncode == 0
    lines = done.stdout.splitlines()
    assert re.fullmatch(r"BMC PIN Test Tool v1\.0\.0 \w{3} \w{3} [ \d]\d [\d:]{8} \d{4}", lines[0])
    program = str(board.program("linetester"))
    assert lines[1:4] == [f"Usage: {program} [Options]", "list of supported options",
                          "  -u [ display all parsed data of json file] "]
    assert lines[-2:] == ["For example: Read pin data from pin_name PSU_PRES_N ",
                          f"  {program} -A PSU1_PRES_N"]
    assert len(lines) == 33


def test_listings(board):
    pins = linetester(board, "-p")
    assert pins.returncode == 0
    lines = pins.stdout.splitlines()
    assert lines[0] == "CPLD PIN Index " and len(lines) == 1 + 1762
    assert lines[1] == "MM_CPLD_MAJOR_REV_3".ljust(45) + " pin-num 1"
    assert lines[-1].endswith(" pin-num 1762")
    assert "MM_ZERO_BIT" not in pins.stdout and "MM_ONE_BIT" not in pins.stdout

    groups = linetester(board, "-g")
    lines = groups.stdout.splitlines()
    assert groups.returncode == 0 and len(lines) == 1 + 130
    assert lines[1] == "MM_MAJOR_REV".ljust(32) + " pin-num 1767"
    assert lines[-1].endswith(" pin-num 1896")

    entries = linetester(board, "-u")
    assert entries.returncode == 0
    assert ("pin-name: PSU1_PRES pin-control-type: gpio pin-num: 40 EventType: 6 AccessType: -1"
            in entries.stdout)


def test_a_gpio_pin_is_held_for_the_wait_time(board, daemon):
    started = time.monotonic()
    tool = daemon("linetester", ("-w", "PSU1_PRES_N", "-d", "1", "-t", "1"), expect_exit=True)
    held = harness.wait_for(lambda: gpio.info(board.root, PSU1),
                            lambda i: i["holder"] is not None and i["holder"]["pid"] == tool.pid,
                            message="line 40 held by linetester")
    assert held["level"] == 1 and held["direction"] == "output"
    result = tool.wait_exit()
    assert time.monotonic() - started >= 1.0
    assert result.status == 0
    assert body(result).endswith("PSU1_PRES_N pin is written a value 1\n\n")
    assert gpio.info(board.root, PSU1)["holder"] is None


def test_cpld_pins_and_groups_are_written_at_once(board):
    # A wait time does not hold a CPLD pin: the write returns at once.
    done = linetester(board, "-w", "MM_VRX_PG_FAIL_FLAG", "-d", "200", "-t", "600")
    assert done.returncode == 0
    assert body(done) == "MM_VRX_PG_FAIL_FLAG pin is written a value 200\n\n"
    assert cpld.read_number(board.root, PG_FAIL_BYTE) == 200
    assert linetester(board, "-w", "MM_CPLD_MAJOR_REV_3", "-d", "1").returncode == 0
    assert cpld.read_number(board.root, MAJOR_REV_BIT) == 1

    done = linetester(board, "-W", "PSU_PRES_N", "-d", "3")
    assert done.returncode == 0 and body(done) == "PSU_PRES_N group is written a value 3\n\n"
    assert cpld.read_number(board.root, PSU_PRES_GROUP) == 3
    assert "PSU_PRES_N (cpld group 1775): 0x0003 (3)" in harness.bmcsim(board, "group",
                                                                         "PSU_PRES_N")

    reads = [(("-R", "PSU_PRES_N"), "PSU_PRES_N group read value is 3 \n\n"),
             (("-r", "MM_VRX_PG_FAIL_FLAG"), "MM_VRX_PG_FAIL_FLAG pin value is 200\n\n"),
             (("-A", "MM_VRX_PG_FAIL_FLAG"), "MM_VRX_PG_FAIL_FLAG read_pin_data is 200\n\n"),
             (("-A", "PSU1_PRES_N"), "PSU1_PRES_N read_pin_data is 0\n\n"),
             # Of several actions the last one counts.
             (("-R", "PSU_PRES_N", "-r", "PSU1_PRES_N"), "PSU1_PRES_N pin value is 0\n\n")]
    for args, text in reads:
        done = linetester(board, *args)
        assert (done.returncode, body(done)) == (0, text), args


@pytest.mark.parametrize("args,message", [
    (("-w", "MM_VRX_PG_FAIL_FLAG", "-d", "300"), "-d 300: a pin value is 0 to 255\n"),
    (("-w", "MM_VRX_PG_FAIL_FLAG", "-d", "-1"), "-d -1: a pin value is 0 to 255\n"),
    (("-w", "MM_VRX_PG_FAIL_FLAG", "-d", "abc"), "-d abc: not a whole decimal number\n"),
    (("-w", "MM_VRX_PG_FAIL_FLAG", "-d", "7x"), "-d 7x: not a whole decimal number\n"),
    (("-w", "MM_VRX_PG_FAIL_FLAG", "-d", "99999999999"),
     "-d 99999999999: not a whole decimal number\n"),
    (("-w", "PSU1_PRES_N", "-d", "1", "-t", "-1"), "-t -1: the wait time cannot be negative\n"),
    (("-w", "PSU1_PRES_N", "-d", "1", "-t", "1s"), "-t 1s: not a whole decimal number\n"),
    (("-W", "PSU_PRES_N", "-d", "65536"), "-d 65536: a group value is 0 to 65535\n"),
    (("-W", "PSU_PRES_N", "-d", ""), "-d : not a whole decimal number\n"),
])
def test_refused_values_write_nothing(board, args, message):
    cpld.write_number(board.root, PG_FAIL_BYTE, 9)
    cpld.write_number(board.root, PSU_PRES_GROUP, 9)
    done = linetester(board, *args)
    assert done.returncode == 1
    assert body(done).startswith(message)
    assert cpld.read_number(board.root, PG_FAIL_BYTE) == 9
    assert cpld.read_number(board.root, PSU_PRES_GROUP) == 9
    info = gpio.info(board.root, PSU1)
    assert info["level"] == 0 and info["direction"] == "input"


def test_failed_accesses_end_with_1(board):
    cpld.set_failing(board.root, MAJOR_REV_BIT, True)
    cases = [(("-r", "NOPE"), "NOPE pin read failed -1\n\n"),
             (("-w", "NOPE", "-d", "1"), "NOPE pin write failed -1\n\n"),
             (("-R", "NOPE"), "NOPE group read failed -1 \n\n"),
             (("-W", "NOPE", "-d", "1"), "NOPE group write failed -1\n\n"),
             (("-A", "NOPE"), "\nnullptr error\nNOPE pin read failed 1\n\n"),
             (("-r", "MM_CPLD_MAJOR_REV_3"), "cpld read bit error\nMM_CPLD_MAJOR_REV_3 pin read "
                                             "failed -1\n\n"),
             (("-A", "MM_CPLD_MAJOR_REV_3"), "cpld read bit error\nMM_CPLD_MAJOR_REV_3 pin read "
                                             "failed 1\n\n"),
             (("-w", "MM_CPLD_MAJOR_REV_3", "-d", "1"), "cpld write bit error \n"
                                                        "MM_CPLD_MAJOR_REV_3 pin write failed "
                                                        "-1\n\n")]
    for args, text in cases:
        done = linetester(board, *args)
        assert (done.returncode, body(done)) == (1, text), args


@pytest.mark.parametrize("args", [("-x",), ("-r",), ("-d", "1"), ("-r", "PSU1_PRES_N", "-h"),
                                  ("stray",)])
def test_unsupported_options_and_no_action(board, args):
    done = linetester(board, *args)
    assert done.returncode == 1
    assert body(done) == "\nOption not supported\n"


def test_waiting_for_events(board, daemon):
    # No wait time: registered, then done at once.
    done = linetester(board, "-e", "PSU1_PRES_N")
    assert (done.returncode, body(done)) == (0, "\n")
    done = linetester(board, "-e", "NOPE", "-t", "5")
    assert (done.returncode, body(done)) == (255, "error in geting pin handle\n\n")

    # Both edges of line 40, each on a thread of the library's.
    tool = daemon("linetester", ("-e", "PSU1_PRES_N", "-t", "600"))
    harness.wait_until(lambda: (gpio.info(board.root, PSU1)["holder"] or {}).get("pid")
                       == tool.pid, message="linetester waiting on line 40")
    assert gpio.info(board.root, PSU1)["request"] == "both edges"
    harness.bmcsim(board, "gpio", str(PSU1), "1")
    tool.wait_output("Handling GPIO/CPLD interrupt on pin 40 Event 0", stream="stdout")
    harness.bmcsim(board, "gpio", str(PSU1), "0")
    tool.wait_output("Handling GPIO/CPLD interrupt on pin 40 Event 1", stream="stdout")
    assert tool.stdout().count("Handling GPIO/CPLD interrupt") == 2
    tool.stop()

    # A CPLD pin waits for the CPLD's interrupt on line 1.
    tool = daemon("linetester", ("-e", "MM_CPLD_MAJOR_REV_3", "-t", "600"))
    harness.wait_until(lambda: (gpio.info(board.root, 1)["holder"] or {}).get("pid")
                       == tool.pid, message="linetester waiting on the CPLD interrupt line")
    gpio.drive(board.root, 1, 1)
    harness.bmcsim(board, "cpld", "17", "0x01", "--register")
    gpio.drive(board.root, 1, 0)
    tool.wait_output("Handling GPIO/CPLD interrupt on pin 1 Event 1", stream="stdout")
    tool.stop()

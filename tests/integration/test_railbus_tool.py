"""railbus_tool on a board root: PMBus reads and writes of the simulated
PSUs (bmcsim power --pmbus), the PSU slots, the insert/remove check, the
debug marker, the numbers it refuses, its exit statuses and its menu on
standard input."""

import os
import subprocess

import pytest

import harness
from harness import run_tool
from boardsim.hw import power, shm

USAGE_START = "\nPMBus Lib Tool\nUsage: railbus_tool [OPTIONS]\n\nOPTIONS\n\t--debug\tEnables debug"
USAGE_END = ("\t-w -p 0 -c 0xB0 0xFE 0xED 0xBE 0xEF [# bytes to write] [bytes to write]\n"
             "\t***NOT WORKING***Writes the bytestream 0xFEEDBEEF to PSU 0 \n\n")
MENU_END = " 100 : Exit                        \n\nEnter option: "


@pytest.fixture
def psus(board):
    """The sample board's two PSUs, PSU 0 answering 0xda with "ABCD"."""
    harness.bmcsim(board, "power", "--pmbus", "0", "0xda=41424344", "--pmbus", "1", "0x99=2e",
                   "--clear-calls")
    return board


def railbus(board, *args, input=None):
    return run_tool(board, "railbus_tool", *args, input=input)


def transfers(board):
    return [{k: v for k, v in c.items() if k != "call"}
            for c in power.read_calls(board.root, "PMBus_req_block")]


def test_read_a_register(psus):
    done = railbus(psus, "-r", "4", "-p", "0", "-c", "0xda")
    assert done.returncode == 0
    assert done.stdout == ("Reading 4 bytes from PSU 0 with command code da\n"
                           "Data: 0x41 0x42 0x43 0x44 \nPSU-0 Value = ABCD\n")
    assert transfers(psus) == [{"psu": 0, "command": 0xDA, "read": 4, "reply": "41424344",
                                "status": 0, "debug": False}]
    # The block was loaded from segment 20 and handed to the library.
    assert power.read_calls(psus.root, "PowerManagerInit")[0]["result"] == 0

    # A byte that is no letter, digit or '.': no Value line; "." is one.
    done = railbus(psus, "-r", "5", "-p", "0", "-c", "da")
    assert done.stdout.endswith("Data: 0x41 0x42 0x43 0x44 0xff \n")
    done = railbus(psus, "-r", "1", "-p", "1", "-c", "0x99")
    assert done.stdout.endswith("Data: 0x2e \nPSU-1 Value = .\n")
    done = railbus(psus, "-r", "0", "-p", "0", "-c", "da")
    assert done.stdout.endswith("Data: \nPSU-0 Value = \n")


def test_pmbus_failures_end_with_1(psus):
    done = railbus(psus, "-r", "2", "-p", "3", "-c", "0xda")          # PSU 3 is not present
    assert done.returncode == 1
    assert done.stdout == ("Reading 2 bytes from PSU 3 with command code da\n"
                           "PMBusRead Error: PBMusStatus=02, Data0=00\n ")
    done = railbus(psus, "-r", "2", "-p", "0", "-c", "0x20")          # not answered
    assert done.returncode == 1 and "PBMusStatus=03" in done.stdout
    done = railbus(psus, "-w", "-p", "2", "-c", "0xb0", "1")
    assert done.returncode == 1
    assert done.stdout.endswith("Writing 1 bytes to PSU 2 with command code b0\n"
                                "PMBus write failed, status - 2!!\n")


def test_write_the_byte_arguments(psus):
    done = railbus(psus, "-w", "-p", "1", "-c", "0xB0", "0xFE", "0xED")
    assert done.returncode == 0
    assert done.stdout == ("Read bytes: fe ed \n"
                           "Writing 2 bytes to PSU 1 with command code b0\n")
    assert transfers(psus) == [{"psu": 1, "command": 0xB0, "write": "feed", "status": 0,
                                "debug": False}]
    # Read and write together, or a transfer without PSU or command: nothing.
    for args in [("-r", "2", "-w", "-p", "0", "-c", "1"), ("-r", "2", "-p", "0"),
                 ("-w", "-c", "1", "0x01")]:
        done = railbus(psus, *args)
        assert done.returncode == 0 and "Reading" not in done.stdout \
            and "Writing" not in done.stdout, args
    assert len(transfers(psus)) == 1


@pytest.mark.parametrize("args,message", [
    (("-p", "6", "-r", "2", "-c", "1"), None),
    (("-p", "261", "-r", "2", "-c", "1"), None),       # not PSU 5 by wrapping
    (("-p", "x", "-r", "2", "-c", "1"), None),
    (("-p", "0", "-r", "300", "-c", "1"), None),       # not 44 by wrapping
    (("-p", "0", "-r", "129", "-c", "1"), None),       # beyond the 128-byte buffer
    (("-p", "0", "-r", "2", "-c", "0x100"), None),
    (("-p", "0", "-r", "2", "-c", "zz"), None),
    (("-e", "6",), None),
    (("-e", "-1",), None),
    (("-d", "6",), None),
    (("-d", "abc",), None),
    (("-w", "-p", "0", "-c", "1", "0xFE", "zz", "0x1ff"),
     "Read bytes: fe unexpected value for argv[7]: zz\nunexpected value for argv[8]: 0x1ff\n\n"),
    (("-w", "-p", "0", "-c", "1") + ("1",) * 129,
     "Read bytes: " + "1 " * 128 + "at most 128 bytes can be written\n\n"),
])
def test_refused_values_show_the_usage_and_end_with_1(psus, args, message):
    done = railbus(psus, *args)
    assert done.returncode == 1
    assert done.stdout.endswith(USAGE_END)
    if message is not None:
        assert done.stdout.startswith(message + "\nPMBus Lib Tool\n")
    else:
        assert done.stdout.startswith(USAGE_START)
    calls = {c["call"] for c in power.read_calls(psus.root)}
    assert calls == {"PowerManagerInit"}               # nothing read, written or changed


def test_help_and_options_it_does_not_take(psus):
    done = railbus(psus, "--help")
    assert done.returncode == 0 and done.stdout.startswith(USAGE_START)
    assert done.stdout.endswith(USAGE_END)
    assert railbus(psus, "-h", "-r", "4", "-p", "0", "-c", "da").stdout.startswith(USAGE_START)
    assert transfers(psus) == []

    # A letter getopt does not know: its complaint, the rest runs, status 1.
    done = railbus(psus, "-x", "-r", "4", "-p", "0", "-c", "0xda")
    assert done.returncode == 1
    assert "invalid option -- 'x'" in done.stderr
    assert "PSU-0 Value = ABCD" in done.stdout
    done = railbus(psus, "-r", "4", "-p", "0", "-c")
    assert done.returncode == 1 and "requires an argument" in done.stderr


def test_slots(psus):
    done = railbus(psus, "-s")
    assert (done.returncode, done.stdout) == (0, "PSU Enable/Disable RC:0 Data:0x3F\n")
    done = railbus(psus, "-e", "5", "-d", "1", "-s")
    assert done.returncode == 0
    assert done.stdout == ("Enabling  PSU 5 [0x3F]\nDisabling PSU 1 [0x3D]\n"
                           "PSU Enable/Disable RC:0 Data:0x3D\n")
    assert "PSU slots enabled 0x003d" in harness.bmcsim(psus, "power")
    harness.bmcsim(psus, "power", "--slots", "0x1")
    assert railbus(psus, "-s").stdout == "PSU Enable/Disable RC:0 Data:0x01\n"

    harness.bmcsim(psus, "power", "--fail", "psu_group_control_read")
    done = railbus(psus, "-s")
    assert (done.returncode, done.stdout) == (1, "PSU Enable/Disable RC:-1 Data:0x00\n")
    harness.bmcsim(psus, "power", "--clear-failures", "--fail", "power_enable_PSU_slot")
    done = railbus(psus, "-e", "2")
    assert (done.returncode, done.stdout) == (1, "Enabling  PSU 2 [0x01]\n")


def test_the_insert_remove_check(psus):
    harness.bmcsim(psus, "power", "--presence", "1,0,1")
    done = railbus(psus, "--status-changed")
    assert (done.returncode, done.stdout) == (0, "")
    calls = [c["call"] for c in power.read_calls(psus.root)]
    assert calls == ["PowerManagerInit", "PowerPSUMgmtInit", "PowerPSUMgmtPSUCheck"]
    assert power.read_calls(psus.root, "PowerPSUMgmtInit")[0]["rbwTableStatus"] is None
    # The library brought the presence in segment 3 up to date.
    assert [shm.read(psus.root, 3, 416 + 796 * i, 1)[0] for i in range(3)] == [1, 0, 1]


DEBUG_LINE = "PMBus_req_block PSU 0 command 0xda read 4: 41424344 status 0x00\n"


def test_debug_marker_lives_for_the_run(psus):
    done = railbus(psus, "--debug", "-r", "4", "-p", "0", "-c", "0xda")
    assert done.returncode == 0
    assert transfers(psus)[0]["debug"] is True         # the library wrote its debug line
    assert done.stderr == DEBUG_LINE                   # and it is seen, though the marker is gone
    assert "PSU-0 Value = ABCD" in done.stdout and "PMBus_req_block" not in done.stdout
    assert [p for p in os.listdir(psus.root / "run") if p.startswith("libi2cdebugserial")] == []

    # A marker that cannot be made: said, the transfer goes on without it.
    os.unlink(psus.root / "var" / "run")
    done = railbus(psus, "--debug", "-r", "4", "-p", "0", "-c", "0xda")
    assert "could not be created" in done.stdout and "PSU-0 Value = ABCD" in done.stdout
    assert transfers(psus)[-1]["debug"] is False
    assert done.stderr == ""


def test_the_menu(psus):
    session = "\n".join(["1", "0", "da", "4",         # read PSU 0
                         "2", "0", "1", "3",          # write three zero bytes
                         "7",                         # no such entry
                         "10", "6",                   # refused slot
                         "9", "100", "9"]) + "\n"
    done = railbus(psus, input=session)
    assert done.returncode == 0
    out = done.stdout
    assert out.startswith("------------------------------\nPMBus Lib Tool                \n")
    assert ("Enter option: Reading from PSU\nEnter PSU (0 based!): Enter PMBus Cmd: "
            "Enter Read Len: \nReading 4 bytes from PSU 0 with command code da\n"
            "Data: 0x41 0x42 0x43 0x44 \nPSU-0 Value = ABCD\n\n\nCompleted last cmd option 1\n"
            in out)
    assert MENU_END + "\n\nCompleted last cmd option 7\n" in out
    assert ("Enter PSU (0 based): \nInvalid Bus number \n\nCompleted last cmd option 10\n"
            in out)
    assert "PSU Enable/Disable RC:0 Data:0x3F\n\n\nCompleted last cmd option 9\n" in out
    assert out.endswith(MENU_END + "Exiting Test\n\n\nCompleted last cmd option 100\n")
    assert [t.get("write") or t.get("reply") for t in transfers(psus)] == ["41424344", "000000"]
    assert power.read_calls(psus.root, "power_enable_PSU_slot") == []

    # The end of the input leaves the menu as Exit does.
    done = railbus(psus, input="9\n")
    assert done.returncode == 0
    assert done.stdout.endswith(MENU_END + "Exiting Test\n\n\nCompleted last cmd option 100\n")


def test_the_menus_debug_marker(psus, tmp_path):
    errors = open(tmp_path / "stderr", "w+")
    tool = subprocess.Popen([str(psus.program("railbus_tool"))], env=psus.env(),
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors,
                            text=True)
    marker = psus.root / "run" / f"libi2cdebugserial{tool.pid}.log"
    try:
        tool.stdin.write("98\n1\n0\nda\n2\n")
        tool.stdin.flush()
        harness.wait_until(lambda: (tmp_path / "stderr").read_text(),
                           message="the PMBus library's debug line")
        assert (tmp_path / "stderr").read_text() == \
            "PMBus_req_block PSU 0 command 0xda read 2: 4142 status 0x00\n"
        assert marker.exists() and marker.read_text() == ""
        tool.stdin.write("99\n")
        tool.stdin.flush()
        harness.wait_until(lambda: not marker.exists(), message="the marker removed by 99")
        tool.stdin.write("98\n")
        tool.stdin.flush()
        harness.wait_until(marker.exists, message="the marker made again by 98")
        tool.stdin.close()                            # the end of the input removes it
        assert tool.wait(60) == 0
        assert not marker.exists()
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
        errors.close()

"""The outside programs as the simulated board plays them: the TFTP client
against the servers `bmcsim tftp` keeps, and the IPMI tool and console
client that record their runs."""

import time
from pathlib import Path

from boardsim.hw import programs, tftp

HOST = tftp.DEFAULT_HOST


def test_a_get_and_a_put_move_files_between_the_client_and_a_server(root, program, bmcsim,
                                                                    tmp_path):
    source = tmp_path / "cert.pem"
    source.write_bytes(b"certificate\n")
    status, out, _ = bmcsim("tftp", root, HOST, "put", source)
    assert (status, out) == (0, f"{HOST}: cert.pem 12\n")

    local = tmp_path / "fetched"
    got = program("TFTP", "-l", local, "-r", "cert.pem", "-g", HOST)
    assert (got.returncode, got.stderr) == (0, "")
    assert local.read_bytes() == b"certificate\n"

    sent = tmp_path / "unblock.req"
    sent.write_text("request\n")
    put = program("TFTP", "-l", sent, "-r", "unblock.req", "-p", HOST, "69")
    assert put.returncode == 0, put.stderr
    status, out, _ = bmcsim("tftp", root, HOST, "ls")
    assert (status, out) == (0, "cert.pem 12\nunblock.req 8\n")
    status, out, _ = bmcsim("tftp", root, HOST, "get", "unblock.req")
    assert (status, out) == (0, "request\n")
    assert tftp.calls(root)[-1][1:] == ["-l", str(sent), "-r", "unblock.req", "-p", HOST, "69"]


def test_failures_end_with_status_1_and_the_reason(root, program, tmp_path):
    tftp.add_host(root, HOST)
    missing = program("TFTP", "-l", tmp_path / "x", "-r", "none.pem", "-g", HOST)
    assert (missing.returncode, missing.stderr) == (1, "tftp: server error: (1) File not found\n")
    assert not (tmp_path / "x").exists()
    escape = program("TFTP", "-l", tmp_path / "x", "-r", "../x", "-p", HOST)
    assert escape.returncode == 1
    no_local = program("TFTP", "-l", tmp_path / "none", "-r", "a", "-p", HOST)
    assert no_local.returncode == 1 and "can't open" in no_local.stderr
    assert program("TFTP", "-g", HOST).returncode == 1
    assert program("TFTP", "-x", "-g", HOST).stderr.startswith("Usage: tftp")

    # A host without a server answers nothing: the client gives up after
    # its time-out, at the board's time scale.
    started = time.monotonic()
    lost = program("TFTP", "-l", tmp_path / "x", "-r", "a", "-g", "198.51.100.7",
                   env={"BMC_TIME_SCALE": "0.05"})
    assert (lost.returncode, lost.stderr) == (1, "tftp: timeout\n")
    assert time.monotonic() - started >= 0.25


def test_the_ipmi_tool_and_the_console_client_record_their_runs(root, program):
    done = program("IPMITOOL", "sel", "list")
    assert (done.returncode, done.stdout) == (0, "ipmitool (simulated board): sel list\n")
    programs.set_status(root, "ipmitool", 3)
    assert program("IPMITOOL", "-v", "shell").returncode == 3
    assert [argv[1:] for argv in programs.runs(root, "ipmitool")] == [["sel", "list"],
                                                                     ["-v", "shell"]]
    assert Path(programs.runs(root, "ipmitool")[0][0]).name == "ipmitool"
    assert program("CONSOLE_CLIENT").returncode == 0
    assert [argv[1:] for argv in programs.runs(root, "obmc-console-client")] == [[]]

"""baylink_tool on the sample board's backplane (the SEP at 0xc6 of bus 12,
sim/board/hardware/baylink_tool.json; planar 0 pout 1 and planar 44 pout 2
in the installed parameter file): the reports, the options, a SEP that does
not answer, one that fails now and then, one whose transfers stop after the
write, a register that changes under the workers, the tool started with
standard input closed, and the ways the tool refuses to start."""

import os
import re
import subprocess

import pytest

import harness
from boardsim.hw import i2c

TOOL = "baylink_tool"
RULE = "=" * 68
SEP = ("12", "0xc6")
WORKER_LINE = re.compile(r"thread: +(\d+), loops: +(\d+), i2c errs: +(\d+), cmp errs: +(\d+)\n")
# (Read back as text, the progress lines' carriage return is a line end.)
PROGRESS = re.compile(r"thread: (\d+), loop: (\d+), offset: (\d+), size: (\d+) {17}\n")
STAMP = r"\d\d:\d\d:\d\d\.\d{3}"


@pytest.fixture
def time_scale():
    # The reports every 2 s come every 100 ms, the retries' 100 ms are 5 ms.
    return 0.05


def sep_image(board):
    return (board.root / "run/bmcsim/i2c/12/0xc6.mem").read_bytes()


REPORT = re.compile(r"\n\n={68}\nOPTIONS:\n\tplanar:(\d+)\n\tpout: (\d+)\n\tdelay: (-?\d+)\n"
                    r"\tmutex: (\d)\n\n(.*?)={68}\n\n", re.S)


def reports(text):
    """Each complete report: its options and its worker lines as
    (thread, loops, i2c errs, cmp errs)."""
    return [(tuple(int(v) for v in m.groups()[:4]),
             [tuple(int(v) for v in w.groups()) for w in WORKER_LINE.finditer(m.group(5))])
            for m in REPORT.finditer(text)]


def wait_reports(tool, count, accept=lambda r: True):
    """Waits for `count` complete reports after the last that `accept`
    refused; returns them all."""
    def enough():
        if not tool.running():
            raise AssertionError(f"{TOOL} ended (status {tool.proc.popen.returncode})\n"
                                 f"{tool.stderr()[-3000:]}")
        r = reports(tool.stderr())
        accepted = 0
        for one in r:
            accepted = accepted + 1 if accept(one) else 0
        return accepted >= count
    harness.wait_until(enough, message=f"{count} reports of {TOOL}")
    return reports(tool.stderr())


def run_to_end(daemon, *args, env=None):
    tool = daemon(TOOL, args, env=env, expect_exit=True)
    return tool.wait_exit()


def test_no_options_one_worker_reads_planar_0_pout_1(board, daemon):
    tool = daemon(TOOL, env={"LOG_LEVEL": "CRITICAL"})
    r = wait_reports(tool, 3, lambda one: one[1] and one[1][0][1] > 0)
    err = tool.stderr()
    # The log has no name: its lines go to standard error with the full stamp.
    assert re.match(STAMP + r" CRITICAL QuorBPSetLogLevel\.\d+: BpLogLevel set to critical "
                    r"level:1\ntest vector created\n", err), err[:300]
    assert err.count("\nthread 0 starting\n") == 1
    options, workers = r[-1]
    assert options == (0, 1, 100, 0)
    assert len(workers) == 1 and workers[0][0] == 0 and workers[0][2:] == (0, 0)
    loops = [one[1][0][1] for one in r]
    assert loops == sorted(loops) and loops[-1] > loops[0]
    # Worker 0 shows each loop: a window of the 255 registers.
    progress = [tuple(int(v) for v in m.groups()) for m in PROGRESS.finditer(err)]
    assert progress and all(t == 0 and 1 <= size and offset + size <= 255
                            for t, _, offset, size in progress)
    assert len({(offset, size) for _, _, offset, size in progress}) > 1, "random windows"


def test_four_serialised_workers_without_pause_on_planar_44_pout_2(board, daemon):
    tool = daemon(TOOL, ["-P", "0x2c", "-p", "2", "-t", "4", "-d", "0", "-m"])
    r = wait_reports(tool, 2, lambda one: len(one[1]) == 4 and all(w[1] > 0 for w in one[1]))
    options, workers = r[-1]
    assert options == (44, 2, 0, 1)
    assert [w[0] for w in workers] == [0, 1, 2, 3]
    assert all(w[2:] == (0, 0) for w in workers)
    err = tool.stderr()
    # With the workers serialised, every worker's progress is shown.
    assert {int(m.group(1)) for m in PROGRESS.finditer(err)} == {0, 1, 2, 3}
    assert sorted(int(n) for n in re.findall(r"\nthread (\d) starting\n", err)) == [0, 1, 2, 3]


def test_no_workers_report_the_options_alone(board, daemon):
    tool = daemon(TOOL, ["-t", "0", "extra", "args"])
    r = wait_reports(tool, 3)
    assert all(one == ((0, 1, 100, 0), []) for one in r)
    assert "starting" not in tool.stderr()


def test_a_silent_sep_ends_the_tool_before_the_workers(board, daemon):
    harness.bmcsim(board, "i2c", *SEP, "absent")
    result = run_to_end(daemon, env={"LOG_LEVEL": "ERROR"})
    assert result.status == 1
    assert result.stderr.endswith("\test vect 1 error detected\n")
    retries = re.findall(r" ERROR sepWriteRead\.\d+: (I2C WrRd failed .*)\n", result.stderr)
    assert retries == [f"I2C WrRd failed -1, sleep 100 ms, retry {n}" for n in range(3)]
    assert "starting" not in result.stderr and RULE not in result.stderr


@pytest.mark.parametrize("args, errors", [
    (["-P", "7"], ["no i2c config found for specified platformID 7 pout 1"]),
    (["-p", "9"], ["no i2c config found for specified platformID 0 pout 9"]),
])
def test_a_connector_missing_from_the_parameter_file_ends_the_tool(board, daemon, args, errors):
    result = run_to_end(daemon, *args, env={"LOG_LEVEL": "ERROR"})
    assert result.status == 1
    assert result.stderr.endswith("TBD \n")
    assert re.findall(r" ERROR i2c_get_info\.\d+: (.*)\n", result.stderr) == errors
    assert re.findall(r" CRITICAL bpI2CApi\.\d+: (.*)\n", result.stderr) == [
        "error detected in i2c_get_info from JSON config file"]


@pytest.mark.parametrize("args, message", [
    (["a", "b", "c"], "Usage: baylink_tool [OPTION...] planar pout threads delay"),
    (["-t", "17"], "threads: '17' is not a number from 0 to 16"),
    (["-t", "-1"], "threads: '-1' is not a number from 0 to 16"),
    (["-P", "300"], "planar: '300' is not a number from 0 to 255"),
    (["-p", "2x"], "pout: '2x' is not a number from 0 to 255"),
    (["--bogus"], "unrecognized option '--bogus'"),
])
def test_bad_command_lines_are_refused_by_argp(board, daemon, args, message):
    result = run_to_end(daemon, *args)
    assert result.status == 64
    assert message in result.stderr
    assert "test vector" not in result.stderr


def test_help_lists_the_options(board, daemon):
    result = run_to_end(daemon, "--help")
    assert result.status == 0
    out = result.stdout
    assert "backplane i2c test" in out
    for option, doc in [("-P, --planar=NUM", "planar id"), ("-p, --pout=NUM", "pout id"),
                        ("-t, --threads=NUM", "number of threads to run"),
                        ("-d, --delay=MSEC", "msec between iterations"),
                        ("-m, --mutex'd", "lock transactions between threads")]:
        assert re.search(re.escape(option) + r" +" + re.escape(doc), out), option


def test_a_register_changed_after_the_reference_is_a_compare_error(board, daemon):
    tool = daemon(TOOL, ["-d", "5"], env={"LOG_LEVEL": "DEBUG"})
    wait_reports(tool, 1, lambda one: one[1] and one[1][0][1] > 0)
    image = bytearray(sep_image(board))
    original = image[0x10]
    image[0x10] ^= 0xFF
    harness.bmcsim(board, "i2c", *SEP, "eeprom", "--offset-bytes", "2", "--size", "256",
                   "--data", image.hex())
    r = wait_reports(tool, 1, lambda one: one[1][0][3] > 0)
    assert r[-1][1][0][2] == 0, "no transfer failed"
    err = tool.stderr()
    failed = re.search(r"\n\nthread 0, loop \d+, offset (\d+), size (\d+), memcmp failed\n", err)
    assert failed, err[-2000:]
    offset, size = int(failed.group(1)), int(failed.group(2))
    assert offset <= 0x10 < offset + size
    # Both windows are dumped, the reference's byte and the one read.
    ref = re.search(r"\nBUFFER _test_loop:\d+ &_ref\[offset\] \(0x[0-9a-f]+\), (\d+) bytes\n"
                    r"((?:[ \d]{5}:(?: [0-9a-f.]{2}){16}\n)+)", err)
    got = re.search(r"\nBUFFER _test_loop:\d+ buf \(0x[0-9a-f]+\), (\d+) bytes\n"
                    r"((?:[ \d]{5}:(?: [0-9a-f.]{2}){16}\n)+)", err)
    assert ref and got, err[-3000:]

    def byte(dump, at):
        return dump.split("\n")[at // 16].split()[1 + at % 16]

    assert int(ref.group(1)) == size and int(got.group(1)) == size
    at = 0x10 - offset
    assert byte(ref.group(2), at) == f"{original:02x}"
    assert byte(got.group(2), at) == f"{original ^ 0xFF:02x}"


def test_a_flaky_sep_is_retried_and_a_failing_one_counted(board, daemon):
    tool = daemon(TOOL, ["-d", "5"], env={"LOG_LEVEL": "ERROR"})
    wait_reports(tool, 1, lambda one: one[1] and one[1][0][1] > 0)
    # Every third transfer fails: the retry answers, nothing is counted.
    harness.bmcsim(board, "i2c", *SEP, "--flaky", "3")
    tool.wait_output("I2C WrRd failed -1, sleep 100 ms, retry 0\n", count=3)
    r = wait_reports(tool, 2)
    assert r[-1][1][0][2:] == (0, 0)
    assert "retry 1" not in tool.stderr()

    # Every transfer fails: each loop is an i2c error after three tries.
    harness.bmcsim(board, "i2c", *SEP, "--flaky", "1")
    r = wait_reports(tool, 1, lambda one: one[1][0][2] >= 2)
    tool.wait_output("I2C WrRd failed -1, sleep 100 ms, retry 2\n")
    assert re.search(r"\n\nthread 0, loop \d+, i2c error detected\n", tool.stderr())

    harness.bmcsim(board, "i2c", *SEP, "--flaky", "0")
    # The loops in flight when the SEP answers again may still end in an
    # error: settled is the first report after one that loops on without a
    # new error (while every transfer fails, each report has more).
    def steady():
        r = reports(tool.stderr())
        return (len(r) >= 2 and r[-1][1][0][1] > r[-2][1][0][1]
                and r[-1][1][0][2] == r[-2][1][0][2]) and r[-1][1][0]
    settled = harness.wait_until(steady, message="a report without a new i2c error")
    r = wait_reports(tool, 2, lambda one: one[1][0][1] > settled[1])
    assert r[-1][1][0][2] <= settled[2] + 1, "the errors stop once the SEP answers again"
    assert r[-1][1][0][3] == 0


def test_a_worker_without_a_handle_ends_the_tool(board, daemon):
    # The reference is read twice, the delay apart: the parameter file goes
    # between the two reads, so that the workers cannot build their own.
    tool = daemon(TOOL, ["-d", "5000"], env={"LOG_LEVEL": "ERROR"}, expect_exit=True)
    harness.wait_until(lambda: i2c.transfers(board.root, 12, 0xC6) >= 1,
                       message="the first reference read")
    (board.root / "usr/share/backplane/QuorBpParms.json").unlink()
    assert i2c.transfers(board.root, 12, 0xC6) == 1, "removed before the second read"
    result = tool.wait_exit()
    assert result.status == 1
    assert "test vector created\n" in result.stderr
    assert "worker: no i2c handle for planar 0 pout 1, stopping\n" in result.stderr
    assert re.search(" ERROR readFile.\\d+: /usr/share/backplane/QuorBpParms.json open failed\n",
                     result.stderr)


def test_a_short_transfer_is_a_bus_fault_not_a_register_mismatch(board, daemon):
    # The adapter takes the offset and stops: nothing was read. The
    # reference cannot be made from that.
    i2c.set_short_transfer(board.root, 12, 0xC6, True)
    result = run_to_end(daemon, env={"LOG_LEVEL": "ERROR"})
    assert result.status == 1
    assert result.stderr.endswith("\test vect 1 error detected\n")
    assert "test vector created" not in result.stderr
    assert re.findall(r" ERROR transfer\.\d+: (.*)\n", result.stderr) == [
        "ioctl error: 1 of 2 messages transferred"] * 3

    # Under running workers every loop is an i2c error, never a compare one.
    i2c.set_short_transfer(board.root, 12, 0xC6, False)
    tool = daemon(TOOL, ["-d", "5"], env={"LOG_LEVEL": "CRITICAL"})
    wait_reports(tool, 1, lambda one: one[1] and one[1][0][1] > 0)
    i2c.set_short_transfer(board.root, 12, 0xC6, True)
    r = wait_reports(tool, 1, lambda one: one[1][0][2] >= 2)
    assert r[-1][1][0][3] == 0, "no register compared from an unread buffer"
    assert "memcmp failed" not in tool.stderr()
    assert re.search(r"\n\nthread 0, loop \d+, i2c error detected\n", tool.stderr())


def test_started_with_standard_input_closed(board, tmp_path):
    # The bus opens as descriptor 0, a descriptor like any other.
    err = tmp_path / "stderr"
    with open(err, "wb") as f:
        tool = subprocess.Popen([str(board.program(TOOL)), "-d", "5"],
                                env=board.env({"LOG_LEVEL": "CRITICAL"}),
                                stdout=subprocess.DEVNULL, stderr=f,
                                preexec_fn=lambda: os.close(0))
    try:
        harness.wait_until(lambda: RULE in err.read_text() or tool.poll() is not None,
                           message=f"a report of {TOOL}")
        text = err.read_text()
        assert tool.poll() is None, text
        assert re.match(STAMP + r" CRITICAL QuorBPSetLogLevel\.\d+: BpLogLevel set to critical "
                        r"level:1\ntest vector created\n", text), text[:500]
        assert "Could not open" not in text
    finally:
        tool.kill()
        tool.wait()

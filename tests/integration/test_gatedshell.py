"""gatedshell on a board, as a user meets it: on a pseudo-terminal, and with
one command line; what it ran is what the board's IPMI tool and console
client recorded (their whole argument vectors), the debug capability what
the certificate library answered."""

import os
import pty
import select
import signal
import stat
import subprocess
import time

import pytest

import harness
from harness import bmcsim
from boardsim.hw import debugcap, programs, tftp

PROMPT = b"ipmitool> "
KQD = ("xyz.openbmc_project.DebugCap.Kqd", "/xyz/openbmc_project/debugcap/kqd",
       "xyz.openbmc_project.DebugCap.Kqd")
IPMITOOL = "/usr/bin/ipmitool"


def shell(board):
    return str(board.root / "usr" / "bin" / "gatedshell")


def once(board, command, env=None):
    return subprocess.run([shell(board), "-c", command], env=board.env(env), capture_output=True,
                          text=True, timeout=harness.DEFAULT_TIMEOUT, stdin=subprocess.DEVNULL)


def ran(board, program="ipmitool"):
    return programs.runs(board.root, program)


class Session:
    """The shell on a pseudo-terminal, as a user at a console has it."""

    def __init__(self, board, args=()):
        master, slave = pty.openpty()
        self.proc = subprocess.Popen([shell(board), *args], stdin=slave, stdout=slave,
                                     stderr=slave, env=board.env(), start_new_session=True)
        os.close(slave)
        self.master = master
        self.out = b""

    def read_until(self, text, count=1, timeout=harness.DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.out.count(text) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {text!r} x{count} from the shell: {self.out[-2000:]!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"the shell ended: {self.out[-2000:]!r}")
                self.out += chunk
        return self.out

    def line(self, text):
        """Types `text` and waits for the next prompt."""
        prompts = self.out.count(PROMPT)
        os.write(self.master, text.encode() + b"\n")
        self.read_until(PROMPT, prompts + 1)

    def end(self, data):
        os.write(self.master, data)
        status = self.proc.wait(timeout=harness.DEFAULT_TIMEOUT)
        os.close(self.master)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


@pytest.fixture
def session(board):
    sessions = []

    def start(args=()):
        s = Session(board, args)
        sessions.append(s)
        s.read_until(PROMPT)
        return s
    yield start
    for s in sessions:
        s.close()


def test_each_line_runs_the_ipmi_tool_with_its_words_or_a_word_of_the_shell(board, session):
    s = session()
    for line in ["", " \t  ", "sel list", "  sdr   elist\tfull ", "obmc-console-client -h",
                 "shell", "shell now", "-v shell", "-I lanplus -H 10.0.0.1 shell",
                 "-Ilanplus shell", "Exit", "-U shell sel",
                 # A NUL (Ctrl-@) ends the line, as it would end the word of
                 # the program started.
                 "shell\0x", "-v shell\0 sel", "\0shell", "sel\0 list", "fru\0\0print"]:
        s.line(line)
    assert ran(board) == [[IPMITOOL, "sel", "list"], [IPMITOOL, "sdr", "elist", "full"],
                          [IPMITOOL, "Exit"], [IPMITOOL, "-U", "shell", "sel"],
                          [IPMITOOL, "sel"], [IPMITOOL, "fru"]]
    assert [argv[1:] for argv in ran(board, "obmc-console-client")] == [[]]
    assert "ipmitool (simulated board): sel list" in s.out.decode()
    assert s.end(b"exit\n") == 0


def test_too_many_words_or_characters_drop_the_line_whole(board, session):
    s = session()
    s.line(" ".join(f"w{i}" for i in range(62)))
    s.line(" ".join(f"w{i}" for i in range(63)))
    assert s.out.count(b"Max options exceeded\r\n") == 1
    # The tail of a line too long is not run as a line of its own.
    s.line("x" * 1016 + " sel list " + "chassis power off")
    assert b"Line too long: more than 1023 characters, dropped\r\n" in s.out
    assert [len(argv) for argv in ran(board)] == [63]
    s.line("fru print")
    assert ran(board)[-1] == [IPMITOOL, "fru", "print"]
    # The end of the input leaves as "exit" does.
    assert s.end(b"\x04") == 0


def test_a_refused_debug_capability_is_reported_and_the_shell_goes_on(board, session):
    s = session()
    s.line("rootshellash")
    assert b"debugCap authentication failed. status: 11\r\n" in s.out
    bmcsim(board, "debugcap", "result", "invoke", "14")
    s.line("rootshellash")
    assert b"debugCap authentication failed. status: 14\r\n" in s.out
    bmcsim(board, "debugcap", "result", "invoke", "0")
    before = s.out
    s.line("rootshellash")
    assert s.out[len(before):].replace(b"\r\n", b"\n") == b"rootshellash\n" + PROMPT
    assert ran(board) == []
    assert [c["result"] for c in debugcap.calls(board.root)] == [11, 14, 0]
    assert s.end(b"exit\n") == 0


@pytest.mark.parametrize("command,status,runs", [
    ("sel list", 0, [[IPMITOOL, "sel", "list"]]),
    ("", 0, []),
    ("exit", 0, []),
    ("shell", 1, []),
    ("-v shell", 1, []),
    ("-- shell", 1, []),
    ("rootshellash", 1, []),
    (" ".join(["w"] * 63), 1, []),
])
def test_one_command_ends_with_the_status_of_what_it_did(board, command, status, runs):
    done = once(board, command)
    assert done.returncode == status, done
    assert ran(board) == runs
    if command == "rootshellash":
        assert done.stdout == "debugCap authentication failed. status: 11\n"


def test_one_command_passes_on_the_ipmi_tools_status(board):
    programs.set_status(board.root, "ipmitool", 3)
    assert once(board, "chassis status").returncode == 3
    done = subprocess.run([shell(board), "ignored", "obmc-console-client"], env=board.env(),
                          capture_output=True, timeout=harness.DEFAULT_TIMEOUT)
    assert done.returncode == 0
    assert len(ran(board, "obmc-console-client")) == 1


def test_programs_are_run_from_the_board_never_from_the_search_path(board, tmp_path):
    planted = tmp_path / "ipmitool"
    marker = tmp_path / "ran"
    planted.write_text(f"#!/bin/sh\ntouch {marker}\n")
    planted.chmod(stat.S_IRWXU)
    env = {"PATH": f"{tmp_path}:/usr/bin:/bin"}
    assert once(board, "sel list", env).returncode == 0
    assert ran(board) == [[IPMITOOL, "sel", "list"]]
    (board.root / "usr" / "bin" / "ipmitool").unlink()
    done = once(board, "sel list", env)
    assert done.returncode == 127
    assert done.stderr == "Cannot run /usr/bin/ipmitool: No such file or directory\n"
    assert not marker.exists()


def test_any_other_arguments_are_interactive(board, session):
    s = session(("-c", "sel list", "more"))
    assert s.end(b"exit\n") == 0
    assert ran(board) == []


def test_a_capability_granted_through_servicegate_is_granted_to_the_shell(board, fakes, daemon,
                                                                          dbus_client):
    def call(member, signature, *args):
        return int(dbus_client.call(*KQD, member, signature, args))

    gate = daemon("servicegate")
    gate.wait_name(KQD[0])
    assert call("debugCapUnblockReq", "sssuuu", "ticket", "2020-01-01", "2099-12-31", 0, 0, 0) == 0
    bmcsim(board, "debugcap", "issue", "rootshellash")
    assert call("tftpGet", "ss", "rootshellash.pem", tftp.DEFAULT_HOST) == 0
    gate.wait_output(f"TFTP get of rootshellash.pem from {tftp.DEFAULT_HOST} done\n", "stderr")
    assert call("certUploaded", "s", "rootshellash.pem") == 0
    done = once(board, "rootshellash")
    assert (done.returncode, done.stdout) == (0, "")
    granted = [c for c in debugcap.calls(board.root) if c["call"] == "unlockcert_invoke"]
    assert granted[-1]["result"] == 0 and granted[-1]["granted_by"]
    assert ran(board) == []
    assert call("revokeCertificate", "s", "rootshellash") == 0
    assert once(board, "rootshellash").returncode == 1
    assert tftp.calls(board.root)

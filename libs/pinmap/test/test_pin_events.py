"""Pin events of a program on libpinmap, raised from outside the program the
way the simulated board raises them: `bmcsim pin` and `bmcsim gpio` drive
GPIO lines, `bmcsim cpld --register` latches a CPLD interrupt. Also checks
that `bmcsim pin` and `bmcsim group` resolve names as the library does."""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.environ["BMC_SIM_DIR"])
from boardsim.commands import cpld as cpld_command  # noqa: E402
from boardsim.commands import gpio as gpio_command  # noqa: E402
from boardsim.commands import pins  # noqa: E402
from boardsim.hw import cpld, gpio  # noqa: E402

PROBE = os.environ["PIN_PROBE"]
SAMPLE_PIN_MAP = os.environ["SAMPLE_PIN_MAP"]
PATIENCE = 20.0
CPLD_INTERRUPT_LINE = 1


def bmcsim(*argv):
    parser = argparse.ArgumentParser(prog="bmcsim")
    sub = parser.add_subparsers()
    for module in (pins, gpio_command, cpld_command):
        module.register(sub)
    args = parser.parse_args([str(a) for a in argv])
    return args.func(args)


def wait_until(done):
    end = time.monotonic() + PATIENCE
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def board(tmp_path):
    target = tmp_path / pins.PIN_MAP
    target.parent.mkdir(parents=True)
    shutil.copy(SAMPLE_PIN_MAP, target)
    return tmp_path


class Probe:
    """pin_probe on the board: its output lines, read as they come."""

    def __init__(self, root, *names):
        env = dict(os.environ, BMC_SYSROOT=str(root))
        self.proc = subprocess.Popen([PROBE, *names], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next_line(self):
        return self.lines.get(timeout=PATIENCE)

    def events(self, count):
        return sorted(self.next_line() for _ in range(count))

    def quiet(self):
        """True when nothing more arrives for a moment."""
        try:
            line = self.lines.get(timeout=0.2)
        except queue.Empty:
            return True
        pytest.fail(f"unexpected output: {line}")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def probe(board):
    started = []

    def start(*names):
        p = Probe(board, *names)
        started.append(p)
        for name in names:
            assert p.next_line() == f"registered {name} 0"
        return p

    yield start
    for p in started:
        p.stop()


def held_for(root, line, request):
    return wait_until(lambda: gpio.info(root, line)["request"] == request)


def test_gpio_edges_reach_the_callback(board, probe, capsys):
    p = probe("BMC_DEBUG_LED0")
    line = pins.find(board, "BMC_DEBUG_LED0")["number"]
    assert held_for(board, line, "both edges")
    assert bmcsim("pin", board, "BMC_DEBUG_LED0", 1) == 0
    assert "(edge event delivered)" in capsys.readouterr().out
    assert p.next_line() == f"event {line} 0"
    assert bmcsim("gpio", board, line, 0) == 0
    assert p.next_line() == f"event {line} 1"
    assert p.quiet()


def test_cpld_interrupt_reaches_every_registration(board, probe):
    # Register 43 bit 0x10 latches an interrupt that calls nothing: once it
    # is cleared, the watch has made its first reading.
    assert bmcsim("cpld", board, 43, "0x10", "--register") == 0
    # Two CPLD pins in one process share the one interrupt watch.
    p = probe("CPU1_PRES_N", "MM_PSU_PRES_N")
    assert held_for(board, CPLD_INTERRUPT_LINE, "both edges")
    assert wait_until(lambda: cpld.read_register(board, 43) & 0x10 == 0)
    assert bmcsim("cpld", board, 17, 1, "--register") == 0
    assert bmcsim("gpio", board, CPLD_INTERRUPT_LINE, 1) == 0
    assert p.quiet()  # a rising edge reads nothing
    assert cpld.read_register(board, 17) & 0x01
    assert bmcsim("gpio", board, CPLD_INTERRUPT_LINE, 0) == 0
    assert p.events(2) == ["event 1 1", "event 1 1"]
    assert wait_until(lambda: cpld.read_register(board, 17) & 0x01 == 0)
    assert p.quiet()


def test_cpld_interrupt_pending_at_start(board):
    assert bmcsim("cpld", board, 17, 1, "--register") == 0
    # The watch's first reading runs on its own thread: its call may come
    # before the registration has returned and been printed.
    p = Probe(board, "CPU2_PRES_N")
    try:
        assert sorted([p.next_line(), p.next_line()]) == ["event 1 0",
                                                          "registered CPU2_PRES_N 0"]
        assert cpld.read_register(board, 17) & 0x01 == 0
    finally:
        p.stop()


def library_map(root):
    """The pin map as the library loaded it, from displayGPIOChannelFile."""
    out = subprocess.run([PROBE, "--show"], env=dict(os.environ, BMC_SYSROOT=str(root)),
                         capture_output=True, text=True, check=True).stdout
    entries = {}
    for line in out.splitlines():
        words = line.split()
        fields = dict(zip(words[0::2], words[1::2]))
        entries.setdefault(fields["pin-name:"], (fields["pin-control-type:"],
                                                 int(fields["pin-num:"]),
                                                 int(fields["AccessType:"])))
    return entries


def test_bmcsim_resolves_names_as_the_library(board):
    loaded = library_map(board)
    resolved = {}
    for e in pins.load(board):
        resolved.setdefault(e["name"], (e["type"], e["number"], e["access"]))
    assert resolved == loaded
    assert len(resolved) > 1800


def test_bmcsim_pin_and_group_set_what_the_library_reads(board, capsys):
    assert bmcsim("pin", board, "MM_CPU1_PRES_N", 1) == 0
    assert bmcsim("group", board, "CPLD_UPD_REQ", "0x0102") == 0
    assert bmcsim("pin", board, "VRX_PG_FAIL_FLAG", 200) == 0
    out = capsys.readouterr().out
    assert "CPU1_PRES_N (cpld bit 222): 1" in out
    assert "CPLD_UPD_REQ (cpld group 1893): 0x0102 (258)" in out
    assert cpld.read_number(board, 222) == 1
    assert cpld.read_number(board, 1893) == 0x0102
    assert cpld.read_number(board, 768) == 200

    # Wrong names, kinds and values are refused with a message.
    for argv in (("pin", "NO_SUCH_PIN"), ("pin", "CPLD_UPD_REQ"), ("group", "CPU1_PRES"),
                 ("pin", "CPU1_PRES", 2), ("pin", "VRX_PG_FAIL_FLAG", 256),
                 ("group", "CPLD_UPD_REQ", 0x10000), ("pin", "BMC_DEBUG_LED0", 5)):
        assert bmcsim(argv[0], board, *argv[1:]) == 1, argv
    assert "bmcsim: " in capsys.readouterr().err

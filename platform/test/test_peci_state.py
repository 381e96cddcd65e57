"""The PECI stand-in reads the energy counters `bmcsim peci` sets, and what
it serves is what the simulator shows."""

import time

import pytest

from boardsim.hw import peci as peci_state

TIMEOUT = 5
PACKAGE, DRAM = 3, 4


def test_counters_set_by_the_simulator_are_read_by_the_library(root, peci, bmcsim):
    assert peci(0x30, PACKAGE) == (0, 0x40, 0)
    status, out, _ = bmcsim("peci", root, "0x30", "package", "--counter", 4294967040)
    assert (status, out) == (0, "CPU 0x30 package: counter 4294967040, 0 W\n")
    assert bmcsim("peci", root, "0x31", "dram", "--counter", "0x1234")[0] == 0
    assert peci(0x30, PACKAGE) == (0, 0x40, 4294967040)
    assert peci(0x31, DRAM) == (0, 0x40, 0x1234)
    assert peci(0x30, DRAM) == (0, 0x40, 0)


def test_a_running_counter_counts_its_wattage_on_both_sides(root, peci, bmcsim):
    assert bmcsim("peci", root, "0x30", "dram", "--counter", 100, "--watts", 1000)[0] == 0
    before = time.monotonic()
    first = peci(0x30, DRAM)[2]
    time.sleep(0.05)
    second = peci(0x30, DRAM)[2]
    after = time.monotonic()
    assert 0 < second - first <= 1000 * 16384 * (after - before) + 1
    # The simulator reads the counter the same way: on from where it stood.
    shown = peci_state.read(root, 0x30, "dram")["counter"]
    assert second <= shown <= 100 + 1000 * 16384 * (time.monotonic() - before + 1)
    # A new wattage goes on from the value reached, not from the start.
    assert bmcsim("peci", root, "0x30", "dram", "--watts", 0)[0] == 0
    stopped = peci(0x30, DRAM)[2]
    assert stopped >= second
    assert peci(0x30, DRAM)[2] == stopped


def test_failures_and_completion_codes(root, peci, bmcsim):
    status, out, _ = bmcsim("peci", root, "0x30", "package", "--fail")
    assert "(reads fail)" in out
    assert peci(0x30, PACKAGE)[0] != 0
    status, out, _ = bmcsim("peci", root, "0x30", "package", "--cc", "0x80")
    assert "(answers with completion code 0x80)" in out
    assert peci(0x30, PACKAGE)[:2] == (0, 0x80)
    assert bmcsim("peci", root, "0x30", "package", "--no-fail")[0] == 0
    assert peci(0x30, PACKAGE)[:2] == (0, 0x40)


@pytest.mark.parametrize("args, message", [
    (("0x38", "package"), "is not a CPU"),
    (("0x30", "package", "--counter", str(1 << 32)), "outside"),
    (("0x30", "package", "--watts", "-5"), "is not a power"),
    (("0x30", "package", "--watts", "lots"), "is not a power"),
    (("0x30", "package", "--cc", "0x100"), "outside"),
])
def test_bad_requests_are_refused(root, bmcsim, args, message):
    status, _, err = bmcsim("peci", root, *args)
    assert status == 1 and message in err

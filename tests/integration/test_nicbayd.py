"""nicbayd on a board: the slot thread's first pass, BitMask as a client sees
it, presence changes found in idle, and the hold in S5 on the CPLD. The
sample board has slots on links 3, 5, 7 and 9 with cards on 3 and 5
(sim/board/hardware/nicbayd.json); the host state fake drives the gate bit
340 from the host's power."""

import pytest

from boardsim.fakes import hoststate
from boardsim.hw import cpld
from harness import wait_until

BUS = "xyz.openbmc_project.nicbay"
PATH = "/xyz/openbmc_project/nicbay"
IFACE = "xyz.openbmc_project.nicbay.Value"
CONFIG = "usr/share/nicbayd/configurations/slconfig.json"
DEBUG = {"NICBAY_OCP_DEBUG": "1"}


@pytest.fixture
def time_scale():
    return 0.01


@pytest.fixture
def fake_names():
    return ["hoststate"]


def masks(monitor):
    """The BitMask values of nicbayd's PropertiesChanged signals, in order."""
    out = []
    for s in monitor.signals("PropertiesChanged", path=PATH):
        iface, changed = s["payload"]["data"][:2]
        if iface == IFACE and "BitMask" in changed:
            out.append(changed["BitMask"]["data"])
    return out


def rechecks_after(board, count):
    """Waits until the presence of link 3 has been asked `count` more times."""
    start = cpld.sent(board.root, 3, 4)
    wait_until(lambda: cpld.sent(board.root, 3, 4) >= start + count,
               message=f"{count} presence re-checks")


def test_bitmask_follows_a_card_inserted_and_removed_in_idle(board, fakes, daemon, monitor,
                                                            dbus_client):
    d = daemon("nicbayd")
    d.wait_name(BUS)
    d.wait_output("BitMask Changded: 0x14\n", "stderr")
    wait_until(lambda: masks(monitor) == [0x14], message="BitMask 0x14 announced")
    assert int(dbus_client.get(BUS, PATH, IFACE, "BitMask")) == 0x14
    # The cards get power policy 1 (the host is running: bytes only checked).
    wait_until(lambda: cpld.sent(board.root, 3, 10) == 1 and cpld.sent(board.root, 5, 10) == 1,
               message="policy set on both cards")
    assert cpld.reply(board.root, 3, 2) == 0x08

    cpld.set_reply(board.root, 7, 4, 0x02)
    wait_until(lambda: masks(monitor) == [0x14, 0x54], message="BitMask 0x54 announced")
    d.wait_output("FOCP[2] Presence[0x0f->0x01]\n", "stderr")
    wait_until(lambda: cpld.sent(board.root, 7, 10) == 1, message="policy set on the new card")
    cpld.set_reply(board.root, 7, 4, 0x1E)
    wait_until(lambda: masks(monitor) == [0x14, 0x54, 0x14], message="BitMask 0x14 again")
    assert int(dbus_client.get(BUS, PATH, IFACE, "BitMask")) == 0x14
    # Logged after the change is published.
    d.wait_output("BitMask Changded: ", "stderr", count=3)
    assert d.stderr().count("BitMask Changded: ") == 3


class TestHostOff:
    @pytest.fixture
    def fake_configs(self):
        return {"hoststate": {"CurrentHostState": hoststate.OFF}}

    def test_first_pass_holds_s5_records_the_slots_and_quiet_rechecks_change_nothing(
            self, board, fakes, daemon, monitor):
        d = daemon("nicbayd")
        d.wait_output("clear CPLD OCP hold S5 bit\n", "stderr")
        err = d.stderr()
        order = ["set CPLD OCP hold S5 bit\n", "platformID = 179\n", "BitMask Changded: 0x14\n",
                 "set CPLD FOCP3 inventory Unhide[1] Num_of_links[0x0] Presence[0x1]\n",
                 "set CPLD FOCP9 inventory Unhide[1] Num_of_links[0x0] Presence[0xf]\n",
                 "clear CPLD OCP hold S5 bit\n"]
        positions = [err.find(line) for line in order]
        assert -1 not in positions and positions == sorted(positions), err
        assert [cpld.read_number(board.root, 1683 + link) for link in (3, 5, 7, 9)] == \
            [0x81, 0x81, 0x8F, 0x8F]
        assert cpld.read_number(board.root, 288) == 0

        for n in (1686, 1690):
            cpld.write_number(board.root, n, 0x55)   # a byte the daemon would not write again
        rechecks_after(board, 2)
        assert "FOCP[" not in d.stderr()
        assert d.stderr().count("set CPLD FOCP") == 4
        assert cpld.read_number(board.root, 1686) == 0x55
        assert masks(monitor) == [0x14]


class TestStopDuringTheFirstPass:
    @pytest.fixture
    def fake_configs(self):
        return {"hoststate": {"CurrentHostState": hoststate.OFF}}

    @pytest.fixture
    def time_scale(self):
        # The hold lasts at least 4 of these seconds of the first pass.
        return 0.5

    def test_sigterm_releases_the_hold_and_the_host_can_power_on(self, board, fakes, daemon,
                                                               dbus_client):
        d = daemon("nicbayd")
        d.wait_output("set CPLD OCP hold S5 bit\n", "stderr")
        result = d.stop()
        assert result.status == 0, result
        assert "clear CPLD OCP hold S5 bit\n" in result.stderr
        assert cpld.read_number(board.root, 288) == 0
        dbus_client.set(hoststate.BUS_NAME, hoststate.PATH, hoststate.INTERFACE,
                        "RequestedHostState", hoststate.TRANSITION_ON, "s")
        assert fakes.hoststate.host() == hoststate.RUNNING


def test_a_missing_slot_table_is_read_three_times_then_the_pass_goes_on(board, fakes, daemon,
                                                                       monitor):
    (board.root / CONFIG).unlink()
    d = daemon("nicbayd", env=DEBUG)
    d.wait_output("Nicbay count: 12\n", "stdout")
    assert d.stdout().count("config file open failed \n") == 3
    assert cpld.sent(board.root, 3, 4) == 0, "no slot known, no controller asked"
    assert masks(monitor) == []


def test_a_failing_link_is_polled_three_times_and_counts_empty(board, fakes, daemon):
    cpld.set_link_failing(board.root, 5, True)
    d = daemon("nicbayd", env=DEBUG)
    d.wait_output("BitMask Changded: 0x4\n", "stderr")
    # The policy query goes with each of the three polls of the first pass
    # only: re-checks ask for presence alone.
    d.wait_output("Nicbay count: 12\n", "stdout", count=5)
    assert cpld.sent(board.root, 5, 2) == 3
    assert cpld.sent(board.root, 7, 2) == 3
    assert cpld.sent(board.root, 5, 4) >= 5

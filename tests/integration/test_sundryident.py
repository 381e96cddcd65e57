"""sundryident on a board: EEPROM images made by the FRU generator behind
the simulated multiplexers of buses 22 and 26, the dumps in /tmp, the FRU
device fake's refresh, rescans on the host state, and the faults it must
not have: blank devices dumped, an earlier attempt's bytes in a dump, a
write into a one-byte EEPROM, EEPROMs at one address answering together,
stale dumps, a planted link followed, and files of others taken for dumps."""

import os

import dbus
import dbus.lowlevel
import pytest

from boardsim import fru
from boardsim.cli import fru_dump_lines
from boardsim.fakes import hoststate
from boardsim.hw import i2c
import harness
from harness import wait_for

BUS = "xyz.openbmc_project.SundryIdent"
CREATED = "operator(): FRU Object created\n"
REFRESHED = "operator(): Successfully set miscellaneous fru\n"


@pytest.fixture
def fake_names():
    return ["frudevice", "hoststate"]


def image(name, size=256, **kw):
    return fru.build(board={"BOARD_PRODUCT_NAME": name, "BOARD_SERIAL_NUMBER": f"{name}-S"},
                     size=size, **kw)


def bare_buses(root):
    """Buses 22 and 26 with nothing on them."""
    for bus in (22, 26):
        for address, slot, _ in i2c.devices(root, bus):
            i2c.remove(root, bus, address, slot)
        i2c.add_bus(root, bus)


def eeprom(root, bus, address, mux, channel, memory, offset_bytes=1, size=256, writable=False,
           slot=None):
    if i2c.description(root, bus, mux) is None:
        i2c.describe(root, bus, mux, {"type": "mux", "channels": 4})
    i2c.describe(root, bus, address,
                 {"type": "eeprom", "offset_bytes": offset_bytes, "size": size,
                  "writable": writable, "behind": {"mux": f"0x{mux:02x}", "channel": channel}},
                 memory, slot)


def dumps(board):
    return sorted(p.name for p in (board.root / "tmp").glob("misc*_fru.bin"))


def dump(board, n):
    return (board.root / "tmp" / f"misc{n}_fru.bin").read_bytes()


def start(daemon, fakes):
    d = daemon("sundryident")
    d.wait_name(BUS)
    d.wait_output(CREATED, "stdout")
    return d


def test_sample_board_eeproms_are_dumped_and_refreshed(board, fakes, daemon):
    d = start(daemon, fakes)
    fakes.frudevice.wait_call("ReadSundryIdent")
    d.wait_output(REFRESHED, "stdout")
    out = d.stdout()
    assert out.startswith("SundryIdent: Mux is present on the bus 22\n"
                          "SundryIdent: Mux is present on the bus 26\n")
    assert "readFru: FRU Read success on the bus: 22 with address: a0, Mode: 2\n" in out
    assert "readFru: FRU Read success on the bus: 26 with address: a4, Mode: 1\n" in out
    assert "CRC failed" not in out
    assert dumps(board) == ["misc0_fru.bin", "misc1_fru.bin"]
    # The 512-byte EEPROM whole; the 256-byte one and zeros after it.
    assert dump(board, 0) == i2c.memory(board.root, 22, 0xA0)
    assert dump(board, 1) == i2c.memory(board.root, 26, 0xA4) + bytes(256)
    # Each dump as an outside FRU reader sees it.
    for n, name in ((0, "SIM-RISER-1"), (1, "SIM-BP-CTRL")):
        outside = harness.outside_fru(board.root / "tmp" / f"misc{n}_fru.bin")
        if outside is not None:
            assert outside["FRU Board Product Name"] == name
    assert fakes.frudevice.calls("ReadSundryIdent")[0]["args"] == [150, 160]
    [note] = parsed(fakes, 1)
    names = [e["fields"]["board"]["BOARD_PRODUCT_NAME"] for e in note["dumps"]]
    assert names == ["SIM-RISER-1", "SIM-BP-CTRL"]
    # Every multiplexer is closed after its channels.
    assert i2c.state(board.root, 22, 0xE0) == 0 and i2c.state(board.root, 26, 0xE4) == 0


def test_blank_and_spoiled_headers_are_not_dumped(board, fakes, daemon):
    bare_buses(board.root)
    eeprom(board.root, 22, 0xA0, 0xE0, 0, bytes(512), offset_bytes=2, size=512)
    eeprom(board.root, 22, 0xA2, 0xE0, 1, image("VERSION", spoil="version"))
    eeprom(board.root, 22, 0xA4, 0xE0, 2, image("OFFSET", spoil="board-offset"))
    eeprom(board.root, 26, 0xA6, 0xE4, 3, image("SUM", spoil="header-checksum"))
    d = start(daemon, fakes)
    out = d.stdout()
    # The blank device reads as one-byte, and byte 0 being 0 lets the
    # two-byte attempt follow; neither passes: its zeros add up, but a
    # header of version 0 is none. Each refusal says which check failed.
    for mode in (1, 2):
        assert ("readFru: FRU header version 0 is not 1 on the bus: 22 with address: a0, "
                f"Mode: {mode}\n") in out
    assert ("readFru: FRU header version 2 is not 1 on the bus: 22 with address: a2, "
            "Mode: 1\n") in out
    assert ("readFru: FRU header board info area at offset 2040 is past the 256 bytes read on "
            "the bus: 22 with address: a4, Mode: 1\n") in out
    assert "readFru: CRC failed on the bus: 26 with address: a6, Mode: 1\n" in out
    assert out.count("CRC failed") == 1
    assert dumps(board) == []
    assert fakes.frudevice.calls("ReadSundryIdent") == []


def test_a_dump_holds_nothing_of_an_earlier_attempt(board, fakes, daemon):
    bare_buses(board.root)
    # On one channel: first a two-byte EEPROM whose header is broken but
    # whose second half is full, then a good one-byte EEPROM.
    broken = bytearray(image("BROKEN", size=512, spoil="header-checksum"))
    broken[256:] = b"\xAB" * 256
    eeprom(board.root, 22, 0xA0, 0xE0, 0, bytes(broken), offset_bytes=2, size=512)
    good = image("GOOD")
    eeprom(board.root, 22, 0xA2, 0xE0, 0, good)
    start(daemon, fakes)
    fakes.frudevice.wait_call("ReadSundryIdent")
    assert dumps(board) == ["misc0_fru.bin"]
    assert dump(board, 0) == good + bytes(256)


def test_a_writable_one_byte_eeprom_is_never_written(board, fakes, daemon):
    bare_buses(board.root)
    spoiled = image("SPOILED", spoil="board-offset")
    eeprom(board.root, 22, 0xA0, 0xE0, 0, spoiled, writable=True)
    good = image("GOOD")
    eeprom(board.root, 22, 0xA0, 0xE0, 1, good, writable=True, slot="e0c1")
    d = start(daemon, fakes)
    fakes.frudevice.wait_call("ReadSundryIdent")
    # No two-byte attempt on the spoiled one (its byte 0 is not 0).
    assert "address: a0, Mode: 2" not in d.stdout()
    assert i2c.memory(board.root, 22, 0xA0) == spoiled
    assert i2c.memory(board.root, 22, 0xA0, "e0c1") == good
    assert dumps(board) == ["misc0_fru.bin"]


def test_eeproms_sharing_an_address_behind_two_multiplexers(board, fakes, daemon):
    bare_buses(board.root)
    first, second = image("FIRST"), image("SECOND", size=512)
    # The last channel of the first multiplexer, then the second
    # multiplexer's EEPROM at the same address.
    eeprom(board.root, 22, 0xA0, 0xE0, 3, first)
    eeprom(board.root, 22, 0xA0, 0xE4, 0, second, offset_bytes=2, size=512, slot="e4c0")
    start(daemon, fakes)
    fakes.frudevice.wait_call("ReadSundryIdent")
    assert dumps(board) == ["misc0_fru.bin", "misc1_fru.bin"]
    assert dump(board, 0) == first + bytes(256)
    assert dump(board, 1) == second
    assert i2c.state(board.root, 22, 0xE0) == 0 and i2c.state(board.root, 22, 0xE4) == 0


def parsed(fakes, count):
    """The fake's notes of its first `count` ReadSundryIdent calls, once it
    has written them (after the call it records first)."""
    return wait_for(lambda: fakes.frudevice.notes("ReadSundryIdent"), lambda n: len(n) >= count,
                    message=f"{count} parsed dump sets")


def test_rescans_follow_the_host_state_and_drop_stale_dumps(board, fakes, daemon, dbus_client):
    tmp = board.root / "tmp"
    tmp.mkdir(exist_ok=True)
    (tmp / "misc7_fru.bin").write_bytes(b"from an earlier boot")
    # A link planted at a dump's name points at a file that must survive.
    victim = board.root / "etc" / "victim"
    victim.write_text("keep me")
    os.symlink(victim, tmp / "misc0_fru.bin")

    d = start(daemon, fakes)
    fakes.frudevice.wait_call("ReadSundryIdent")
    assert victim.read_text() == "keep me"
    assert not (tmp / "misc0_fru.bin").is_symlink()
    assert dumps(board) == ["misc0_fru.bin", "misc1_fru.bin"]
    assert [e["path"] for e in parsed(fakes, 1)[0]["dumps"]] == [
        "/tmp/misc0_fru.bin", "/tmp/misc1_fru.bin"]

    # A signal of the host state's interface from another sender changes nothing.
    msg = dbus.lowlevel.SignalMessage(hoststate.PATH, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged")
    msg.append(hoststate.INTERFACE, {"CurrentHostState": hoststate.OFF}, [],
               signature="sa{sv}as")
    dbus_client.conn.send_message(msg)

    # One EEPROM gone; powering off rescans and its dump goes with it.
    i2c.remove(board.root, 26, 0xA4)
    fakes.hoststate.set_host(False)
    fakes.frudevice.wait_call("ReadSundryIdent", count=2)
    d.wait_output("SundryIdent: Mux is present on the bus 22\n", "stdout", count=2)
    assert d.stdout().count("SundryIdent: Mux is present on the bus 22\n") == 2
    assert dumps(board) == ["misc0_fru.bin"]
    assert [e["path"] for e in parsed(fakes, 2)[1]["dumps"]] == [
        "/tmp/misc0_fru.bin"]
    # Powering on rescans as well.
    fakes.hoststate.set_host(True)
    fakes.frudevice.wait_call("ReadSundryIdent", count=3)
    d.wait_output("SundryIdent: Mux is present on the bus 22\n", "stdout", count=3)
    assert d.stdout().count("SundryIdent: Mux is present on the bus 22\n") == 3


def test_no_multiplexer_no_dump_and_no_refresh(board, fakes, daemon):
    bare_buses(board.root)
    tmp = board.root / "tmp"
    tmp.mkdir(exist_ok=True)
    (tmp / "misc0_fru.bin").write_bytes(b"stale")
    d = start(daemon, fakes)
    assert d.stdout() == "SundryIdent: Mux is not present \n" + CREATED
    assert dumps(board) == []
    assert fakes.frudevice.calls("ReadSundryIdent") == []


def test_a_failed_refresh_is_reported(board, fakes, daemon):
    fakes.frudevice.fail("ReadSundryIdent")
    d = start(daemon, fakes)
    d.wait_output("operator(): error in calling miscellaneous fru refresh\n", "stdout")
    assert dumps(board) == ["misc0_fru.bin", "misc1_fru.bin"]


def test_a_dump_that_cannot_be_written_is_a_failed_scan(board, fakes, daemon):
    """Anyone may make a directory where a dump goes: the dump fails, and the
    FRU device service is not told to read what stands there."""
    tmp = board.root / "tmp"
    tmp.mkdir(exist_ok=True)
    (tmp / "misc1_fru.bin").mkdir()
    d = start(daemon, fakes)
    d.wait_output("dumpFruToFile failed\n", "stdout")
    d.wait_output("SundryIdent: 1 of 2 miscellaneous fru dumps failed, not refreshing\n",
                  "stdout")
    assert REFRESHED not in d.stdout()
    assert fakes.frudevice.calls("ReadSundryIdent") == []
    assert dump(board, 0) == i2c.memory(board.root, 22, 0xA0)
    # bmcsim status shows what stands there.
    assert "FRU dump /tmp/misc1_fru.bin: a directory, no dump" in fru_dump_lines(board)


def plant(nobody, path, data):
    """`path` made by user nobody, as anyone may make a file in /tmp."""
    done = nobody.run(["/usr/bin/python3", "-c",
                       "import sys; open(sys.argv[1], 'wb').write(bytes.fromhex(sys.argv[2]))",
                       str(path), data.hex()])
    assert done.returncode == 0, done.stderr


def test_only_dumps_of_root_reach_the_fru_device_service(board, fakes, daemon, dbus_client,
                                                          nobody):
    """Anyone may leave a file under a dump's name in /tmp, also between a
    scan's last dump and the refresh: the FRU device service takes only
    regular files of root that nobody else may write."""
    tmp = board.root / "tmp"
    tmp.mkdir(exist_ok=True)
    forged = image("FORGED", size=512)
    # Names the scan does not count as its own dumps, so it leaves them.
    plant(nobody, tmp / "misc02_fru.bin", forged)
    os.symlink(tmp / "misc02_fru.bin", tmp / "miscz_fru.bin")
    (tmp / "misc03_fru.bin").write_bytes(forged)
    os.chmod(tmp / "misc03_fru.bin", 0o666)

    d = start(daemon, fakes)
    d.wait_output(REFRESHED, "stdout")
    [note] = parsed(fakes, 1)
    assert [e["path"] for e in note["dumps"]] == ["/tmp/misc0_fru.bin", "/tmp/misc1_fru.bin"]
    assert {e["path"]: e["why"] for e in note["refused"]} == {
        "/tmp/misc02_fru.bin": f"owned by uid {harness.NOBODY}, not root",
        "/tmp/misc03_fru.bin": "writable by others (mode 0666)",
        "/tmp/miscz_fru.bin": "a link"}
    # Each dump is root's and only root may write it.
    for n in (0, 1):
        st = (tmp / f"misc{n}_fru.bin").lstat()
        assert (st.st_uid, st.st_mode & 0o7777) == (0, 0o644)

    # The next number, made after the scan removed the stale dumps and
    # before the service reads: as the refresh of that scan finds it.
    plant(nobody, tmp / "misc2_fru.bin", forged)
    dbus_client.call("xyz.openbmc_project.FruDevice", "/xyz/openbmc_project/FruDevice",
                     "xyz.openbmc_project.FruDeviceManager", "ReadSundryIdent", "ii", (150, 160))
    note = parsed(fakes, 2)[1]
    assert [e["path"] for e in note["dumps"]] == ["/tmp/misc0_fru.bin", "/tmp/misc1_fru.bin"]
    assert "/tmp/misc2_fru.bin" in [e["path"] for e in note["refused"]]
    names = [e["fields"]["board"]["BOARD_PRODUCT_NAME"] for e in note["dumps"]]
    assert "FORGED" not in names

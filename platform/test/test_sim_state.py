"""The simulator's side of the simulated hardware and the stand-ins read and
write the same state."""

import ctypes
import json
import struct
import subprocess
from pathlib import Path

import pytest

from boardsim.commands import hardware
from boardsim.hw import HardwareError, adc, cpld, gpio, i2c, logs, shm


def u8():
    return ctypes.c_uint8(0xEE)


# Shared-memory segments -------------------------------------------------

def test_both_sides_know_the_same_segments(root, segmem):
    byte = ctypes.create_string_buffer(1)
    for segment in range(-1, 64):
        size = shm.SEGMENTS.get(segment)
        if size is None:
            assert segmem.Quor_shm_memread(segment, byte, 0, 1) != 0, segment
        else:
            assert segmem.Quor_shm_memread(segment, byte, size - 1, 1) == 0, segment
            assert segmem.Quor_shm_memread(segment, byte, size, 1) != 0, segment


def test_segments_written_on_one_side_read_on_the_other(root, segmem, bmcsim):
    assert bmcsim("shm", root, 14, 664, "0028") == (0, "", "")
    out = ctypes.create_string_buffer(2)
    assert segmem.Quor_shm_memread(14, out, 664, 2) == 0
    assert out.raw == b"\x00\x28"

    volts = struct.pack("<f", 1.25)
    assert segmem.Quor_shm_memwrite(2, volts, 1853 + 28 * 7, 4) == 0
    assert shm.read(root, 2, 1853 + 28 * 7, 4) == volts
    assert bmcsim("shm", root, 2, 1853 + 28 * 7, "--length", 4)[1] == volts.hex() + "\n"


@pytest.mark.parametrize("args,message", [
    ((99, 0), "segment 99 does not exist"),
    ((20, 139264), "outside segment 20"),
    ((5, 4095, "0102"), "outside segment 5"),
    ((5, 0, "xyz"), "is not hex bytes"),
    ((5, -1), "outside 0-"),
])
def test_bad_segment_requests_are_refused_with_a_message(root, bmcsim, args, message):
    status, out, err = bmcsim("shm", root, *args)
    assert status == 1
    assert message in err


# CPLD -------------------------------------------------------------------

def test_cpld_values_and_failures_are_shared(root, gatectl, bmcsim):
    hardware.prepare_board(root)
    assert bmcsim("cpld", root, 17, 79)[0] == 0
    b = u8()
    assert gatectl.cpld_read_byte(17, ctypes.byref(b)) == 0 and b.value == 79
    assert bmcsim("cpld", root, 1893, "0x0105")[0] == 0
    g = ctypes.c_uint16()
    assert gatectl.cpld_read_group(1893, ctypes.byref(g)) == 0 and g.value == 0x105

    assert gatectl.cpld_write_byte(1688, 0x83) == 0
    assert cpld.read_number(root, 1688) == 0x83
    assert bmcsim("cpld", root, 1688)[1] == "pin 1688: 0x83 (131)\n"

    assert bmcsim("cpld", root, 340, "--fail")[1] == "pin 340: 0x00 (0) (failing)\n"
    assert gatectl.cpld_read_bit(340, ctypes.byref(b)) == -5
    assert bmcsim("cpld", root, 340, "--no-fail")[0] == 0
    assert gatectl.cpld_read_bit(340, ctypes.byref(b)) == 0


def test_interrupt_latches_set_by_the_simulator_are_cleared_by_the_library(root, gatectl, bmcsim):
    assert bmcsim("cpld", root, 17, "0x81", "--register")[0] == 0
    assert bmcsim("cpld", root, 119, "0x40", "--register")[0] == 0
    assert gatectl.cpld_rmw(0x01, 0x01, 17) == 0
    assert cpld.read_register(root, 17) == 0x80
    assert cpld.read_register(root, 119) == 0x40
    b = u8()
    assert gatectl.cpld_read(ctypes.byref(b), 119) == 0 and b.value == 0x40
    cpld.set_failing(root, 119, True, register=True)
    assert gatectl.cpld_read(ctypes.byref(b), 119) == -5


@pytest.mark.parametrize("first", ["library", "simulator"])
def test_slot_controllers_start_with_no_card_whoever_makes_the_file(root, gatectl, bmcsim, first):
    reply = u8()
    if first == "simulator":
        assert cpld.reply(root, 7, 4) == 0x1E
    assert gatectl.CpldTallywireVexoPlusCmd(4, 7, ctypes.byref(reply)) == 0
    assert reply.value == 0x1E
    assert bmcsim("tallywire", root, 7, 4, "0x02")[1] == "link 7 command 4: reply 0x02\n"
    assert gatectl.CpldTallywireVexoPlusCmd(4, 7, ctypes.byref(reply)) == 0
    assert reply.value == 0x02
    assert bmcsim("tallywire", root, 7, 4, "--fail")[0] == 0
    assert gatectl.CpldTallywireVexoPlusCmd(4, 7, ctypes.byref(reply)) == -5


def test_commands_sent_are_counted_and_the_policy_set_shows_in_the_query(root, gatectl, bmcsim):
    reply = u8()
    assert bmcsim("tallywire", root, 3, 2, "0x1a")[0] == 0
    assert gatectl.CpldTallywireVexoPlusCmd(2, 3, ctypes.byref(reply)) == 0
    assert gatectl.CpldTallywireVexoPlusCmd(10, 3, ctypes.byref(reply)) == 0
    assert gatectl.CpldTallywireVexoPlusCmd(2, 3, ctypes.byref(reply)) == 0
    # Policy bits 3-4 become 1, the others stay.
    assert reply.value == 0x0A
    assert bmcsim("tallywire", root, 3, 4, "--fail")[0] == 0
    assert gatectl.CpldTallywireVexoPlusCmd(4, 3, ctypes.byref(reply)) == -5
    assert gatectl.CpldTallywireVexoPlusCmd(10, 3, ctypes.byref(reply)) == -5
    assert cpld.reply(root, 3, 2) == 0x0A
    counts = {c: bmcsim("tallywire", root, 3, c, "--count")[1] for c in (2, 4, 10, 7)}
    assert counts == {2: "2\n", 4: "1\n", 10: "2\n", 7: "0\n"}
    assert cpld.sent(root, 5, 2) == 0
    assert bmcsim("tallywire", root, 3, 2, "0x08", "--count")[0] == 1


@pytest.mark.parametrize("args,message", [
    ((1765,), "neither a CPLD pin"),
    ((1766, 1), "neither a CPLD pin"),
    ((17, 256), "does not fit the pin"),
    ((1767, 65536), "outside 0-65535"),
    ((256, 1, "--register"), "outside 0-255"),
    ((17, "x"), "is not a number"),
])
def test_bad_cpld_requests_are_refused(root, bmcsim, args, message):
    status, _, err = bmcsim("cpld", root, *args)
    assert status == 1 and message in err


# GPIO -------------------------------------------------------------------

def test_edges_driven_by_the_simulator_reach_a_watching_program(root, probe, bmcsim):
    watcher = probe.start("gpio-watch", 1, 5, 6, 3)
    try:
        assert watcher.stdout.readline() == "ready\n"
        status, out, _ = bmcsim("gpio", root, 37)
        assert status == 0
        assert "held by pid" in out and "(probe-watch) for both edges" in out
        for level in (1, 1, 0, 1):  # the second 1 is no change, no edge
            assert bmcsim("gpio", root, 37, level)[0] == 0
        assert [watcher.stdout.readline() for _ in range(3)] == \
            ["rising\n", "falling\n", "rising\n"]
        assert watcher.wait(timeout=30) == 0
    finally:
        watcher.kill()
        watcher.wait()
    assert gpio.info(root, 37)["holder"] is None


def test_levels_written_on_one_side_read_on_the_other(root, probe, bmcsim):
    assert probe("gpio-set", 2, 9, 1).returncode == 0
    assert gpio.info(root, 2 * 32 + 9)["level"] == 1
    assert gpio.info(root, 2 * 32 + 9)["direction"] == "output"
    assert bmcsim("gpio", root, 2 * 32 + 10, 1)[0] == 0
    got = probe("gpio-get", 2, 10)
    assert got.returncode == 0 and got.stdout == "1\n"


def test_a_held_line_shows_its_holder_and_refuses_others(root, probe):
    holder = probe.start("gpio-hold", 0, 3, 1)
    try:
        assert holder.stdout.readline() == "held\n"
        info = gpio.info(root, 3)
        assert info["holder"]["consumer"] == "probe-hold" and info["level"] == 1
        assert probe("gpio-get", 0, 3).returncode == 1
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.wait(timeout=30) == 0
    finally:
        holder.kill()
        holder.wait()
    assert gpio.info(root, 3)["holder"] is None
    assert probe("gpio-get", 0, 3).stdout == "1\n"


def test_bad_gpio_requests_are_refused(root, bmcsim):
    assert bmcsim("gpio", root, 256)[0] == 1
    assert bmcsim("gpio", root, 3, 2)[0] == 1
    assert bmcsim("gpio", root, 3, "--name", "x" * 64)[0] == 1


# I2C --------------------------------------------------------------------

def test_devices_described_by_the_simulator_answer_the_library(root, quori2c, bmcsim):
    fru = bytes(range(256)) * 2
    status, _, _ = bmcsim("i2c", root, 22, "0xe0", "mux")
    assert status == 0
    status, out, _ = bmcsim("i2c", root, 22, "0xa0", "eeprom", "--offset-bytes", 2, "--size", 512,
                            "--data", fru.hex(), "--behind", "0xe0:0")
    assert status == 0 and '"offset_bytes": 2' in out
    buf = ctypes.create_string_buffer(512)
    assert quori2c.BMC_I2C_ReadWrite_RS(22, 0xA0, 2, b"\0\0", 512, buf) == -6  # -ENXIO
    assert quori2c.BMC_I2C_Write(22, 0xE0, 1, b"\x01") == 0
    assert i2c.state(root, 22, 0xE0) == 1
    assert quori2c.BMC_I2C_ReadWrite_RS(22, 0xA0, 2, b"\0\0", 512, buf) == 0
    assert buf.raw == fru
    assert i2c.state(root, 22, 0xA0) == 0, "the pointer wrapped at 512"

    assert bmcsim("i2c", root, 22, "0xa0", "absent")[0] == 0
    assert quori2c.BMC_I2C_ReadWrite_RS(22, 0xA0, 2, b"\0\0", 1, buf) == -6
    assert bmcsim("i2c", root, 22, "0xa0", "present")[0] == 0
    assert quori2c.BMC_I2C_ReadWrite_RS(22, 0xA0, 2, b"\0\0", 1, buf) == 0
    assert bmcsim("i2c", root, 22, "0xa0", "remove")[1].endswith("nothing (does not answer)\n")

    assert bmcsim("i2c", root, 5, "0xc0", "registers", "--reg", "0x8d=2D00")[0] == 0
    assert quori2c.BMC_I2C_ReadWrite_RS(5, 0xC0, 1, b"\x8d", 2, buf) == 0
    assert buf.raw[:2] == b"\x2d\x00"


def test_flaky_devices_and_their_transfer_count_on_both_sides(root, quori2c, bmcsim):
    status, out, _ = bmcsim("i2c", root, 5, "0xc0", "registers", "--reg", "0x8d=2D00",
                            "--flaky", 3)
    assert status == 0 and '"flaky": 3' in out and out.endswith(", 0 transfers\n")
    buf = ctypes.create_string_buffer(2)
    results = [quori2c.BMC_I2C_ReadWrite(5, 0xC0, 1, b"\x8d", 2, buf) for _ in range(6)]
    assert results == [0, 0, -5, 0, 0, -5]  # -EIO
    assert i2c.transfers(root, 5, 0xC0) == 6
    assert bmcsim("i2c", root, 5, "0xc0")[1].endswith(", 6 transfers\n")
    # Set on a device already described, and taken off again.
    assert bmcsim("i2c", root, 5, "0xc0", "--flaky", 1)[0] == 0
    assert quori2c.BMC_I2C_ReadWrite(5, 0xC0, 1, b"\x8d", 2, buf) == -5
    status, out, _ = bmcsim("i2c", root, 5, "0xc0", "--flaky", 0)
    assert status == 0 and "flaky" not in out
    assert quori2c.BMC_I2C_ReadWrite(5, 0xC0, 1, b"\x8d", 2, buf) == 0
    assert i2c.state(root, 5, 0xC0) == 0x8D, "the first word is the device's own"


@pytest.mark.parametrize("args,message", [
    ((22, "0xa1", "eeprom"), "not an 8-bit I2C address"),
    ((22, "0xf0", "eeprom"), "reserved"),
    ((256, "0xa0", "eeprom"), "outside 0-255"),
    ((22, "0xa0", "eeprom", "--size", 0), "outside 1-65536"),
    ((22, "0xa0", "eeprom", "--data", "00" * 300), "do not fit"),
    ((22, "0xa0", "registers", "--reg", "0x8d"), "NAME=VALUE"),
    ((22, "0xa0", "registers", "--reg", "0x8d=zz"), "hex bytes"),
    ((22, "0xa0", "mux", "--behind", "0xe0"), "MUX:CHANNEL"),
    ((22, "0xa0", "absent"), "nothing is described"),
    ((23, "0xa0", "absent"), "I2C bus 23 does not exist on this board (its buses: 22)"),
    ((23, "all"), "I2C bus 23 does not exist"),
    ((22, "0xa0", "--flaky", 2), "nothing is described"),
    ((22, "0xa0", "eeprom", "--flaky", -1), "outside 0-4294967295"),
])
def test_bad_device_descriptions_are_refused(root, bmcsim, args, message):
    i2c.add_bus(root, 22)
    status, _, err = bmcsim("i2c", root, *args)
    assert status == 1 and message in err


# ADC and logs ------------------------------------------------------------

def test_adc_readings_are_plain_files(root, bmcsim):
    assert bmcsim("adc", root, 0, 1023) == (0, "in_voltage0_raw: 1023\n", "")
    assert (adc.path(root, 0)).read_text() == "1023\n"
    assert bmcsim("adc", root, 0, 70000)[0] == 1
    assert bmcsim("adc", root, 16)[0] == 1


def test_the_adc_follows_its_multiplexer_on_both_sides(root, tmp_path, gatectl, bmcsim):
    pin_map = Path(root, "usr/share/libpinmap/configurations/pin-mapping.json")
    pin_map.parent.mkdir(parents=True)
    pin_map.write_text(json.dumps([
        {"pin-name": f"MM_FANTYPE_MUXSEL_{b}", "pin-control-type": "cpld", "pin-num": 58 + b,
         "byteAccess": 0} for b in range(3)]))
    (tmp_path / "fans.json").write_text(json.dumps({"adc_mux": {
        "channel": 2, "pins": ["FANTYPE_MUXSEL_0", "FANTYPE_MUXSEL_1", "FANTYPE_MUXSEL_2"],
        "inputs": [100, 200, None, 400, 500, 600, 700, 800]}}))
    assert bmcsim("hardware", root, tmp_path / "fans.json") == (0, "", "")
    assert adc.read(root, 2) == 100  # position 0 at the start
    # The library's select write moves the channel before it returns.
    assert gatectl.cpld_write_bit(58, 1) == 0
    assert adc.read(root, 2) == 200
    assert gatectl.cpld_write_bit(59, 1) == 0
    assert adc.read(root, 2) == 400
    assert gatectl.cpld_write_bit(58, 0) == 0
    assert not adc.path(root, 2).exists(), "position 2 has no input"
    # The simulator's pin writes do the same.
    assert bmcsim("cpld", root, 60, 1)[0] == 0
    assert bmcsim("adc", root, 2) == (0, "in_voltage2_raw: 700 (multiplexer position 6)\n", "")
    # An input set for the selected position shows at once; another waits.
    assert bmcsim("adc", root, 2, 650, "--position", 6)[1].startswith("in_voltage2_raw: 650")
    assert bmcsim("adc", root, 2, 999, "--position", 0)[1].startswith("in_voltage2_raw: 650")
    assert bmcsim("adc", root, 2, "--position", 6, "--none")[1].startswith(
        "in_voltage2_raw: (none)")
    assert gatectl.cpld_write_bit(59, 0) == 0 and gatectl.cpld_write_bit(60, 0) == 0
    assert adc.read(root, 2) == 999
    # Channels without a multiplexer, positions that do not exist.
    assert bmcsim("adc", root, 1, 5, "--position", 0)[0] == 1
    assert bmcsim("adc", root, 2, 5, "--position", 8)[0] == 1


def test_the_logs_the_library_writes_are_printed(root, probe, bmcsim):
    assert probe("sel", "0100020000000020000007016f02ffff", "CPU1_Status", "/s/CPU1").returncode == 0
    assert probe("event", "SWC9032", " Integrity check was unsuccessful.").returncode == 0
    assert probe("event", "SWC 9032").returncode != 0
    entries = logs.sel_entries(root)
    assert len(entries) == 1 and entries[0]["record"][13] == 2
    status, out, _ = bmcsim("sel", root)
    assert status == 0
    assert out.startswith("CPU1_Status /s/CPU1: assertion of offset 2, sensor type 0x07, "
                          "event type 0x6f")
    events = logs.events(root)
    assert [(e["message_id"], e["args"]) for e in events] == \
        [("Quor.1.0.SWC9032", [" Integrity check was unsuccessful."])]
    assert bmcsim("events", root)[1] == events[0]["line"] + "\n"


# Hardware descriptions ---------------------------------------------------

def test_hardware_descriptions_set_every_kind_of_state(root, tmp_path, bmcsim, gatectl, quori2c):
    (tmp_path / "fru.bin").write_bytes(b"\x01\x00\x00\x01\x00\x00\x00\xfe")
    (tmp_path / "board.json").write_text("""{
      "$comment": "a bit of everything",
      "cpld": {"222": 1, "1803": "0x2"},
      "cpld_registers": {"46": "0x0f"},
      "tallywire": {"5": {"4": "0x02"}},
      "gpio": {"37": 1},
      "gpio_names": {"37": "FM_TEST_N"},
      "shm": [{"segment": 14, "offset": 664, "hex": "0028"}],
      "adc": {"1": 950},
      "i2c_buses": [26],
      "i2c": [{"bus": 22, "address": "0xa0", "data_file": "fru.bin",
               "device": {"type": "eeprom"}}]
    }""")
    assert bmcsim("hardware", root, tmp_path / "board.json") == (0, "", "")
    assert cpld.read_number(root, 222) == 1 and cpld.read_number(root, 1803) == 2
    assert cpld.read_register(root, 46) == 0x0F
    assert cpld.reply(root, 5, 4) == 0x02
    assert gpio.info(root, 37)["level"] == 1 and gpio.info(root, 37)["name"] == "FM_TEST_N"
    assert shm.read(root, 14, 664, 2) == b"\x00\x28"
    assert adc.read(root, 1) == 950
    buf = ctypes.create_string_buffer(8)
    assert quori2c.BMC_I2C_ReadWrite_RS(22, 0xA0, 1, b"\0", 8, buf) == 0
    assert buf.raw == (tmp_path / "fru.bin").read_bytes()
    assert quori2c.BMC_I2C_Read(26, 0xA0, 1, buf) == -6  # the bus exists, nothing on it
    assert quori2c.BMC_I2C_Read(27, 0xA0, 1, buf) == -19  # no such bus

    (tmp_path / "bad.json").write_text('{"cpld": {"1765": 1}}')
    status, _, err = bmcsim("hardware", root, tmp_path / "bad.json")
    assert status == 1 and "bad.json" in err


def test_preparing_a_board_makes_every_state_file(root):
    hardware.prepare_board(root)
    for segment, size in shm.SEGMENTS.items():
        assert shm.path(root, segment).stat().st_size == size
    for channel in range(3):
        assert adc.read(root, channel) is not None
    assert all(gpio.info(root, n)["direction"] == "input" for n in range(0, 256, 31))
    with pytest.raises(HardwareError):
        gpio.split(256)

"""`bmcsim sel-event` against the built eventfanout on a private bus."""

import argparse
import os
import subprocess
import sys
import time

import pytest
from gi.repository import Gio, GLib

sys.path.insert(0, os.environ["BMC_SIM_DIR"])
from boardsim.commands import sel_event  # noqa: E402

BUS_DIR = os.environ["BMC_TEST_BUS_DIR"]
EVENTFANOUT = os.environ["EVENTFANOUT"]
PATIENCE = 20.0


def command(*argv):
    parser = argparse.ArgumentParser(prog="bmcsim")
    sel_event.register(parser.add_subparsers())
    args = parser.parse_args(["sel-event", *argv])
    return args.func(args)


def connect(address):
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def ask_bus(conn, method, args=None, reply="(b)"):
    return conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", method, args,
                          GLib.VariantType(reply), Gio.DBusCallFlags.NONE, -1, None).unpack()


def wait_until(done):
    end = time.monotonic() + PATIENCE
    context = GLib.MainContext.default()
    while not done():
        if time.monotonic() > end:
            return False
        if not context.iteration(False):
            time.sleep(0.01)
    return True


@pytest.fixture
def bus(tmp_path):
    conf = tmp_path / "bus.conf"
    includes = "".join("  <include>%s/%s</include>\n" % (BUS_DIR, name)
                       for name in ("system-bus.conf", "policies.conf", "test-services.conf"))
    conf.write_text("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                    "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/"
                    "busconfig.dtd\">\n<busconfig>\n%s</busconfig>\n" % includes)
    address = "unix:path=%s" % (tmp_path / "system_bus_socket")
    proc = subprocess.Popen(["dbus-daemon", "--config-file=%s" % conf, "--address=" + address,
                             "--nofork", "--nopidfile", "--print-address=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert proc.stdout.readline(), "dbus-daemon did not start"
    yield address
    proc.terminate()
    proc.wait()


@pytest.fixture
def daemon(bus):
    proc = subprocess.Popen([EVENTFANOUT], env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus))
    conn = connect(bus)
    assert wait_until(lambda: ask_bus(conn, "NameHasOwner",
                                      GLib.Variant("(s)", (sel_event.SERVICE,)))[0])
    yield proc
    proc.terminate()
    proc.wait()


@pytest.mark.parametrize("text, record", [
    ("000102030405060708090a0b0c0d0e0f", bytes(range(16))),
    ("A0B1C2D3E4F5a6b7c8d9eAfB0C1d2E3f", bytes.fromhex("a0b1c2d3e4f5a6b7c8d9eafb0c1d2e3f")),
    ("00" * 16, bytes(16)),
])
def test_records_are_read_byte_for_byte(text, record):
    assert sel_event.parse_record(text) == record


@pytest.mark.parametrize("text", [
    "",
    "00" * 15,
    "00" * 15 + "0",
    "00" * 16 + "0",
    "00" * 17,
    "0x" + "00" * 15,
    " " + "0" * 31,
    "00" * 15 + "0g",
    "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",
    "\u0660" * 32,  # digits, but not hex digits
])
def test_anything_but_32_hex_digits_is_refused_before_the_bus(text, capsys):
    # The bus named here does not exist: only the record check can answer.
    assert command("/nonexistent", text, "--bus", "unix:path=/nonexistent") == 2
    err = capsys.readouterr().err
    assert "exactly 32 hex digits" in err
    assert repr(text) in err


def test_a_record_reaches_every_listener(bus, daemon, capsys):
    listener = connect(bus)
    seen = []
    listener.signal_subscribe(sel_event.SERVICE, sel_event.INTERFACE, "SignalSELEvent",
                              sel_event.OBJECT_PATH, None, Gio.DBusSignalFlags.NONE,
                              lambda *a: seen.append(bytes(a[5].unpack()[0])), None)
    ask_bus(listener, "GetId", reply="(s)")  # the match is in place

    record = "20000400041a0600326f0102ffffffff"
    assert command("/nonexistent", record, "--bus", bus) == 0
    assert capsys.readouterr().out == "true\n"
    assert wait_until(lambda: seen)
    assert seen == [bytes.fromhex(record)]


def test_a_board_without_the_broadcaster_is_reported(bus, capsys):
    assert command("/nonexistent", "00" * 16, "--bus", bus) == 1
    err = capsys.readouterr().err
    assert err.startswith("sel-event: ProcessSELEvent failed: ")
    assert "org.freedesktop.DBus.Error.ServiceUnknown" in err

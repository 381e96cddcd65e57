"""wellnesslamp on a board: the health-fault LED set at start, lit by a
critical entry that `bmcsim events add` writes, kept through a rotation,
put out by `bmcsim events clear`; the critical messages of a fan, a power
supply and a temperature light it and their warnings do not; a refused
SetHealthFault is logged and the next change sends the state again."""

import re

import harness
from harness import bmcsim, bmcsim_run
from boardsim.fakes import ledmanager

LED = (ledmanager.BUS_NAME, ledmanager.PATH, ledmanager.INTERFACE, "SetHealthFault", "b")
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d"


def wait_led(board, on):
    harness.wait_until(lambda: ledmanager.health_fault(board.root) is on,
                       message=f"the health-fault LED {ledmanager.describe(on)}")
    assert bmcsim(board, "led") == f"health-fault LED: {ledmanager.describe(on)}\n"


def test_the_led_follows_the_event_log(board, fakes, daemon):
    assert bmcsim(board, "led") == "health-fault LED: not set\n"
    daemon("wellnesslamp")
    assert fakes.ledmanager.wait_call("SetHealthFault")[0]["args"] == [False]
    wait_led(board, False)

    line = bmcsim(board, "events", "add", "Quor.1.0.SWC9021")
    assert re.fullmatch(STAMP + r" Quor\.1\.0\.SWC9021\n", line)
    assert (board.root / "var/log/redfish").read_text() == line
    wait_led(board, True)
    assert "health-fault LED: on" in bmcsim(board, "status")

    # The critical entry moves to redfish.1, which every scan reads.
    assert bmcsim(board, "events", "rotate") == "redfish -> redfish.1\n"
    bmcsim(board, "events", "add", "OpenBMC.0.1.DCPowerOn")
    fakes.ledmanager.clear_calls()
    bmcsim(board, "events", "add", "Base.1.11.Success")
    assert fakes.ledmanager.wait_call("SetHealthFault")[0]["args"] == [True]
    wait_led(board, True)

    # redfish goes last, so that the scan its removal asks for finds nothing.
    assert bmcsim(board, "events", "clear") == "removed redfish.1\nremoved redfish\n"
    wait_led(board, False)
    assert not list((board.root / "var/log").glob("redfish*"))


# (source, its warning entry, its critical entry), as the platform writes them.
SOURCES = [
    ("fan", ("Quor.1.0.FAN0002", "Fan 3", "1800", "2000"), ("Quor.1.0.FAN0006", "Fan 3")),
    ("power supply", ("Quor.1.0.PSU0008", "PSU1"), ("Quor.1.0.PSU0003", "PSU1")),
    ("temperature", ("Quor.1.0.TMP0002", "Inlet_Temp", "41", "40"),
     ("Quor.1.0.TMP0001", "Inlet_Temp", "47", "45")),
]


def test_critical_fan_power_supply_and_temperature_entries_light_the_led(board, fakes, daemon):
    daemon("wellnesslamp")
    fakes.ledmanager.wait_call("SetHealthFault")
    wait_led(board, False)
    for source, warning, critical in SOURCES:
        fakes.ledmanager.clear_calls()
        bmcsim(board, "events", "add", *warning)
        calls = fakes.ledmanager.wait_call("SetHealthFault")
        assert [c["args"] for c in calls] == [[False]] * len(calls), source
        # A scan the warning asked for may still report it; the critical
        # entry's own scan is the one that lights the LED.
        fakes.ledmanager.clear_calls()
        bmcsim(board, "events", "add", *critical)
        harness.wait_until(
            lambda: [True] in [c["args"] for c in fakes.ledmanager.calls("SetHealthFault")],
            message=f"SetHealthFault(true) for the {source} entry")
        wait_led(board, True)
        bmcsim(board, "events", "clear")
        wait_led(board, False)


def test_rotation_shifts_every_file(board):
    for _ in range(3):
        bmcsim(board, "events", "add", "OpenBMC.0.1.DCPowerOn", "arg")
        bmcsim(board, "events", "rotate")
    logs = board.root / "var/log"
    assert sorted(p.name for p in logs.glob("redfish*")) == ["redfish.1", "redfish.2", "redfish.3"]
    assert all(p.read_text().endswith(" OpenBMC.0.1.DCPowerOn,arg\n") for p in logs.glob("redfish*"))
    assert bmcsim(board, "events", "rotate") == (
        "redfish.3 -> redfish.4\nredfish.2 -> redfish.3\nredfish.1 -> redfish.2\n")


def test_a_refused_call_is_logged_and_the_next_change_sends_again(board, fakes, daemon, nobody):
    lamp = daemon("wellnesslamp")
    fakes.ledmanager.wait_call("SetHealthFault")
    wait_led(board, False)

    fakes.ledmanager.fail("SetHealthFault", count=1)
    bmcsim(board, "events", "add", "Quor.1.0.SWC9020")  # creation and write: two scans
    lamp.wait_output("Error while setting health fault status", stream="stderr")
    fakes.ledmanager.wait_call("SetHealthFault", count=3)
    wait_led(board, True)
    bmcsim(board, "events", "add", "Quor.1.0.SWC9019")
    assert fakes.ledmanager.wait_call("SetHealthFault", count=4)[-1]["args"] == [True]

    # The LED manager serves root only.
    assert nobody.call(*LED, (False,)).error == "org.freedesktop.DBus.Error.AccessDenied"
    wait_led(board, True)


def test_events_add_refuses_what_would_not_be_one_entry(board):
    for bad in ("", "Quor.1.0.SWC9021\nQuor.1.0.SWC9020", "two words"):
        done = bmcsim_run(board, "events", "add", bad)
        assert done.returncode == 1, bad
    assert not (board.root / "var/log/redfish").exists()
    bmcsim(board, "events", "add", "Quor.1.0.RED150", "CPLD", "1.2\n3")
    assert (board.root / "var/log/redfish").read_text().endswith(" Quor.1.0.RED150,CPLD,1.2 3\n")

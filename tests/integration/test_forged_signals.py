"""Signals addressed to a daemon by a peer that is not the service they claim
to come from: the bus delivers a signal with a destination whatever the
daemon's match rules say, so the daemon itself drops what its sender did not
send. The forger here is root (the bus policy lets root send anything), on a
connection of its own: the host's state turned off for memheatprobe, an
empty slot mask for nicbayprobe. Neither changes a sensor; the same change
from the real service does."""

import json
import subprocess

import harness
from boardsim import paths

VALUE = "xyz.openbmc_project.Sensor.Value"
STATE = "xyz.openbmc_project.Sensor.DiscreteState"
PROPERTIES = "org.freedesktop.DBus.Properties"
HOST = ("/xyz/openbmc_project/state/host0", "xyz.openbmc_project.State.Host")
OFF = "xyz.openbmc_project.State.Host.HostState.Off"

# Sends each signal to the destination, then pings the destination: it
# answers after it has handled what came before from the same connection.
_FORGER = r"""
import json, sys
import dbus, dbus.bus, dbus.lowlevel
conn = dbus.bus.BusConnection(sys.argv[1])
dest = sys.argv[2]
for path, interface, member, signature, args in json.loads(sys.argv[3]):
    m = dbus.lowlevel.SignalMessage(path, interface, member)
    m.set_destination(dest)
    if signature == "sa{sv}as" and args[1].get("BitMask") is not None:
        args[1] = {"BitMask": dbus.UInt16(args[1]["BitMask"])}
    m.append(*args, signature=signature)
    conn.send_message(m)
conn.call_blocking(dest, "/", "org.freedesktop.DBus.Peer", "Ping", "", [])
"""


def forge(board, destination, signals):
    subprocess.run([paths.PYTHON, "-c", _FORGER, board.address, destination, json.dumps(signals)],
                   env=board.env(), check=True, timeout=harness.DEFAULT_TIMEOUT)


def changed(path, interface, props):
    return [path, PROPERTIES, "PropertiesChanged", "sa{sv}as", [interface, props, []]]


def test_a_forged_host_off_leaves_the_dimm_sensors_reading(board, fakes, daemon, dbus_client):
    service = "xyz.openbmc_project.MemHeatProbe"
    sensor = "/xyz/openbmc_project/sensors/temperature/DIMM_Max_CPU1"
    harness.start_sensors(daemon, dbus_client, "memheatprobe", service, [sensor])
    harness.wait_reading(dbus_client, service, sensor, 40.0)

    forge(board, service, [changed(*HOST, {"CurrentHostState": OFF})])
    assert dbus_client.get(service, sensor, VALUE, "Value") == 40.0
    assert bool(dbus_client.get(service, sensor, "xyz.openbmc_project.State.Decorator.Availability",
                                "Available"))

    # The host state service's own change is followed.
    fakes.hoststate.set_host(False)
    harness.wait_reading(dbus_client, service, sensor, float("nan"))


def test_a_forged_slot_mask_leaves_the_cards_present(board, fakes, daemon, dbus_client):
    service = "xyz.openbmc_project.NicbayOCPSensor"
    sensor = "/xyz/openbmc_project/sensors/nicbay/Nicbay1_OCP_Pres"
    daemon("nicbayd").wait_name("xyz.openbmc_project.nicbay")
    harness.start_sensors(daemon, dbus_client, "nicbayprobe", service, [sensor])
    harness.wait_reading(dbus_client, service, sensor, 1.0)

    forge(board, service, [changed("/xyz/openbmc_project/nicbay",
                                   "xyz.openbmc_project.nicbay.Value", {"BitMask": 0})])
    assert dbus_client.get(service, sensor, VALUE, "Value") == 1.0
    assert int(dbus_client.get(service, sensor, STATE, "Enabled")) == 1

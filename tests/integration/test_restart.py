"""Every daemon of the board killed with SIGKILL comes back, restarted by the
board's supervisor as its unit says, with the state it had: the failed rail
still asserted, the thresholds as written back, the thermal trip still
latched, the BIOS sensors and the SEL path, the LED as the event log says.

One board for the module, brought up as `bmcsim up` does (all daemons,
supervised); each case sets its daemon's state, kills it and checks."""

import os
import signal

import dbus
import pytest

import harness
from harness import bmcsim
from boardsim.board import daemon_names
from boardsim.commands.calls import read_calls
from boardsim.fakes import entitymanager, fanredundancy, ledmanager
from boardsim.hw import cpld, imgcheck, shm

VALUE = "xyz.openbmc_project.Sensor.Value"
STATE = "xyz.openbmc_project.Sensor.DiscreteState"
WARNING = "xyz.openbmc_project.Sensor.Threshold.Warning"


@pytest.fixture(scope="module")
def up():
    with harness.board_up(time_scale=0.05) as board:
        client = board.client()
        yield board, client
        client.close()


def safely(predicate):
    """`predicate` as a wait condition: false while the bus refuses the call
    (a daemon that has its name but not yet its objects)."""
    def attempt():
        try:
            return predicate()
        except dbus.DBusException:
            return None
    return attempt


def row(board, name):
    return next(r for r in board.status() if r.name == f"daemon-{name}")


def kill_and_wait(board, client, name, bus_name=None):
    """SIGKILL to the daemon; returns once the supervisor has restarted it
    (and its new process owns `bus_name`)."""
    before = row(board, name)
    assert before.running, f"{name}: {before.state}"
    os.kill(before.pid, signal.SIGKILL)
    after = harness.wait_for(lambda: row(board, name),
                             lambda r: r.running and r.restarts == before.restarts + 1,
                             message=f"{name} restarted")
    assert after.pid != before.pid
    if bus_name:
        harness.wait_until(safely(lambda: client.pid_of(bus_name) == after.pid),
                           message=f"{name}'s new process on {bus_name}")
    return after


def railokprobe(board, client):
    service = "xyz.openbmc_project.RailOkProbe"
    rail = "/xyz/openbmc_project/sensors/railokprobes/PVCCIN_CPU2_PG_Fail"
    bmcsim(board, "pin", "VRX_PG_FAIL_FLAG", "5")
    try:
        harness.wait_until(safely(lambda: client.get(service, rail, VALUE, "Value") == 2.0),
                           message="the failed rail")
        kill_and_wait(board, client, "railokprobe", service)
        harness.wait_until(safely(lambda: client.get(service, rail, VALUE, "Value") == 2.0),
                           message="the rail failed again")
        assert client.get(service, rail, STATE, "Asserted") == 0x0002
    finally:
        bmcsim(board, "pin", "VRX_PG_FAIL_FLAG", "0")


def memheatprobe(board, client):
    service = "xyz.openbmc_project.MemHeatProbe"
    cpu1 = "/xyz/openbmc_project/sensors/temperature/DIMM_Max_CPU1"
    config = ("/xyz/openbmc_project/inventory/system/board/DIMM_Temp",
              "xyz.openbmc_project.Configuration.DIMMSensors.Thresholds0", "Value")
    harness.wait_until(safely(lambda: cpu1 in client.managed_objects(service)),
                       message="the sensor")
    client.set(service, cpu1, WARNING, "WarningHigh", 80.0, "d")
    harness.wait_until(lambda: client.get(entitymanager.BUS_NAME, *config) == 80.0,
                       message="the threshold written back")
    kill_and_wait(board, client, "memheatprobe", service)
    harness.wait_until(safely(lambda: client.get(service, cpu1, VALUE, "Value") == 40.0),
                       message="the sensor reading again")
    assert client.get(service, cpu1, WARNING, "WarningHigh") == 80.0
    assert client.get(entitymanager.BUS_NAME, *config) == 80.0


def procstateprobe(board, client):
    service = "xyz.openbmc_project.ProcStateProbe"
    status1 = "/xyz/openbmc_project/sensors/cpusensors/CPU_Status1"
    bmcsim(board, "pin", "CPU1_THERMTRIP_CPLD_N_LATCH", "1")
    try:
        harness.wait_until(safely(lambda: client.get(service, status1, VALUE, "Value") == 0x0082),
                           message="the thermal trip")
        kill_and_wait(board, client, "procstateprobe", service)
        harness.wait_until(safely(lambda: client.get(service, status1, VALUE, "Value") == 0x0082),
                           message="the thermal trip after the restart")
    finally:
        bmcsim(board, "pin", "CPU1_THERMTRIP_CPLD_N_LATCH", "0")


def sundryprobe(board, client):
    service = "xyz.openbmc_project.SundryProbe"
    misc = "/xyz/openbmc_project/sensors/misc/"
    dump = board.root / "etc/fru/ocp0_fru.bin"
    bmcsim(board, "pin", "BMC_INTRUDED_COVER_STATUS", "1")
    try:
        harness.wait_until(safely(lambda: client.get(service, misc + "Intrusion", VALUE,
                                                     "Value") == 1.0),
                           message="the intrusion")
        kill_and_wait(board, client, "sundryprobe", service)
        harness.wait_until(safely(lambda: client.get(service, misc + "Intrusion", VALUE,
                                                     "Value") == 1.0),
                           message="the intrusion after the restart")
        # The new process made the card sensors again, with their dumps.
        assert client.get(service, misc + "KAVO_MODULAR", VALUE, "Value") == 1.0
        harness.wait_until(safely(lambda: client.get(service, misc + "OCP_Pres", VALUE,
                                                     "Value") == 1.0),
                           message="the OCP slot after the restart")
        assert dump.stat().st_size == 512
    finally:
        bmcsim(board, "pin", "BMC_INTRUDED_COVER_STATUS", "0")


def sel_entry_reaches_the_log(board, client):
    """A BIOS record handed to the broadcaster becomes a SEL entry (a record
    sent before firmprobe listens again is lost, as on the controller: the
    next one is sent then)."""
    before = len(bmcsim(board, "sel").splitlines())
    for _ in range(10):
        assert bmcsim(board, "sel-event", "01000200000000b100040782ef0102ff",
                      "--bus", board.address).strip() == "true"
        try:
            harness.wait_until(lambda: len(bmcsim(board, "sel").splitlines()) > before,
                               timeout=3.0, message="the SEL entry")
            return
        except AssertionError:
            continue
    raise AssertionError("no SEL entry from ten BIOS records")


def firmprobe(board, client):
    service = "xyz.openbmc_project.FirmProbe"
    sensors = "/xyz/openbmc_project/sensors/bios/"

    def count():
        return len([p for p in client.managed_objects(service) if p.startswith(sensors)])
    harness.wait_until(safely(lambda: count() == 6), message="the BIOS sensors")
    kill_and_wait(board, client, "firmprobe", service)
    harness.wait_until(safely(lambda: count() == 6), message="the BIOS sensors after the restart")
    sel_entry_reaches_the_log(board, client)


def eventfanout(board, client):
    sel_entry_reaches_the_log(board, client)
    kill_and_wait(board, client, "eventfanout", "xyz.openbmc_project.sel-broadcast")
    # firmprobe's match names the broadcaster's name, not its old connection.
    sel_entry_reaches_the_log(board, client)


def wellnesslamp(board, client):
    def led_calls():
        return [c for c in read_calls(board.root, "ledmanager")
                if c.get("member") == "SetHealthFault"]
    bmcsim(board, "events", "add", "Quor.1.0.SWC9021")
    try:
        harness.wait_until(lambda: ledmanager.health_fault(board.root) is True,
                           message="the LED on")
        sent = len(led_calls())
        kill_and_wait(board, client, "wellnesslamp")
        # At its start the monitor sends the LED's state again: still on.
        harness.wait_until(lambda: len(led_calls()) > sent, message="the LED set again")
        assert led_calls()[sent]["args"] == [True]
        assert ledmanager.health_fault(board.root) is True
    finally:
        bmcsim(board, "events", "clear")


def nicbayd(board, client):
    service = "xyz.openbmc_project.nicbay"
    args = (service, "/xyz/openbmc_project/nicbay", "xyz.openbmc_project.nicbay.Value", "BitMask")
    harness.wait_until(safely(lambda: client.get(*args) == 0x14), message="the sample board's cards")
    cpld.set_reply(board.root, 7, 4, 0x02)
    try:
        kill_and_wait(board, client, "nicbayd", service)
        # The first pass after the restart reads every slot again.
        harness.wait_until(safely(lambda: client.get(*args) == 0x54),
                           message="the card on link 7 after the restart")
    finally:
        cpld.set_reply(board.root, 7, 4, 0x1E)


def discrete_readings(client, service, root):
    """Enabled and Value of each discrete sensor of `service` under `root`."""
    out = {}
    for path, ifaces in client.managed_objects(service).items():
        if str(path).startswith(root):
            out[str(path)] = (int(ifaces[STATE]["Enabled"]), float(ifaces[VALUE]["Value"]))
    return out


def readings_come_back(board, client, name, service, root, expected):
    """The daemon's sensors show `expected` before the kill and again, read
    anew by its new process, after it."""
    harness.wait_until(safely(lambda: discrete_readings(client, service, root) == expected),
                       message=f"{name}'s readings")
    kill_and_wait(board, client, name, service)
    harness.wait_until(safely(lambda: discrete_readings(client, service, root) == expected),
                       message=f"{name}'s readings after the restart")


def nicbayprobe(board, client):
    # The mask is read from nicbayd at the new start, not awaited from a
    # change that does not come: both cards show at once.
    root = "/xyz/openbmc_project/sensors/nicbay/"
    readings_come_back(board, client, "nicbayprobe", "xyz.openbmc_project.NicbayOCPSensor", root,
                       {root + "Nicbay1_OCP_Pres": (1, 1.0), root + "Nicbay2_OCP_Pres": (1, 1.0)})


def supplystateprobe(board, client):
    root = "/xyz/openbmc_project/sensors/PSU"
    expected = {}
    for n, word in ((1, 0x0001), (2, 0x0009)):
        base = f"{root}{n}_discrete/PSU{n}"
        expected[base + "_Status"] = (1, float(word))
        expected[base + "_Presence"] = (1, 1.0)
        expected[base + "_PG_FAIL"] = (1, 2.0 if word & 8 else 1.0)
    readings_come_back(board, client, "supplystateprobe", "xyz.openbmc_project.SupplyStateProbe",
                       root, expected)


def liftcardprobe(board, client):
    root = "/xyz/openbmc_project/sensors/liftCardProbe/"
    readings_come_back(board, client, "liftcardprobe", "xyz.openbmc_project.LiftCardProbe", root,
                       {root + "Riser1": (4, 4.0), root + "Riser2": (1, 1.0)})


def sensors_come_back(board, client, name, service):
    """The daemon's sensors, read before the kill, are served again by its
    new process with the same thresholds and, where it had one, a reading."""
    def sensors():
        objects = client.managed_objects(service)
        return {str(path): {str(i): dict(p) for i, p in ifaces.items()}
                for path, ifaces in objects.items() if "/sensors/" in str(path)}
    before = harness.wait_until(safely(lambda: sensors() or None),
                                message=f"{name}'s sensors")
    kill_and_wait(board, client, name, service)
    after = harness.wait_for(safely(sensors), lambda now: now and set(now) == set(before),
                             message=f"{name}'s sensors again")
    for path, ifaces in before.items():
        for interface, props in ifaces.items():
            if interface.startswith("xyz.openbmc_project.Sensor.Threshold."):
                assert after[path][interface] == props, (path, interface)


def regheatprobe(board, client):
    sensors_come_back(board, client, "regheatprobe", "xyz.openbmc_project.RegHeatProbe")


def regvoltprobe(board, client):
    sensors_come_back(board, client, "regvoltprobe", "xyz.openbmc_project.RegVoltProbe")


def sundryheatprobe(board, client):
    sensors_come_back(board, client, "sundryheatprobe", "xyz.openbmc_project.SundryHeatProbe")


def wattkeeper(board, client):
    service, path, interface = ("xyz.openbmc_project.powerd", "/xyz/openbmc_project/powerd",
                                "xyz.openbmc_project.powerd")
    before = harness.wait_until(safely(lambda: dict(client.get_all(service, path, interface))),
                                message="the powerd object")
    kill_and_wait(board, client, "wattkeeper", service)
    after = harness.wait_until(safely(lambda: dict(client.get_all(service, path, interface))),
                               message="the powerd object again")
    assert set(after) == set(before)


def gatesig_bridge(board, client):
    args = ("xyz.openbmc_project.CPLD_AUR.auth", "/xyz/openbmc_project/CPLD_AUR/auth",
            "xyz.openbmc_project.CPLD_AUR.auth")
    passed = "xyz.openbmc_project.CPLD_AUR.auth.AuthState.Passed"

    def checked():
        return (client.get(*args, "authReady") == "true"
                and client.get(*args, "authStatus") == passed)
    harness.wait_until(safely(checked), message="the start-up check")
    kill_and_wait(board, client, "gatesig_bridge", args[0])
    # A restart is no boot: the new process reads no CPLD, reports the stored
    # result and announces the end anew.
    harness.wait_until(safely(checked), message="the start-up check after the restart")


def coolplanload(board, client):
    service = "xyz.openbmc_project.Drive"
    args = (service, "/xyz/openbmc_project/Drive", "xyz.openbmc_project.Drive.BPType",
            "driveType")
    harness.wait_until(safely(lambda: client.get(*args) == 2), message="the sample drive type")
    bmcsim(board, "backplane", "1", "slotsize", "8")
    try:
        harness.wait_until(safely(lambda: client.get(*args) == 8), message="the new slot size")
        kill_and_wait(board, client, "coolplanload", service)
        # The new process reads the backplane at its start.
        harness.wait_until(safely(lambda: client.get(*args) == 8),
                           message="the slot size after the restart")
    finally:
        bmcsim(board, "backplane", "1", "slotsize", "2")


def sundryident(board, client):
    def refreshes():
        return [c for c in read_calls(board.root, "frudevice")
                if c.get("member") == "ReadSundryIdent" and not c.get("note")]
    dumps = [board.root / "tmp" / f"misc{n}_fru.bin" for n in (0, 1)]
    harness.wait_until(lambda: refreshes() and all(d.exists() for d in dumps),
                       message="the sample board's dumps")
    for d in dumps:
        d.unlink()
    before = len(refreshes())
    kill_and_wait(board, client, "sundryident", "xyz.openbmc_project.SundryIdent")
    # Its start-up scan writes the dumps again and asks for a refresh.
    harness.wait_until(lambda: len(refreshes()) > before, message="the refresh after the restart")
    assert all(d.stat().st_size == 512 for d in dumps)


def airmoverprobe(board, client):
    service = "xyz.openbmc_project.AirMoverProbe"
    fans = "/xyz/openbmc_project/sensors/fansensors/"

    def value(name):
        return client.get(service, fans + name, VALUE, "Value")
    fanredundancy.set_status(client, "Degraded")
    try:
        harness.wait_until(safely(lambda: value("Fan_Redundancy") == 2.0),
                           message="the redundancy degraded")
        kill_and_wait(board, client, "airmoverprobe", service)
        # The new process reads the service's Status: still degraded, not
        # taken as full; the fans are made again and checked.
        harness.wait_until(safely(lambda: value("Fan_3_Gold") == 3.0),
                           message="the fans after the restart")
        harness.wait_until(safely(lambda: value("Fan_Redundancy") == 2.0),
                           message="the redundancy after the restart")
        assert value("Fan_1_Standard") == 1.0
    finally:
        fanredundancy.set_status(client, "Full")


def trustprobe(board, client):
    # The bits come back from the services that push them.
    service = "xyz.openbmc_project.TrustProbe"
    rot = "/xyz/openbmc_project/sensors/trustprobes/ROT"
    (before,) = harness.wait_until(safely(lambda: (client.get(service, rot, VALUE, "Value"),)),
                                   message="the ROT sensor")
    kill_and_wait(board, client, "trustprobe", service)
    harness.wait_until(safely(lambda: client.get(service, rot, VALUE, "Value") == before),
                       message="the ROT sensor again")


def firmtrust(board, client):
    bios = ("xyz.openbmc_project.RoT.bios", "/xyz/openbmc_project/RoT/bios",
            "xyz.openbmc_project.RoT.bios")
    prefix = "xyz.openbmc_project.RoT.bios.rotState."

    def shows(state):
        return safely(lambda: client.get(*bios, "meRotStatus") == prefix + state)

    # The check of the board's start (the host held in S6) has passed.
    harness.wait_until(shows("Passed"), message="the start-up check")
    bmcsim(board, "imgwarden", "fail")
    try:
        client.call(*bios, "meRotTrigger")
        harness.wait_until(shows("Failed"), message="the failed check")
        kill_and_wait(board, client, "firmtrust", bios[0])
        # The new process checks the held host again; the failure before
        # makes it a second failure, still shown as one.
        harness.wait_until(shows("Failed"), message="the failure after the restart")
        assert shm.read(board.root, 25, 1, 1) == b"\x01"
    finally:
        bmcsim(board, "imgwarden", "pass")
        harness.wait_until(safely(lambda: client.call(*bios, "meRotTrigger") or True),
                           message="a check started")
        harness.wait_until(shows("Passed"), message="the host released again")


SOFTWARE = "/xyz/openbmc_project/software"
INVENTORY = ("xyz.openbmc_project.Software.Installed.Inventory", SOFTWARE,
             "xyz.openbmc_project.Software.Installed.Inventory")
PURPOSE_PSU = "xyz.openbmc_project.Software.Version.VersionPurpose.PSU"


def progcatalog(board, client):
    # Nothing is kept: the update components add their items again.
    item = f"{SOFTWARE}/restart_item"
    client.call(*INVENTORY, "addProgCatalog", "ssss", (item, "M", "1.0", PURPOSE_PSU))
    assert client.call(*INVENTORY, "progCatalogLookup", "s", ("M",)) == PURPOSE_PSU
    kill_and_wait(board, client, "progcatalog", INVENTORY[0])
    lookup = safely(lambda: client.call(*INVENTORY, "progCatalogLookup", "s", ("M",)))
    assert harness.wait_until(lookup, message="the inventory after the restart").endswith(
        ".Unknown")
    client.call(*INVENTORY, "addProgCatalog", "ssss", (item, "M", "1.1", PURPOSE_PSU))
    assert client.get(INVENTORY[0], item, "xyz.openbmc_project.Software.Version",
                      "Version") == "1.1"


def supplycatalog(board, client):
    service = "xyz.openbmc_project.PSU.Inventory"
    psu1 = ("xyz.openbmc_project.PSU.Inventory", "/xyz/openbmc_project/inventory/system/psu1",
            "xyz.openbmc_project.Inventory.Item.PowerSupply")
    bmcsim(board, "psu", "1", "component", "RESTART1")
    assert client.get(*psu1, "Present")
    kill_and_wait(board, client, "supplycatalog", service)
    # The new process starts with both supplies absent and registers them
    # afresh; the writer's next write makes the supply present again.
    harness.wait_until(safely(lambda: client.get(*psu1, "Present") is not None),
                       message="the supply after the restart")
    assert not client.get(*psu1, "Present")
    bmcsim(board, "psu", "1", "component", "RESTART1")
    assert client.get(*psu1, "Present")
    assert imgcheck.updater_of(board.root, "RESTART1")[0] == "supply_flasher"
    bmcsim(board, "psu", "1", "component", "")


def ctrlcatalog(board, client):
    item = ("xyz.openbmc_project.PELMA.Inventory", "/xyz/openbmc_project/inventory/system/pelma",
            "xyz.openbmc_project.Inventory.Item.PELMA")

    def registrations():
        return [c for c in imgcheck.calls(board.root) if c["call"] == "registerInventory"
                and c["componentId"] in ("25227", "110356")]
    before = len(registrations())
    assert before >= 2
    kill_and_wait(board, client, "ctrlcatalog", item[0])
    harness.wait_until(safely(lambda: client.get(*item, "Present")),
                       message="the item after the restart")
    assert [c["componentId"] for c in registrations()[before:]] == ["25227", "110356"]
    assert imgcheck.updater_of(board.root, "25227")[0] == "ctrl_flasher"


def servicegate(board, client):
    service, path, interface = ("xyz.openbmc_project.DebugCap.Kqd",
                                "/xyz/openbmc_project/debugcap/kqd",
                                "xyz.openbmc_project.DebugCap.Kqd")

    def call(member, signature, *args):
        return int(client.call(service, path, interface, member, signature, args))

    def served():
        return client.get(service, path, "xyz.openbmc_project.DebugCap.ImageType",
                          "type") == "arev"
    harness.wait_until(safely(served), message="the release type")
    assert call("debugCapUnblockReq", "sssuuu", "restart", "2020-01-01", "2099-12-31",
                0, 0, 0) == 0
    bmcsim(board, "debugcap", "issue", "rootshellash", "--name", "restart.pem")
    fetched = board.root / "var/lib/debugcap/restart.pem"
    assert call("tftpGet", "ss", "restart.pem", "192.0.2.10") == 0
    harness.wait_until(fetched.exists, message="the certificate fetched")
    assert call("certUploaded", "s", "restart.pem") == 0
    try:
        assert call("invokeCapability", "s", "rootshellash") == 0
        kill_and_wait(board, client, "servicegate", service)
        # The kept certificate outlives the daemon: the new process grants
        # from it.
        harness.wait_until(safely(served), message="the release type after the restart")
        assert call("invokeCapability", "s", "rootshellash") == 0
    finally:
        call("revokeCertificate", "s", "rootshellash")


CASES = {f.__name__: f for f in (railokprobe, memheatprobe, procstateprobe, firmprobe,
                                 sundryprobe, eventfanout, wellnesslamp, nicbayd,
                                 regheatprobe, regvoltprobe, sundryheatprobe, wattkeeper,
                                 coolplanload, sundryident, airmoverprobe, nicbayprobe,
                                 supplystateprobe, liftcardprobe, trustprobe, firmtrust,
                                 progcatalog, supplycatalog, ctrlcatalog)}

CASES[gatesig_bridge.__name__] = gatesig_bridge
CASES[servicegate.__name__] = servicegate


def gateflash_bridge(board, client):
    # The authentication finished long before: the new process runs the
    # update check at its start, as the first one did.
    def checks():
        return sum("Done Initial CPLD Update Check" in t
                   for _, _, t in harness.Syslog(board).entries())
    before = harness.wait_until(checks, message="the first update check")
    kill_and_wait(board, client, "gateflash_bridge", "xyz.openbmc_project.CPLD_AUR.update")
    harness.wait_until(lambda: checks() > before, message="the update check after the restart")


CASES[gateflash_bridge.__name__] = gateflash_bridge


def test_every_daemon_has_a_case():
    assert sorted(daemon_names()) == sorted(CASES)


@pytest.mark.parametrize("name", sorted(CASES))
def test_killed_daemon_comes_back_with_its_state(up, name):
    board, client = up
    CASES[name](board, client)
    # The other daemons were left alone.
    others = [r for r in board.status() if r.kind == "daemon" and r.name != f"daemon-{name}"]
    assert all(r.running for r in others), others
    shown = bmcsim(board, "status")
    assert f"daemon-{name}" in shown and "failed" not in shown

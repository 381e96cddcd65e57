"""The fake platform services answer as the system expects and record what
they receive; the tests can drive them."""

import json
import os
import signal
import subprocess

import dbus
import pytest

from boardsim import paths
from boardsim.dbusvalues import signature_of, to_plain
from boardsim.fakes import (entitymanager, frudevice, hoststate, network, objectmapper, osstate,
                            settings)
from boardsim.hw import cpld
from harness import wait_until

EM = entitymanager.BUS_NAME
INV = "/xyz/openbmc_project/inventory/system/board"
CONF = "xyz.openbmc_project.Configuration.TestProbe"
DENIED = "org.freedesktop.DBus.Error.AccessDenied"
MAPPER = (objectmapper.BUS_NAME, objectmapper.PATH, objectmapper.INTERFACE)


def sig(value):
    return signature_of(value)


# Configuration manager ------------------------------------------------------

ENCODED = [
    # (JSON value in the board file, D-Bus signature, value read back)
    (7, "t", 7),
    (-7, "x", -7),
    (2.5, "d", 2.5),
    ("text", "s", "text"),
    (True, "b", True),
    (["a", "b"], "as", ["a", "b"]),
    ([1, 2], "at", [1, 2]),
    ([1, -2], "ax", [1, -2]),
    ([1, 2.5], "ad", [1.0, 2.5]),
    ([], "as", []),
    ({"$type": "y", "$value": 3}, "y", 3),
    ({"$type": "q", "$value": 65535}, "q", 65535),
    ({"$type": "i", "$value": -1}, "i", -1),
    ({"$type": "(is)", "$value": [1, "x"]}, "(is)", [1, "x"]),
    ({"$type": "a{sv}", "$value": {"k": 1}}, "a{sv}", {"k": 1}),
]


class TestEncoding:
    @pytest.fixture
    def fake_names(self):
        return ["entitymanager"]

    @pytest.fixture
    def fake_configs(self):
        props = {f"P{i}": case[0] for i, case in enumerate(ENCODED)}
        return {"entitymanager": {"objects": {f"{INV}/Typed": {CONF: props}}}}

    def test_board_values_get_their_dbus_types(self, fakes, dbus_client):
        got = dbus_client.get_all(EM, f"{INV}/Typed", CONF)
        for i, (_, signature, plain) in enumerate(ENCODED):
            value = got[f"P{i}"]
            assert (sig(value), to_plain(value)) == (signature, plain), f"P{i}"
        # Introspection tells the same types.
        xml = dbus_client.call(EM, f"{INV}/Typed", "org.freedesktop.DBus.Introspectable",
                               "Introspect")
        assert '<property name="P0" type="t" access="readwrite"/>' in xml
        assert '<property name="P13" type="(is)" access="readwrite"/>' in xml


@pytest.mark.parametrize("bad, text", [
    ({"/not/inventory": {CONF: {}}}, "not an object path under"),
    ({f"{INV}/X": {"NoDots": {}}}, "not an interface name"),
    ({f"{INV}/X": {CONF: {"Mixed": [1, "a"]}}}, "only strings or only numbers"),
    ({f"{INV}/X": {CONF: {"Big": {"$type": "y", "$value": 256}}}}, "out of range"),
    ({f"{INV}/X": {CONF: {"Obj": {"a": 1}}}}, "cannot give a D-Bus type"),
])
def test_bad_board_files_are_refused_with_the_reason(bad, text):
    from boardsim import inventory
    with pytest.raises(inventory.InventoryError, match=text):
        inventory.parse(bad)


class TestAnnounce:
    @pytest.fixture
    def fake_configs(self):
        return {"entitymanager": {"inventory": [], "objects": {
            f"{INV}/A": {CONF: {"Name": "a"}, f"{CONF}.Thresholds0": {"Value": 90}},
            f"{INV}/B": {CONF: {"Name": "b"}},
        }}}

    def test_start_announces_each_interface_once(self, monitor, fakes, dbus_client):
        owner = dbus_client.owner(EM)
        wait_until(lambda: len(monitor.signals("PropertiesChanged", sender=owner)) >= 3)
        got = sorted((s["path"], s["payload"]["data"][0])
                     for s in monitor.signals("PropertiesChanged", sender=owner))
        # The sample board's own objects are left out by "inventory": [].
        assert got == [(f"{INV}/A", CONF), (f"{INV}/A", f"{CONF}.Thresholds0"),
                       (f"{INV}/B", CONF)]

    def test_drive_emit_set_add_remove(self, fakes, monitor, dbus_client):
        em = fakes.entitymanager
        em.announce(f"{INV}/B")
        changed = monitor.wait_signal("PropertiesChanged", path=f"{INV}/B")
        assert changed[0]["payload"]["data"][1] == {"Name": {"type": "s", "data": "b"}}

        em.set(f"{INV}/A", f"{CONF}.Thresholds0", "Value", 85.5)
        em.set(f"{INV}/A", f"{CONF}.Thresholds0", "Value", 85.5)   # unchanged: no signal
        assert sig(em.get(f"{INV}/A", f"{CONF}.Thresholds0", "Value")) == "d"
        em.announce(f"{INV}/B")   # a later signal, to know the set's signal went out
        monitor.wait_signal("PropertiesChanged", path=f"{INV}/B", count=2)
        assert len(monitor.signals("PropertiesChanged", path=f"{INV}/A")) == 1

        em.add({f"{INV}/C": {CONF: {"Name": "c"}}})
        em.remove(f"{INV}/B")
        added = monitor.wait_signal("InterfacesAdded")
        monitor.wait_signal("InterfacesRemoved")
        assert added[0]["payload"]["data"][0] == f"{INV}/C"
        assert sorted(em.objects()) == [f"{INV}/A", f"{INV}/C"]
        order = [(m["member"], m["path"]) for m in monitor.signals(sender=dbus_client.owner(EM))
                 if m["member"] in ("InterfacesAdded", "InterfacesRemoved")
                 or m.get("path") == f"{INV}/C"]
        # Objects added with announce: InterfacesAdded, then PropertiesChanged.
        assert order[:2] == [("InterfacesAdded", "/"), ("PropertiesChanged", f"{INV}/C")]

    def test_writes_are_for_root_only(self, fakes, nobody):
        refused = nobody.set_property(EM, f"{INV}/A", CONF, "Name", "x", "s")
        assert refused.error == DENIED
        read = nobody.call(EM, f"{INV}/A", "org.freedesktop.DBus.Properties", "Get", "ss",
                           (CONF, "Name"))
        assert read.value == "a"
        # The bus refused the write; the read was recorded with its caller.
        assert fakes.entitymanager.calls("Set") == []
        assert fakes.entitymanager.calls("Get")[-1]["uid"] == 65534


# Object mapper -------------------------------------------------------------

class TestMapper:
    @pytest.fixture
    def fake_names(self):
        return ["entitymanager", "objectmapper"]

    @pytest.fixture
    def fake_configs(self):
        return {"entitymanager": {"inventory": [], "objects": {
            f"{INV}/A": {CONF: {"Name": "a"}, f"{CONF}.Thresholds0": {"Value": 90}},
            f"{INV}/Other": {"xyz.openbmc_project.Configuration.Other": {"Name": "o"}},
        }}}

    def subtree(self, client, path="/", depth=0, ifaces=()):
        return json.loads(json.dumps(client.call(*MAPPER, "GetSubTree", "sias",
                                                 (path, depth, dbus.Array(ifaces, signature="s")))))

    def test_subtree_lists_every_interface_of_matching_objects(self, fakes, dbus_client):
        tree = self.subtree(dbus_client, "/", 0, [CONF])
        assert tree == {f"{INV}/A": {EM: [CONF, f"{CONF}.Thresholds0"]}}
        # A name that only begins like a requested interface does not match.
        assert self.subtree(dbus_client, "/", 0, ["xyz.openbmc_project.Configuration"]) == {}

    @pytest.mark.parametrize("path, depth, expected", [
        ("/xyz/openbmc_project/inventory", 0, {f"{INV}/A", f"{INV}/Other"}),
        ("/xyz/openbmc_project/inventory", 3, {f"{INV}/A", f"{INV}/Other"}),
        ("/xyz/openbmc_project/inventory", 2, set()),
        ("/xyz/openbmc_project/inventory/system/board/A", 0, {f"{INV}/A"}),
        ("/xyz/openbmc_project/sensors", 0, set()),
    ])
    def test_subtree_path_and_depth(self, fakes, dbus_client, path, depth, expected):
        assert set(self.subtree(dbus_client, path, depth)) == expected

    def test_get_object(self, fakes, dbus_client):
        got = dbus_client.call(*MAPPER, "GetObject", "sas", (f"{INV}/A", dbus.Array([], "s")))
        assert {str(k): [str(i) for i in v] for k, v in got.items()} == {
            EM: [CONF, f"{CONF}.Thresholds0"]}
        with pytest.raises(dbus.DBusException) as e:
            dbus_client.call(*MAPPER, "GetObject", "sas", (f"{INV}/Nope", dbus.Array([], "s")))
        assert e.value.get_dbus_name() == objectmapper.NOT_FOUND

    def test_objects_of_services_that_come_later_and_change(self, fakes, dbus_client,
                                                            extra_service):
        sensor = "/xyz/openbmc_project/sensors/temperature/T1"
        value = {"xyz.openbmc_project.Sensor.Value": {"Value": 1.0}}
        late = extra_service("bmc.test.Late", {sensor: value})
        wait_until(lambda: self.subtree(dbus_client, "/xyz/openbmc_project/sensors") == {
            sensor: {"bmc.test.Late": ["xyz.openbmc_project.Sensor.Value"]}})
        # Objects added afterwards, announced with InterfacesAdded.
        late.add_objects(dbus_client, {sensor + "_2": value})
        assert sensor + "_2" in self.subtree(dbus_client, "/xyz/openbmc_project/sensors")
        fakes.entitymanager.remove(f"{INV}/Other")
        assert f"{INV}/Other" not in self.subtree(dbus_client)
        late.stop()
        wait_until(lambda: sensor not in self.subtree(dbus_client))


# Host and operating-system state -------------------------------------------

def test_host_and_os_state(fakes, monitor, dbus_client):
    host, os_ = fakes.hoststate, fakes.osstate
    assert host.host() == hoststate.RUNNING          # sim/board/state.json
    assert os_.os_state() == "Standby"
    host.set_host(False)
    changed = monitor.wait_signal("PropertiesChanged", path=hoststate.PATH)
    assert changed[0]["payload"]["data"][:2] == [
        hoststate.INTERFACE, {"CurrentHostState": {"type": "s", "data": hoststate.OFF}}]
    dbus_client.set(hoststate.BUS_NAME, hoststate.PATH, hoststate.INTERFACE,
                    "RequestedHostState", hoststate.TRANSITION_ON, "s")
    assert host.host() == hoststate.RUNNING
    os_.set_os("Inactive")
    changed = monitor.wait_signal("PropertiesChanged", path=osstate.PATH)
    assert changed[0]["payload"]["data"][0] == osstate.INTERFACE
    assert os_.os_state() == "Inactive"


def test_host_power_shows_on_the_cpld_and_the_s5_hold_keeps_it_off(board, fakes, dbus_client):
    host = fakes.hoststate
    assert cpld.read_number(board.root, hoststate.PWRGOOD_BIT) == 1   # Running at start
    host.set_host(False)
    assert cpld.read_number(board.root, hoststate.PWRGOOD_BIT) == 0

    cpld.write_number(board.root, hoststate.HOLD_S5_BIT, 1)
    for prop, value in (("RequestedHostState", hoststate.TRANSITION_ON),
                        ("CurrentHostState", hoststate.RUNNING)):
        with pytest.raises(dbus.DBusException) as refused:
            dbus_client.set(hoststate.BUS_NAME, hoststate.PATH, hoststate.INTERFACE, prop,
                            value, "s")
        assert refused.value.get_dbus_name() == hoststate.ERR_NOT_ALLOWED
    assert host.host() == hoststate.OFF
    assert cpld.read_number(board.root, hoststate.PWRGOOD_BIT) == 0

    cpld.write_number(board.root, hoststate.HOLD_S5_BIT, 0)
    dbus_client.set(hoststate.BUS_NAME, hoststate.PATH, hoststate.INTERFACE,
                    "RequestedHostState", hoststate.TRANSITION_ON, "s")
    assert host.host() == hoststate.RUNNING
    assert cpld.read_number(board.root, hoststate.PWRGOOD_BIT) == 1


class TestStartState:
    @pytest.fixture
    def fake_names(self):
        return ["hoststate", "osstate"]

    @pytest.fixture
    def fake_configs(self):
        return {"hoststate": {"CurrentHostState": hoststate.OFF},
                "osstate": {"OperatingSystemState": "Inactive"}}

    def test_start_values_from_the_configuration(self, fakes):
        assert fakes.hoststate.host() == hoststate.OFF
        assert fakes.osstate.os_state() == "Inactive"


# FRU device, service manager, LED manager -----------------------------------

FRU = (frudevice.BUS_NAME, frudevice.MANAGER_PATH, frudevice.MANAGER_INTERFACE)


def test_fru_device(fakes, dbus_client, board):
    image = bytes(dbus_client.call(*FRU, "GetRawFru", "yy", (0, 0)))
    assert len(image) == 512
    assert sum(image[0:8]) % 256 == 0                     # common header checksum
    board_area = image[128:128 + image[129] * 8]
    assert sum(board_area) % 256 == 0
    name = image[136:152].replace(b" ", b"_").decode()
    assert name == "SIM_BASEBOARD_01"
    fru_path = f"{frudevice.MANAGER_PATH}/{name}"
    dbus_client.set(frudevice.BUS_NAME, fru_path, frudevice.FRU_INTERFACE, "PRODUCT_ASSET_TAG",
                    "TAG 1".ljust(63), "s")
    assert dbus_client.get(frudevice.BUS_NAME, fru_path, frudevice.FRU_INTERFACE,
                           "PRODUCT_ASSET_TAG") == "TAG 1".ljust(63)
    with pytest.raises(dbus.DBusException):
        dbus_client.call(*FRU, "GetRawFru", "yy", (1, 0x50))

    (board.root / "etc/fru").mkdir(parents=True, exist_ok=True)
    (board.root / "etc/fru/ocp0_fru.bin").write_bytes(b"\1" * 256)
    dbus_client.call(*FRU, "ReadOcpFru")
    dbus_client.call(*FRU, "ReadKavoFru")
    dbus_client.call(*FRU, "ReadSundryIdent", "ii", (150, 160))
    fru = fakes.frudevice
    assert fru.calls("ReadSundryIdent")[0]["args"] == [150, 160]
    assert [n["dumps"] for n in fru.notes()] == [
        [{"path": "/etc/fru/ocp0_fru.bin", "size": 256}], [], []]


def test_service_manager_and_led_manager(fakes, dbus_client):
    unit = ("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
            "org.freedesktop.systemd1.Manager", "StartUnit", "ss")
    first = dbus_client.call(*unit, ("force-reboot.service", "replace"))
    second = dbus_client.call(*unit, ("pelmaUpdate@1.service", "replace"))
    assert isinstance(first, dbus.ObjectPath) and first != second
    assert [c["args"] for c in fakes.systemd.calls("StartUnit")] == [
        ["force-reboot.service", "replace"], ["pelmaUpdate@1.service", "replace"]]
    led = ("xyz.openbmc_project.lampkeeper.ledmanager",
           "/xyz/openbmc_project/lampkeeper/ledmanager",
           "xyz.openbmc_project.lampkeeper.ledmanager", "SetHealthFault", "b")
    dbus_client.call(*led, (True,))
    assert fakes.ledmanager.wait_call("SetHealthFault")[0]["args"] == [True]
    with pytest.raises(dbus.DBusException) as e:
        dbus_client.call(*led[:4], "s", ("wrong",))
    assert e.value.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs"


# Failures and records -------------------------------------------------------

def test_injected_failures_and_cleared_records(fakes, dbus_client, nobody):
    fru = fakes.frudevice
    fru.fail("GetRawFru", "org.freedesktop.DBus.Error.NoReply", count=1)
    with pytest.raises(dbus.DBusException) as e:
        dbus_client.call(*FRU, "GetRawFru", "yy", (0, 0))
    assert e.value.get_dbus_name() == "org.freedesktop.DBus.Error.NoReply"
    assert len(dbus_client.call(*FRU, "GetRawFru", "yy", (0, 0))) == 512
    fru.fail("ReadOcpFru")                      # every call, until cleared
    for _ in range(2):
        with pytest.raises(dbus.DBusException):
            dbus_client.call(*FRU, "ReadOcpFru")
    fru.clear_failures()
    dbus_client.call(*FRU, "ReadOcpFru")

    fru.clear_calls()
    nobody.call(frudevice.BUS_NAME, frudevice.MANAGER_PATH, "org.freedesktop.DBus.Properties",
                "GetAll", "s", (frudevice.MANAGER_INTERFACE,))
    # The object mapper's introspection of the fake may land at any time.
    calls = fru.calls(interface="org.freedesktop.DBus.Properties")
    assert [(c["member"], c["uid"], c["args"]) for c in calls] == [
        ("GetAll", 65534, [frudevice.MANAGER_INTERFACE])]
    # The control interface is for root only.
    assert nobody.call(frudevice.BUS_NAME, "/bmc/sim", "bmc.sim.Control", "ClearFailures"
                       ).error == DENIED


def test_a_stopped_fake_is_absent_and_can_come_back(fakes, dbus_client):
    led = fakes.ledmanager
    led.stop()
    assert not dbus_client.has_owner(led.bus_name)
    led.start()
    assert dbus_client.has_owner(led.bus_name)


def test_the_sample_boards_inventory_files_load():
    from boardsim import inventory, paths
    objects = inventory.load([paths.BOARD_DATA / "inventory"])
    assert "/xyz/openbmc_project/inventory/system/board/Baseboard_FRU" in objects


# Who may call the fakes ------------------------------------------------------

LED = ("xyz.openbmc_project.lampkeeper.ledmanager", "/xyz/openbmc_project/lampkeeper/ledmanager",
       "xyz.openbmc_project.lampkeeper.ledmanager")
SYSTEMD = ("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
           "org.freedesktop.systemd1.Manager")
PROPS = "org.freedesktop.DBus.Properties"
# What only root may do to a fake, as to the service it stands for.
ROOT_ONLY = [
    (*SYSTEMD, "StartUnit", "ss", ("force-reboot.service", "replace")),
    (*LED, "SetHealthFault", "b", (True,)),
    (*FRU, "GetRawFru", "yy", (0, 0)),
    (*FRU, "ReadOcpFru", "", ()),
    (*FRU, "ReadKavoFru", "", ()),
    (*FRU, "ReadSundryIdent", "ii", (150, 160)),
    (hoststate.BUS_NAME, hoststate.PATH, PROPS, "Set", "ssv",
     (hoststate.INTERFACE, "RequestedHostState", {"$type": "s", "$value": hoststate.TRANSITION_ON})),
    (settings.BUS_NAME, settings.APPLY_TIME_PATH, PROPS, "Set", "ssv",
     (settings.APPLY_TIME, "RequestedApplyTime", {"$type": "s", "$value": settings.ON_RESET})),
    (network.BUS_NAME, network.PATH, PROPS, "Set", "ssv",
     (network.INTERFACE, "MACAddress", {"$type": "s", "$value": "02:00:00:00:00:01"})),
]
READS = [
    (*MAPPER, "GetSubTreePaths", "sias", ("/", 0, [])),
    (hoststate.BUS_NAME, hoststate.PATH, PROPS, "GetAll", "s", (hoststate.INTERFACE,)),
    (frudevice.BUS_NAME, frudevice.MANAGER_PATH, "org.freedesktop.DBus.Introspectable",
     "Introspect", "", ()),
    (network.BUS_NAME, network.PATH, PROPS, "Get", "ss", (network.INTERFACE, "MACAddress")),
]


def _ids(cases):
    return [c[3] for c in cases]


@pytest.mark.parametrize("case", ROOT_ONLY, ids=_ids(ROOT_ONLY))
def test_nobody_is_refused_what_only_root_may_do(case, fakes, nobody):
    r = nobody.call(*case)
    assert r.error == DENIED and r.message.startswith("Rejected send message"), r


@pytest.mark.parametrize("case", READS, ids=_ids(READS))
def test_nobody_reads_the_fakes(case, fakes, nobody):
    assert nobody.call(*case).ok


class TestBehindAnOpenPolicy:
    """With the bus letting nobody through, the fake's own check refuses."""

    @pytest.fixture
    def extra_bus_policies(self):
        names = sorted({c[0] for c in ROOT_ONLY})
        return ['<policy context="default">' + "".join(
            f'<allow send_destination="{n}"/>' for n in names) + "</policy>"]

    @pytest.mark.parametrize("case", ROOT_ONLY, ids=_ids(ROOT_ONLY))
    def test_the_fake_refuses_nobody(self, case, fakes, nobody):
        r = nobody.call(*case)
        assert r.error == DENIED and not r.message.startswith("Rejected"), r


_POST = r"""
import sys
import dbus, dbus.bus, dbus.lowlevel
conn = dbus.bus.BusConnection(sys.argv[1])
msg = dbus.lowlevel.MethodCallMessage(*sys.argv[2:6])
msg.set_no_reply(True)
conn.send_message(msg)
conn.flush()
"""


def test_root_callers_that_leave_at_once_are_served(board, fakes):
    """Fire-and-forget callers are gone when the fake, held meanwhile, asks
    the bus who they were."""
    fru = fakes.frudevice
    fru.clear_calls()
    os.kill(fru.proc.pid, signal.SIGSTOP)
    try:
        for _ in range(5):
            subprocess.run([paths.PYTHON, "-c", _POST, board.address, *FRU, "ReadKavoFru"],
                           env=board.env(), check=True, timeout=30)
    finally:
        os.kill(fru.proc.pid, signal.SIGCONT)
    wait_until(lambda: len(fru.notes("ReadKavoFru")) == 5, message="five served calls")

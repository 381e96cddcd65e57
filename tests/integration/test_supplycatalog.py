"""supplycatalog on a board with the image validation's registry: both
supplies registered at start, a component id written as root registers the
supply with supply_flasher and announces Present, a refused registration is
reported and the write stands, and nobody may write."""

import pytest

import harness
from boardsim.hw import imgcheck

BUS = "xyz.openbmc_project.PSU.Inventory"
ITEM = "xyz.openbmc_project.Inventory.Item.PowerSupply"
PSU1 = "/xyz/openbmc_project/inventory/system/psu1"
PSU2 = "/xyz/openbmc_project/inventory/system/psu2"


@pytest.fixture
def fake_names():
    return []


@pytest.fixture
def catalog(board, fakes, daemon):
    d = daemon("supplycatalog")
    d.wait_name(BUS)
    return d


def registered(board):
    return [(e["componentId"], e["inventoryPath"], e["updater"], e["version"])
            for e in imgcheck.registrations(board.root)]


def test_a_component_id_registers_the_supply_and_announces_it(board, catalog, dbus_client,
                                                               monitor):
    assert registered(board) == [("", PSU1, "supply_flasher", "0.0.0.0"),
                                 ("", PSU2, "supply_flasher", "0.0.0.0")]
    dbus_client.set(BUS, PSU2, ITEM, "ComponentID", "ABC", "s")
    changed = monitor.wait_signal("PropertiesChanged", path=PSU2)
    assert changed[0]["payload"]["data"][1] == {"Present": {"type": "b", "data": True},
                                                "ComponentID": {"type": "s", "data": "ABC"}}
    assert registered(board) == [("", PSU1, "supply_flasher", "0.0.0.0"),
                                 ("ABC", PSU2, "supply_flasher", "0.0.0.0")]
    dbus_client.set(BUS, PSU2, ITEM, "Version", "1.4", "s")
    monitor.wait_signal("PropertiesChanged", path=PSU2, count=2)
    assert imgcheck.updater_of(board.root, "ABC") == (
        "supply_flasher", {"componentId": "ABC", "purpose": 5, "purposeName": "PSU",
                           "updater": "supply_flasher", "inventoryPath": PSU2, "version": "1.4"})
    catalog.wait_output("set_handler: registerInventory for PSU2 with version ID = 1.4", "stdout")


def test_a_refused_registration_is_reported_and_the_write_stands(board, catalog, dbus_client):
    imgcheck.set_failure(board.root, "register", 1)
    dbus_client.set(BUS, PSU1, ITEM, "ComponentID", "P1", "s")
    assert dbus_client.get(BUS, PSU1, ITEM, "Present")
    catalog.wait_output("set_handler: exception thrown by registerInventory(): ", "stderr")
    assert [e for e in registered(board) if e[1] == PSU1] == []
    # The next write registers again.
    dbus_client.set(BUS, PSU1, ITEM, "ComponentID", "P2", "s")
    harness.wait_until(lambda: ("P2", PSU1, "supply_flasher", "0.0.0.0") in registered(board),
                       message="the registration of P2")


def test_nobody_is_refused_every_write(board, catalog, dbus_client, nobody):
    for prop in ("ComponentID", "Version", "Present"):
        r = nobody.set_property(BUS, PSU1, ITEM, prop, "x" if prop != "Present" else True,
                                "s" if prop != "Present" else "b")
        assert r.error == "org.freedesktop.DBus.Error.AccessDenied", f"{prop}: {r}"
    r = nobody.call(BUS, PSU1, "org.freedesktop.DBus.Properties", "GetAll", "s", (ITEM,))
    assert r.ok and r.value == {"Present": False, "ComponentID": "", "Version": ""}
    assert len(imgcheck.calls(board.root)) == 2

"""progcatalog on a board: items added, found through the object mapper,
looked up and removed by root through the installed policy; nobody reads
them and is refused every change; refused arguments leave nothing behind."""

import dbus
import pytest

BUS = "xyz.openbmc_project.Software.Installed.Inventory"
ROOT = "/xyz/openbmc_project/software"
INVENTORY = (BUS, ROOT, "xyz.openbmc_project.Software.Installed.Inventory")
VERSION = "xyz.openbmc_project.Software.Version"
PURPOSE = "xyz.openbmc_project.Software.Version.VersionPurpose."
MAPPER = ("xyz.openbmc_project.ObjectMapper", "/xyz/openbmc_project/object_mapper",
          "xyz.openbmc_project.ObjectMapper")
INVALID = "org.freedesktop.DBus.Error.InvalidArgs"
DENIED = "org.freedesktop.DBus.Error.AccessDenied"


@pytest.fixture
def fake_names():
    return ["objectmapper"]


@pytest.fixture
def catalog(board, fakes, daemon):
    d = daemon("progcatalog")
    d.wait_name(BUS)
    return d


def subtree(client):
    return {str(p): {str(s): [str(i) for i in ifaces] for s, ifaces in services.items()}
            for p, services in client.call(*MAPPER, "GetSubTree", "sias",
                                           (ROOT, 0, [VERSION])).items()}


def test_items_come_and_go_for_root_and_are_read_by_everyone(catalog, dbus_client, nobody):
    item = f"{ROOT}/bmc_active"
    dbus_client.call(*INVENTORY, "addProgCatalog", "ssss", (item, "X7R", "2.1.0", PURPOSE + "BMC"))
    assert dbus_client.call(*INVENTORY, "progCatalogLookup", "s", ("X7R",)) == PURPOSE + "BMC"
    found = subtree(dbus_client)
    assert list(found) == [item] and list(found[item]) == [BUS]
    assert {VERSION, "xyz.openbmc_project.Software.Model",
            "xyz.openbmc_project.Association.Definitions",
            "xyz.openbmc_project.Software.Installed.InventoryType"} <= set(found[item][BUS])
    assert catalog.stderr().count(f"Add/Updating SW Inventory {item}, Model X7R") == 1

    r = nobody.call(BUS, item, "org.freedesktop.DBus.Properties", "Get", "ss", (VERSION, "Version"))
    assert r.ok and r.value == "2.1.0"
    for member, args in (("addProgCatalog", (f"{ROOT}/evil", "M", "1", PURPOSE + "PSU")),
                         ("removeProgCatalog", (item,))):
        r = nobody.call(*INVENTORY, member, "s" * len(args), args)
        assert r.error == DENIED, f"{member} as nobody: {r}"

    dbus_client.call(*INVENTORY, "removeProgCatalog", "s", (item,))
    assert item not in subtree(dbus_client)
    assert dbus_client.call(*INVENTORY, "progCatalogLookup", "s", ("X7R",)) == PURPOSE + "Unknown"
    assert f"Removing SW Inventory {item}" in catalog.stderr()


@pytest.mark.parametrize("item, purpose", [
    (f"{ROOT}/ok", "PSU"),
    (f"{ROOT}/ok", PURPOSE + "Nothing"),
    (ROOT, PURPOSE + "PSU"),
    (f"{ROOT}/../../etc", PURPOSE + "PSU"),
    ("/xyz/openbmc_project/sensors/x", PURPOSE + "PSU"),
])
def test_refused_arguments_leave_nothing(catalog, dbus_client, item, purpose):
    with pytest.raises(dbus.DBusException) as e:
        dbus_client.call(*INVENTORY, "addProgCatalog", "ssss", (item, "M", "1", purpose))
    assert e.value.get_dbus_name() == INVALID
    assert dbus_client.managed_objects(BUS, ROOT) == {}
    assert "Add/Updating" not in catalog.stderr()

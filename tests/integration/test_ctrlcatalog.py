"""ctrlcatalog on a board: the controller's two components registered with
the image validation before anything else, its module's item present; a
refused registration ends it with status 1."""

import dbus
import pytest

from boardsim.hw import imgcheck

BUS = "xyz.openbmc_project.PELMA.Inventory"
ITEM = (BUS, "/xyz/openbmc_project/inventory/system/pelma",
        "xyz.openbmc_project.Inventory.Item.PELMA")


@pytest.fixture
def fake_names():
    return []


def test_registers_the_components_and_serves_the_item(board, fakes, daemon, dbus_client):
    daemon("ctrlcatalog").wait_name(BUS)
    present = dbus_client.get(*ITEM, "Present")
    assert isinstance(present, dbus.Boolean) and present
    assert [(e["componentId"], e["purpose"], e["updater"], e["inventoryPath"], e["version"])
            for e in imgcheck.registrations(board.root)] == [
        ("25227", 9, "ctrl_flasher", ITEM[1], "00.00.00.00"),
        ("110356", 3, "", "/xyz/openbmc_project/inventory/system/bmc", "0.0.0.0")]
    assert imgcheck.updater_of(board.root, "25227")[0] == "ctrl_flasher"
    assert imgcheck.updater_of(board.root, "110356") == (None, None)


def test_a_refused_registration_ends_it(board, fakes, daemon, dbus_client):
    imgcheck.set_failure(board.root, "register", 1)
    d = daemon("ctrlcatalog", expect_exit=True)
    end = d.wait_exit()
    assert end.status == 1
    assert "Exception Type:registerInventory: refused" in end.stderr
    assert not dbus_client.has_owner(BUS)
    assert [c["result"] for c in imgcheck.calls(board.root)] == ["refused"]

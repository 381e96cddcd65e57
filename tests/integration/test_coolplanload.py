"""coolplanload on a board against the backplane fake: driveType from the
bay at location 16 among bays 0 to 3, 255 without the service, 15 when no
bay is there, a wrongly typed value skipped, and one read after a burst of
changes."""

import pytest

from harness import wait_until

BUS = "xyz.openbmc_project.Drive"
DRIVE = (BUS, "/xyz/openbmc_project/Drive", "xyz.openbmc_project.Drive.BPType", "driveType")
TIMER = "BP timer is called\n"


def bays(*pairs):
    """Bay records from (location, slotSize) pairs; None leaves one out."""
    out = []
    for location, size in pairs:
        bay = {}
        if location is not None:
            bay["location"] = location
        if size is not None:
            bay["slotSize"] = size
        out.append(bay)
    return out


@pytest.fixture
def fake_configs(request):
    return {"backplane": getattr(request, "param", {})}


@pytest.fixture
def fake_names():
    return ["backplane"]


def drive_type(dbus_client):
    return int(dbus_client.get(*DRIVE))


def start(daemon, env=None):
    d = daemon("coolplanload", env=env)
    d.wait_name(BUS)
    return d


MISSING = "Failed to get proper bay start from Index={}\n"


@pytest.mark.parametrize("fake_configs, expected, shown, errors", [
    ({"bays": bays((1, 10), (16, 20), (2, 30), (3, 40))}, 20, "slotSize:20\n", ""),
    ({"bays": bays((1, 10), (16, 20), (2, 30), (16, 40))}, 40, "slotSize:40\n", ""),
    ({"bays": bays((1, 10), (2, 20), (3, 30), (4, 40))}, 15, "locaion 4\n", ""),
    # A bay without a location is not the drive bay, whatever came before it.
    ({"bays": bays((1, 10), (16, 20), (None, 30), (3, 40))}, 20, "locaion 3\n", ""),
    # Bays that cannot be read are reported and skipped.
    ({"bays": [None, {"location": 16, "slotSize": 7}]}, 7, "slotSize:7\n",
     MISSING.format(0) + MISSING.format(2) + MISSING.format(3)),
    # Only bays 0 to 3 are read, whatever the count says.
    ({"bayCnt": 8, "bays": bays((1, 1), (2, 2), (3, 3), (4, 4), (16, 50), (6, 6), (7, 7),
                                (8, 8))}, 15, "bayCount:8\n8\n", ""),
], indirect=["fake_configs"], ids=["bay1", "two-at-16", "none-at-16", "unlocated-bay",
                                   "missing-bays", "eight-bays"])
def test_drive_type_from_the_bay_at_location_16(board, fakes, daemon, dbus_client, expected,
                                                shown, errors):
    d = start(daemon, {"THERMAL_TABLE_DEBUG": ""})
    wait_until(lambda: d.stdout().count("/xyz/openbmc_project/backplane/bay") == 4,
               message="the four bays read")
    wait_until(lambda: drive_type(dbus_client) == expected, message=f"driveType {expected}")
    # The pty hands the last bay's lines over after the property is set.
    d.wait_output(shown, "stdout")
    assert "/xyz/openbmc_project/backplane/bay4" not in d.stdout()
    assert d.stderr() == errors


@pytest.mark.parametrize("fake_configs", [
    {"bays": [{"location": 1, "slotSize": 10},
              {"location": {"$type": "u", "$value": 16}, "slotSize": 20},
              {"location": 16, "slotSize": {"$type": "s", "$value": "30"}},
              {"location": 16, "slotSize": 40}]}], indirect=True)
def test_a_wrongly_typed_value_skips_its_bay(board, fakes, daemon, dbus_client):
    d = start(daemon)
    wait_until(lambda: drive_type(dbus_client) == 40, message="driveType 40")
    err = d.stderr()
    assert 'bay 1: "location" is not an unsigned 16-bit value, bay skipped\n' in err
    assert 'bay 2: "slotSize" is not an unsigned 16-bit value, bay skipped\n' in err
    assert "Exception" not in err


class TestNoBackplane:
    @pytest.fixture
    def fake_names(self):
        return []

    def test_drive_type_255(self, board, bus, daemon, dbus_client):
        d = start(daemon)
        d.wait_output("no BP config system\n", "stderr")
        assert d.stderr() == "Error getting BP Inventory\nno BP config system\n"
        wait_until(lambda: drive_type(dbus_client) == 255, message="driveType 255")


def test_changes_are_read_again_and_a_failed_read_gives_255(board, fakes, daemon, dbus_client,
                                                            monitor):
    start(daemon)
    wait_until(lambda: drive_type(dbus_client) == 2, message="the sample board's drive type")
    fake = fakes.backplane
    fake.control("SetBay", "us", (1, '{"slotSize": 8}'))
    wait_until(lambda: drive_type(dbus_client) == 8, message="the new slot size")
    # The drive bay gone: the type is unknown again.
    fake.control("SetBay", "us", (1, "null"))
    wait_until(lambda: drive_type(dbus_client) == 15, message="driveType 15")
    fake.fail("GetAll", count=1)
    fake.control("SetBay", "us", (2, '{"location": 16}'))
    wait_until(lambda: drive_type(dbus_client) == 255, message="driveType 255")
    fake.control("SetBay", "us", (2, "{}"))
    wait_until(lambda: drive_type(dbus_client) == 30, message="bay 2 read")
    # The bus monitor is a client of its own: the last signal may reach it
    # after the value read above, so wait for it rather than read once.
    def changes():
        return [s["payload"]["data"][1]["driveType"]["data"]
                for s in monitor.signals("PropertiesChanged", path=DRIVE[1])]
    wait_until(lambda: len(changes()) >= 5, message="the fifth driveType change signal")
    assert changes() == [2, 8, 15, 255, 30]


class TestBurst:
    @pytest.fixture
    def time_scale(self):
        return 2.0              # two seconds between the last change and the read

    def test_five_changes_make_one_read(self, board, fakes, daemon, dbus_client):
        d = start(daemon)
        wait_until(lambda: drive_type(dbus_client) == 2, message="the first read")
        for size in (21, 22, 23, 24, 25):
            fakes.backplane.control("SetBay", "us", (1, f'{{"slotSize": {size}}}'))
        wait_until(lambda: drive_type(dbus_client) == 25, timeout=60, message="the burst read")
        # A later change: its read comes after any read the burst could
        # have caused, so the count is final then.
        fakes.backplane.control("SetBay", "us", (1, '{"slotSize": 26}'))
        wait_until(lambda: drive_type(dbus_client) == 26, timeout=60, message="the next read")
        assert d.stderr().count(TIMER) == 2

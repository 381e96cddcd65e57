"""The PSU updater fake: one software object per image, as strict as the
updater it stands for."""

import dbus
import pytest

from boardsim.fakes import psuupdater as pu

DENIED = "org.freedesktop.DBus.Error.AccessDenied"
INVALID = "org.freedesktop.DBus.Error.InvalidArgs"
OBJ = f"{pu.SOFTWARE}/img1"


@pytest.fixture
def fake_names():
    return ["psuupdater"]


@pytest.fixture
def fake_configs():
    return {"psuupdater": {"images": [{"id": "img1", "path": "/tmp/images/img1",
                                       "model": "PSU_A", "version": "2.1"}]}}


def error_of(fn):
    try:
        fn()
    except dbus.DBusException as e:
        return e.get_dbus_name()
    return None


def test_images_are_software_objects(fakes, dbus_client):
    objects = dbus_client.managed_objects(pu.BUS_NAME, pu.SOFTWARE)
    assert set(objects[OBJ]) >= {pu.ACTIVATION, pu.PROGRESS, pu.FILE_PATH, pu.MODEL, pu.VERSION,
                                 pu.JOB}
    assert objects[OBJ][pu.ACTIVATION]["Activation"] == pu.ACTIVATION_PREFIX + "Ready"
    assert objects[OBJ][pu.FILE_PATH]["Path"] == "/tmp/images/img1"
    assert objects[OBJ][pu.MODEL]["Model"] == "PSU_A"
    fakes.psuupdater.control("AddImage", "ssss", ("img2", "/tmp/images/img2", "PSU_B", "1.0"))
    assert dbus_client.get(pu.BUS_NAME, f"{pu.SOFTWARE}/img2", pu.MODEL, "Model") == "PSU_B"
    assert error_of(lambda: fakes.psuupdater.control("AddImage", "ssss",
                                                     ("a/b", "/x", "m", "v"))) == INVALID
    fakes.psuupdater.control("RemoveImage", "s", ("img2",))
    assert f"{pu.SOFTWARE}/img2" not in dbus_client.managed_objects(pu.BUS_NAME, pu.SOFTWARE)


@pytest.mark.parametrize("interface,prop,value,signature,error", [
    (pu.ACTIVATION, "Activation", pu.ACTIVATION_PREFIX + "Active", "s", None),
    (pu.ACTIVATION, "Activation", pu.ACTIVATION_PREFIX + "Done", "s", INVALID),
    (pu.ACTIVATION, "Activation", "Active", "s", INVALID),
    (pu.PROGRESS, "Progress", 40, "y", None),
    (pu.PROGRESS, "Progress", 40, "i", INVALID),
])
def test_root_writes_are_checked(fakes, dbus_client, interface, prop, value, signature, error):
    assert error_of(lambda: dbus_client.set(pu.BUS_NAME, OBJ, interface, prop, value,
                                            signature)) == error
    if error is None:
        assert dbus_client.get(pu.BUS_NAME, OBJ, interface, prop) == value
    set_calls = fakes.psuupdater.calls("Set")
    assert set_calls[-1]["args"][:2] == [interface, prop]


def test_nobody_may_read_but_not_write(fakes, nobody):
    got = nobody.call(pu.BUS_NAME, OBJ, "org.freedesktop.DBus.Properties", "Get", "ss",
                      (pu.MODEL, "Model"))
    assert got.ok and got.value == "PSU_A"
    assert nobody.set_property(pu.BUS_NAME, OBJ, pu.PROGRESS, "Progress", 5, "y").error == DENIED


def test_three_updaters_each_serve_their_own_objects(fakes, dbus_client, nobody):
    fakes.psuupdater.control("AddSoftware", "sss",
                             ("cpld", "c1", '{"version": "0.24.5", "model": "X7R", "job": "J9"}'))
    fakes.psuupdater.control("AddSoftware", "sss", ("ctrl", "b1", "{}"))
    on = {kind: set(dbus_client.managed_objects(name, pu.SOFTWARE))
          for kind, name in pu.UPDATERS.items()}
    assert on == {"psu": {OBJ}, "cpld": {f"{pu.SOFTWARE}/c1"}, "ctrl": {f"{pu.SOFTWARE}/b1"}}
    # Only the CPLD updater's objects carry their activation's start time.
    cpld = dbus_client.managed_objects(pu.CPLD_BUS_NAME, pu.SOFTWARE)[f"{pu.SOFTWARE}/c1"]
    assert cpld[pu.JOB]["JobID"] == "J9" and cpld[pu.START_TIME]["ActivationStartTime"]
    assert cpld[pu.ACTIVATION]["Activation"] == pu.ACTIVATION_PREFIX + "Ready"
    assert pu.START_TIME not in dbus_client.managed_objects(pu.BUS_NAME, pu.SOFTWARE)[OBJ]

    # Each has its own control and its calls are told apart in the record.
    dbus_client.control(pu.CPLD_BUS_NAME, "FailMethod", "sssi",
                        ("org.freedesktop.DBus.Properties", "Set",
                         "org.freedesktop.DBus.Error.Failed", -1))
    assert error_of(lambda: dbus_client.set(pu.CPLD_BUS_NAME, f"{pu.SOFTWARE}/c1", pu.PROGRESS,
                                            "Progress", 5, "y")) == "org.freedesktop.DBus.Error.Failed"
    dbus_client.set(pu.BUS_NAME, OBJ, pu.PROGRESS, "Progress", 5, "y")
    services = [c["service"] for c in fakes.psuupdater.calls("Set")]
    assert services == [pu.CPLD_BUS_NAME, pu.BUS_NAME]
    assert nobody.set_property(pu.CTRL_BUS_NAME, f"{pu.SOFTWARE}/b1", pu.PROGRESS, "Progress", 5,
                               "y").error == DENIED

    fakes.psuupdater.control("RemoveSoftware", "ss", ("cpld", "c1"))
    assert dbus_client.managed_objects(pu.CPLD_BUS_NAME, pu.SOFTWARE) == {}
    for bad in (("nvme", "x1", "{}"), ("cpld", "../x", "{}"), ("cpld", "x1", "[]"),
                ("cpld", "x1", '{"job": 5}')):
        assert error_of(lambda: fakes.psuupdater.control("AddSoftware", "sss", bad)) == INVALID

"""The private bus is configured like the controller's: deny by default,
the installed policy files, the fakes' policy, and reachable by any user."""

import dbus
import dbus.bus
import pytest

from boardsim import paths
from boardsim.board import Board

DENIED = "org.freedesktop.DBus.Error.AccessDenied"


def request_name(client, name):
    """The bus's answer to a name request as root: "owned" or the error name."""
    try:
        reply = client.conn.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    except dbus.DBusException as e:
        return e.get_dbus_name()
    return "owned" if reply == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER else f"reply {reply}"


@pytest.mark.parametrize("name, expected", [
    ("xyz.openbmc_project.NoPolicyAnywhere", DENIED),   # in no policy
    ("bmc.test.Owned", "owned"),                        # the test policy lets root own it
    ("xyz.openbmc_project.EntityManager", "owned"),     # a fake's name, for root
])
def test_names_are_owned_only_where_a_policy_allows(dbus_client, name, expected):
    assert request_name(dbus_client, name) == expected


def test_nobody_connects_but_cannot_own_a_fake_name(nobody):
    listed = nobody.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListNames")
    assert listed.connected and listed.ok, listed
    owned = nobody.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "RequestName", "su", ("xyz.openbmc_project.EntityManager", 4))
    assert owned.error == DENIED, owned


def test_calls_are_refused_without_a_policy_for_the_service(dbus_client, nobody, extra_service):
    extra_service("bmc.test.Server")
    unnamed = extra_service("")
    ping = ("/bmc/test", "bmc.test.Echo", "Ping")
    # Root may call names under bmc.test, nobody may not.
    assert dbus_client.call("bmc.test.Server", *ping) == "pong"
    assert nobody.call("bmc.test.Server", *ping).error == DENIED
    # A connection that owns no name is covered by no policy: refused to all.
    with pytest.raises(dbus.DBusException) as e:
        dbus_client.call(unnamed.unique, *ping)
    assert e.value.get_dbus_name() == DENIED
    assert nobody.call(unnamed.unique, *ping).error == DENIED


class TestExtraPolicy:
    @pytest.fixture
    def extra_bus_policies(self):
        return ['<policy context="default"><allow send_destination="bmc.test.Open"/></policy>']

    def test_an_extra_fragment_opens_what_it_names(self, nobody, extra_service):
        extra_service("bmc.test.Open")
        extra_service("bmc.test.Closed")
        assert nobody.call("bmc.test.Open", "/bmc/test", "bmc.test.Echo", "Ping").value == "pong"
        assert nobody.call("bmc.test.Closed", "/bmc/test", "bmc.test.Echo",
                           "Ping").error == DENIED


def test_installed_policy_files_are_loaded(board):
    policy = board.root / "usr/share/dbus-1/system.d/bmc.test.Installed.conf"
    policy.write_text(
        '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
        '<busconfig><policy user="root"><allow own="xyz.openbmc_project.Installed"/>'
        '</policy></busconfig>\n')
    board.start_bus()
    with board.client() as c:
        assert request_name(c, "xyz.openbmc_project.Installed") == "owned"


def test_a_broken_policy_file_stops_the_bus_from_starting(board):
    (board.root / "usr/share/dbus-1/system.d/broken.conf").write_text("<busconfig><policy")
    with pytest.raises(paths.SetupError, match="dbus-daemon did not start"):
        board.start_bus()


def test_the_socket_path_must_fit(tmp_path):
    deep = tmp_path / ("d" * 100)
    with pytest.raises(paths.SetupError, match="longer than"):
        Board(deep).start_bus()

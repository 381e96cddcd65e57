"""Every daemon of the simulated board with its installed bus policy and the
bus's own rules: as nobody, its objects are read (Get, GetAll, Introspect,
Peer, GetManagedObjects) but Set, the methods of its own interfaces, signals
on them and any signal addressed to the daemon are refused by the bus; as
root they all reach the daemon. Nothing opens the policy for this test; what
the installed policy opens to every user is served to nobody too."""

import json
import re
import subprocess
import xml.etree.ElementTree as ET

import dbus
import pytest

import harness
from boardsim import dbusvalues, paths
from boardsim.board import daemon_names

DENIED = "org.freedesktop.DBus.Error.AccessDenied"
PROPERTIES = "org.freedesktop.DBus.Properties"
STANDARD = "org.freedesktop.DBus."
MARKER = "bmc.test.Marker"


# The daemons another daemon reads when it creates its objects, with their
# names: supplystateprobe takes its supply count from wattkeeper and creates
# nothing until it is there.
NEEDS = {"supplystateprobe": [("wattkeeper", "xyz.openbmc_project.powerd")]}

# The daemons whose object manager is not at "/". A manager lists only the
# objects below its path, so an object at the manager's own path is read
# from it directly.
MANAGERS = {"progcatalog": "/xyz/openbmc_project/software",
            "supplycatalog": "/xyz/openbmc_project/inventory/system",
            "ctrlcatalog": "/xyz/openbmc_project/inventory/system"}


def installed_unit(daemon):
    unit = paths.in_root(paths.stage_dir(), "unitdir") / f"{daemon}.service"
    assert unit.is_file(), f"{daemon}: no installed unit {unit}"
    return unit.read_text()


def bus_name(daemon):
    found = re.findall(r"^BusName=(\S+)", installed_unit(daemon), re.M)
    assert found, f"{daemon}: no BusName= in its installed unit"
    return found[0]


def named(daemon):
    """A daemon that serves a name (Type=dbus); the others only call out."""
    return re.search(r"^Type=dbus\s*$", installed_unit(daemon), re.M) is not None


def opened_members(service):
    """(interface, member) pairs of its own interfaces that the installed
    policy opens to every user (install/dbus-policy.py --open)."""
    policy = paths.stage_dir() / "usr/share/dbus-1/system.d" / f"{service}.conf"
    out = set()
    for node in ET.parse(policy).getroot().iter("policy"):
        if node.get("context") != "default":
            continue
        for rule in node.findall("allow"):
            interface = rule.get("send_interface") or ""
            if rule.get("send_destination") == service and not interface.startswith(STANDARD):
                out.add((interface, rule.get("send_member")))
    return out


def refused_by_bus(result):
    """The bus's own refusal, not one of the daemon's."""
    return result.error == DENIED and (result.message or "").startswith("Rejected send message")


def policy_interfaces(daemon):
    """The interfaces of its own that the installed policy names (its
    --signals and --open ones); none for a daemon that serves nothing of
    its own."""
    policy = paths.stage_dir() / "usr/share/dbus-1/system.d" / f"{bus_name(daemon)}.conf"
    out = set()
    for rule in ET.parse(policy).getroot().iter("allow"):
        interface = rule.get("send_interface") or ""
        if interface and not interface.startswith(STANDARD):
            out.add(interface)
    return out


def serves_interfaces(daemon):
    return named(daemon) and bool(policy_interfaces(daemon))


def own_interfaces(interfaces):
    return sorted(i for i in interfaces if not i.startswith(STANDARD))


def introspected(client, service, path):
    """{interface: ([method], [signal])} of the object's own interfaces."""
    xml = client.call(service, path, "org.freedesktop.DBus.Introspectable", "Introspect")
    out = {}
    for node in ET.fromstring(xml).findall("interface"):
        name = node.get("name")
        if not name.startswith(STANDARD):
            out[name] = ([m.get("name") for m in node.findall("method")],
                         [s.get("name") for s in node.findall("signal")])
    return out


_LISTENER = r"""
import json, sys
import dbus, dbus.bus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
conn = dbus.bus.BusConnection(sys.argv[1])
def seen(*args, interface=None, member=None, sender=None):
    print(json.dumps([interface, member, sender]), flush=True)
for name in json.loads(sys.argv[2]):
    conn.add_signal_receiver(seen, dbus_interface=name, interface_keyword="interface",
                             member_keyword="member", sender_keyword="sender")
conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetId", "", [])
print("ready", flush=True)
GLib.MainLoop().run()
"""

_FORGER = r"""
import json, sys
import dbus, dbus.bus, dbus.lowlevel
conn = dbus.bus.BusConnection(sys.argv[1])
path = sys.argv[2]
for interface, member in json.loads(sys.argv[3]):
    conn.send_message(dbus.lowlevel.SignalMessage(path, interface, member))
conn.send_message(dbus.lowlevel.SignalMessage("/bmc/test", "bmc.test.Marker", "Mark"))
conn.flush()
"""


# Signals sent straight to a daemon: the bus hands such a signal to its
# destination whatever the daemon's match rules say, so only the policy
# stands between it and any user. Each asks for a reply, which a signal
# never gets: the bus's refusal comes back as an error, and a delivered
# signal ends in NoReply.
_ADDRESSED = r"""
import json, sys
import dbus, dbus.bus, dbus.lowlevel
conn = dbus.bus.BusConnection(sys.argv[1])
out = []
for path, interface, member in json.loads(sys.argv[3]):
    m = dbus.lowlevel.SignalMessage(path, interface, member)
    m.set_destination(sys.argv[2])
    m.set_no_reply(False)
    try:
        conn.send_message_with_reply_and_block(m, float(sys.argv[4]))
        out.append("answered")
    except dbus.DBusException as e:
        out.append(e.get_dbus_name() + " " + (e.get_dbus_message() or ""))
print(json.dumps(out))
"""

# What the daemons of the board listen to: the configuration manager's and
# the host state's PropertiesChanged, the bus's own NameOwnerChanged, an
# object manager's InterfacesAdded.
ADDRESSED = [
    ("/xyz/openbmc_project/state/host0", PROPERTIES, "PropertiesChanged"),
    ("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged"),
    ("/xyz/openbmc_project/inventory", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded"),
]


def addressed_signals(board, service, signals, as_nobody=None):
    argv = [paths.PYTHON, "-c", _ADDRESSED, board.address, service, json.dumps(signals)]
    if as_nobody is not None:
        # A refusal is the bus's answer at once; the time-out only bounds a
        # signal that was let through.
        r = as_nobody.run(argv + ["10"], timeout=10 * len(signals) + harness.DEFAULT_TIMEOUT)
    else:
        r = subprocess.run(argv + ["0.5"], env=board.env(), capture_output=True, text=True,
                           timeout=harness.DEFAULT_TIMEOUT)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def check_addressed_signals(board, service, signals, nobody):
    """Nobody's signals to the daemon are refused by the bus, root's reach it."""
    for (path, interface, member), answer in zip(
            signals, addressed_signals(board, service, signals, nobody)):
        assert answer.startswith(DENIED + " Rejected send message"), \
            f"{interface}.{member} to {service} as nobody: {answer}"
    for (path, interface, member), answer in zip(
            signals, addressed_signals(board, service, signals)):
        assert answer.startswith("org.freedesktop.DBus.Error.NoReply"), \
            f"{interface}.{member} to {service} as root: {answer}"


class Listener:
    """A root client that prints every signal of the given interfaces."""

    def __init__(self, board, interfaces):
        self.proc = subprocess.Popen(
            [paths.PYTHON, "-c", _LISTENER, board.address, json.dumps(interfaces + [MARKER])],
            env=board.env(), stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        self.seen = []

    def until_marker(self, besides=None):
        """The signals up to the next marker, which the forger sent last,
        but for those of the connection `besides` (the daemon's own, which
        it may send meanwhile)."""
        got = []
        while True:
            line = self.proc.stdout.readline()
            assert line, "the listener ended"
            interface, member, sender = json.loads(line)
            if interface == MARKER:
                return got
            if sender != besides:
                got.append((interface, member))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.mark.parametrize("name", [d for d in daemon_names() if serves_interfaces(d)])
def test_reads_are_open_and_everything_else_is_roots(name, board, fakes, daemon, dbus_client,
                                                     nobody):
    service = bus_name(name)
    for other, other_service in NEEDS.get(name, []):
        daemon(other).wait_name(other_service)
    daemon(name).wait_name(service)

    manager = MANAGERS.get(name, "/")

    def served_objects():
        objects = {str(p): i for p, i in dbus_client.managed_objects(service, manager).items()}
        if manager != "/":
            objects[manager] = {i: dbus_client.get_all(service, manager, i)
                                for i in introspected(dbus_client, service, manager)}
        return {p: i for p, i in objects.items() if own_interfaces(i)}
    objects = harness.wait_until(served_objects, message=f"the objects of {service}")
    path = sorted(objects)[0]
    members = introspected(dbus_client, service, path)
    assert set(members) == set(own_interfaces(objects[path])), "introspection and the manager"
    props = [(i, str(p), v) for i in own_interfaces(objects[path])
             for p, v in sorted(objects[path][i].items())]

    # Reads, as nobody.
    reads = [(path, "org.freedesktop.DBus.Introspectable", "Introspect", "", ()),
             (path, "org.freedesktop.DBus.Peer", "Ping", "", ()),
             (manager, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", "", ())]
    reads += [(path, PROPERTIES, "GetAll", "s", (i,)) for i in members]
    reads += [(path, PROPERTIES, "Get", "ss", (i, p)) for i, p, _ in props[:1]]
    for target, interface, member, sig, args in reads:
        r = nobody.call(service, target, interface, member, sig, args)
        assert r.ok, f"{member} as nobody: {r}"

    # Writes and methods: the bus refuses nobody; root reaches the daemon.
    for interface, prop, value in props:
        sig = dbusvalues.signature_of(value)
        r = nobody.set_property(service, path, interface, prop, dbusvalues.to_plain(value), sig)
        assert refused_by_bus(r), f"Set {prop} as nobody: {r}"
    for interface, prop, value in props[:1]:
        try:
            dbus_client.set(service, path, interface, prop, value)
        except dbus.DBusException as e:
            assert not e.get_dbus_message().startswith("Rejected send message"), e
    opened = opened_members(service)
    for interface, (methods, _) in members.items():
        for method in methods:
            r = nobody.call(service, path, interface, method)
            if (interface, method) in opened or (interface, None) in opened:
                # Served to everyone: the daemon itself answers (here, the
                # missing arguments).
                assert not refused_by_bus(r), f"{method} as nobody: {r}"
            else:
                assert refused_by_bus(r), f"{method} as nobody: {r}"
            # A wrong signature: the daemon answers, without running it.
            with pytest.raises(dbus.DBusException) as e:
                dbus_client.call(service, path, interface, method, "g", (dbus.Signature(""),))
            assert e.value.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs", method

    # Signals addressed to it, its own interfaces' among them.
    check_addressed_signals(board, service, ADDRESSED + [(path, i, (sigs or ["Forged"])[0])
                                                         for i, (_, sigs) in members.items()],
                            nobody)

    # Signals on its own interfaces: only root's reach a listener.
    forged = [(i, (signals or ["Forged"])[0]) for i, (_, signals) in members.items()]
    owner = dbus_client.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", "s", (service,))
    listener = Listener(board, sorted(members))
    try:
        r = nobody.run([paths.PYTHON, "-c", _FORGER, board.address, path, json.dumps(forged)])
        assert r.returncode == 0, r.stderr
        assert listener.until_marker(besides=owner) == []
        subprocess.run([paths.PYTHON, "-c", _FORGER, board.address, path, json.dumps(forged)],
                       env=board.env(), check=True, timeout=harness.DEFAULT_TIMEOUT)
        assert sorted(listener.until_marker(besides=owner)) == sorted(forged)
    finally:
        listener.stop()


@pytest.mark.parametrize("name", [d for d in daemon_names()
                                  if named(d) and not serves_interfaces(d)])
def test_a_name_without_interfaces_of_its_own_is_read_only(name, board, fakes, daemon, nobody):
    """It owns its name and an object manager, nothing more: nobody reads
    it, and the bus refuses nobody anything else."""
    service = bus_name(name)
    daemon(name).wait_name(service)
    objects = harness.wait_for(
        lambda: nobody.call(service, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
        lambda r: r.ok, message=f"the object manager of {service}")
    assert not [p for p, ifaces in objects.value.items() if own_interfaces(ifaces)]
    for interface, member in (("org.freedesktop.DBus.Introspectable", "Introspect"),
                              ("org.freedesktop.DBus.Peer", "Ping")):
        r = nobody.call(service, "/", interface, member)
        assert r.ok, f"{member} as nobody: {r}"
    r = nobody.call(service, "/", "bmc.test.Forged", "Forged")
    assert refused_by_bus(r), f"a method as nobody: {r}"
    check_addressed_signals(board, service, ADDRESSED, nobody)


@pytest.mark.parametrize("name", [d for d in daemon_names() if not named(d)])
def test_a_daemon_that_only_calls_out_owns_no_name(name, board, fakes, daemon, dbus_client):
    """Its unit is not Type=dbus: once it is on the bus, no well-known name is
    its, so there is nothing of its own for a policy to open or guard."""
    assert not re.findall(r"^BusName=", installed_unit(name), re.M)
    d = daemon(name)
    bus = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")

    def names_of_daemon():
        if not d.running():
            raise AssertionError(f"{name} ended: {d.stderr()}")
        mine = []
        for n in dbus_client.call(*bus, "ListNames"):
            try:
                if dbus_client.call(*bus, "GetConnectionUnixProcessID", "s", (n,)) == d.pid:
                    mine.append(str(n))
            except dbus.DBusException:
                pass  # a client that left meanwhile
        return mine or None
    mine = harness.wait_until(names_of_daemon, message=f"{name} on the bus")
    assert all(n.startswith(":") for n in mine), mine

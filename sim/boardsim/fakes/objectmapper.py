"""Object mapper: which service implements which interface at which path.

Interface xyz.openbmc_project.ObjectMapper at /xyz/openbmc_project/object_mapper:
    GetSubTree(s path, i depth, as interfaces) -> a{sa{sas}}
    GetSubTreePaths(s path, i depth, as interfaces) -> as
    GetObject(s path, as interfaces) -> a{sas}

The answers are computed from the objects actually on the bus: every
service that owns a well-known name is introspected (asynchronously, from
"/") when it gets the name, and InterfacesAdded / InterfacesRemoved signals
of any connection update the map as they arrive, so objects that a daemon
adds later are found too. A query waits (at most 2 s) for the start-up
scan and for introspections still in flight, except the caller's own (the caller may be blocked in this
very call).

Semantics: `path` and every object at or below it, at most `depth` levels
below (0: any depth); an object is listed for each service that has at least
one of `interfaces` on it (any interface when the list is empty), with all
of that service's interfaces on the object, sorted. The three interfaces
every object has (Introspectable, Peer, Properties) are left out.
GetObject of a path that no service has fails with
xyz.openbmc_project.Common.Error.ResourceNotFound.
"""

import xml.etree.ElementTree as ElementTree

import dbus
from gi.repository import GLib

from ..service import CONTROL_PATH, ERR_INVALID_ARGS, INTROSPECTABLE, PEER, PROPERTIES, Call, Error

BUS_NAME = "xyz.openbmc_project.ObjectMapper"
PATH = "/xyz/openbmc_project/object_mapper"
INTERFACE = "xyz.openbmc_project.ObjectMapper"
NOT_FOUND = "xyz.openbmc_project.Common.Error.ResourceNotFound"

HIDDEN = {INTROSPECTABLE, PEER, PROPERTIES}
WAIT_MS = 2000
INTROSPECT_TIMEOUT = 10.0


class Mapper:
    def __init__(self, service):
        self.service = service
        self.conn = service.conn
        self.owners = {}      # well-known name -> unique name
        self.names = {}       # unique name -> set of well-known names
        self.tree = {}        # unique name -> {path: set of interfaces}
        self.crawls = {}      # unique name -> Crawl
        self.waiters = []
        self.scanning = 1     # answers of the start-up scan still to come

    def setup(self):
        c = self.conn
        c.add_signal_receiver(self.on_owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                              "org.freedesktop.DBus", "/org/freedesktop/DBus")
        c.add_signal_receiver(self.on_added, "InterfacesAdded",
                              "org.freedesktop.DBus.ObjectManager", sender_keyword="sender")
        c.add_signal_receiver(self.on_removed, "InterfacesRemoved",
                              "org.freedesktop.DBus.ObjectManager", sender_keyword="sender")
        GLib.idle_add(self.initial_scan)

    # Learning the bus ----------------------------------------------------

    def initial_scan(self):
        self.conn.call_async("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames", "", (),
                             self.on_names, lambda e: self.scanned())
        return False

    def on_names(self, names):
        # Queries wait for the whole scan: until then a service that is
        # already on the bus may be missing from the tree.
        for name in names:
            if name.startswith(":") or name == "org.freedesktop.DBus":
                continue
            self.scanning += 1
            self.conn.call_async("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner", "s", (name,),
                                 lambda owner, n=str(name): self.scanned(n, str(owner)),
                                 lambda e: self.scanned())
        self.scanned()

    def scanned(self, name=None, unique=None):
        if name is not None:
            self.name_owned(name, unique)
        self.scanning -= 1
        if self.scanning == 0:
            self.wake()

    def blocking(self, sender):
        return self.scanning > 0 or any(u != sender for u in self.crawls)

    def on_owner_changed(self, name, old, new):
        name, old, new = str(name), str(old), str(new)
        if name.startswith(":"):
            if not new:
                self.tree.pop(name, None)
                self.crawls.pop(name, None)
                self.names.pop(name, None)
                self.wake()
            return
        if old and self.owners.get(name) == old:
            del self.owners[name]
            self.names.get(old, set()).discard(name)
        if new:
            self.name_owned(name, new)

    def name_owned(self, name, unique):
        if name == "org.freedesktop.DBus":
            return
        self.owners[name] = unique
        self.names.setdefault(unique, set()).add(name)
        self.crawl(unique)

    def crawl(self, unique):
        if unique == self.conn.get_unique_name():
            own = {p: set(i) for p, i in self.service.objects.items() if p != CONTROL_PATH and i}
            self.tree[unique] = own
            return
        Crawl(self, unique).start()

    def on_added(self, path, ifaces, sender=None):
        path = str(path)
        objs = self.tree.setdefault(sender, {})
        objs.setdefault(path, set()).update(str(i) for i in ifaces.keys())
        self._touch(sender, path)

    def on_removed(self, path, ifaces, sender=None):
        path = str(path)
        objs = self.tree.get(sender, {})
        if path in objs:
            objs[path].difference_update(str(i) for i in ifaces)
            if not objs[path]:
                del objs[path]
        self._touch(sender, path)

    def _touch(self, unique, path):
        crawl = self.crawls.get(unique)
        if crawl is not None:
            crawl.touched.add(path)

    def crawl_done(self, crawl):
        if self.crawls.get(crawl.unique) is not crawl:
            return
        del self.crawls[crawl.unique]
        live = self.tree.get(crawl.unique, {})
        result = crawl.found
        for path in crawl.touched:
            if path in live:
                result[path] = live[path]
            else:
                result.pop(path, None)
        self.tree[crawl.unique] = result
        self.wake()

    # Answering -----------------------------------------------------------

    def objects(self):
        """(path, service name, interfaces) for every object of a named service."""
        for unique, objs in self.tree.items():
            names = sorted(self.names.get(unique, ()))
            if not names:
                continue
            for path, ifaces in objs.items():
                shown = sorted(i for i in ifaces if i not in HIDDEN)
                if not shown or path == CONTROL_PATH:
                    continue
                for name in names:
                    yield path, name, shown

    def defer(self, call, answer):
        if not self.blocking(call.sender):
            answer()
            return Call.DEFER
        waiter = {"call": call, "answer": answer, "done": False}

        def expire():
            self._finish(waiter)
            return False

        waiter["timer"] = GLib.timeout_add(WAIT_MS, expire)
        self.waiters.append(waiter)
        return Call.DEFER

    def wake(self):
        for w in list(self.waiters):
            if not self.blocking(w["call"].sender):
                GLib.source_remove(w["timer"])
                self._finish(w)

    def _finish(self, waiter):
        if waiter["done"]:
            return
        waiter["done"] = True
        self.waiters.remove(waiter)
        try:
            waiter["answer"]()
        except Error as e:
            waiter["call"].error(e.name, e.text)

    def subtree(self, path, depth, interfaces):
        path = _normalise(path)
        if depth < 0:
            raise Error(ERR_INVALID_ARGS, "depth must not be negative")
        wanted = set(str(i) for i in interfaces)
        out = {}
        for obj, name, ifaces in self.objects():
            if not _below(obj, path, depth):
                continue
            if wanted and not wanted.intersection(ifaces):
                continue
            out.setdefault(obj, {})[name] = ifaces
        result = dbus.Dictionary({}, signature="sa{sas}")
        for obj in sorted(out):
            result[obj] = dbus.Dictionary(
                {n: dbus.Array(out[obj][n], signature="s") for n in sorted(out[obj])},
                signature="sas")
        return result

    def get_object(self, path, interfaces):
        path = _normalise(path)
        wanted = set(str(i) for i in interfaces)
        found = {}
        for obj, name, ifaces in self.objects():
            if obj == path and (not wanted or wanted.intersection(ifaces)):
                found[name] = ifaces
        if not found:
            raise Error(NOT_FOUND, f"no service has {path}")
        return dbus.Dictionary({n: dbus.Array(found[n], signature="s") for n in sorted(found)},
                               signature="sas")


class Crawl:
    """Introspects one connection recursively from "/"."""

    def __init__(self, mapper, unique):
        self.mapper = mapper
        self.unique = unique
        self.found = {}
        self.touched = set()
        self.pending = 0

    def start(self):
        self.mapper.crawls[self.unique] = self
        self.visit("/")

    def visit(self, path):
        self.pending += 1
        self.mapper.conn.call_async(self.unique, path, INTROSPECTABLE, "Introspect", "", (),
                                    lambda xml: self.on_reply(path, xml),
                                    lambda e: self.on_error(path, e),
                                    timeout=INTROSPECT_TIMEOUT)

    def on_reply(self, path, xml):
        if self.mapper.crawls.get(self.unique) is self:
            try:
                node = ElementTree.fromstring(str(xml))
            except ElementTree.ParseError:
                node = None
            if node is not None:
                ifaces = {i.get("name") for i in node.findall("interface") if i.get("name")}
                if ifaces - HIDDEN:
                    self.found[path] = ifaces
                for child in node.findall("node"):
                    name = child.get("name")
                    if name and "/" not in name:
                        self.visit(path.rstrip("/") + "/" + name)
        self.done_one()

    def on_error(self, path, error):
        self.done_one()

    def done_one(self):
        self.pending -= 1
        if self.pending == 0:
            self.mapper.crawl_done(self)


def _normalise(path):
    path = str(path)
    if not path.startswith("/"):
        raise Error(ERR_INVALID_ARGS, f"{path!r} is not an object path")
    if len(path) > 1:
        path = path.rstrip("/")
    return path


def _below(obj, path, depth):
    if path == "/":
        rest = obj[1:]
    elif obj == path:
        rest = ""
    elif obj.startswith(path + "/"):
        rest = obj[len(path) + 1:]
    else:
        return False
    if depth == 0 or not rest:
        return True
    return rest.count("/") + 1 <= depth


def start(service):
    mapper = Mapper(service)
    iface = service.add_interface(PATH, INTERFACE)

    def get_subtree(call, path, depth, interfaces):
        return mapper.defer(call, lambda: call.reply(
            "a{sa{sas}}", (mapper.subtree(path, int(depth), interfaces),)))

    def get_subtree_paths(call, path, depth, interfaces):
        return mapper.defer(call, lambda: call.reply(
            "as", (dbus.Array(list(mapper.subtree(path, int(depth), interfaces).keys()),
                              signature="s"),)))

    def get_object(call, path, interfaces):
        return mapper.defer(call, lambda: call.reply(
            "a{sas}", (mapper.get_object(path, interfaces),)))

    # Look-ups are reads: served to every caller.
    iface.add_method("GetSubTree", "sias", "a{sa{sas}}", get_subtree, privileged=False)
    iface.add_method("GetSubTreePaths", "sias", "as", get_subtree_paths, privileged=False)
    iface.add_method("GetObject", "sas", "a{sas}", get_object, privileged=False)
    mapper.setup()

"""A small D-Bus object server for the fake platform services.

Built on dbus-python's low-level message API and the GLib main loop, so that
a fake serves exactly the objects, interfaces, properties and signatures it
declares (introspection included), and so that every method call it
receives can be recorded:

    service = Service(conn, "entitymanager", record_file, root)
    iface = service.add_interface("/xyz/some/path", "xyz.Some.Interface")
    iface.add_property("Name", "s", "x", writable=True)
    iface.add_method("Do", "ii", "b", handler)      # handler(call, a, b) -> result
    iface.add_signal("Done", "s")
    service.announce("/xyz/some/path", "xyz.Some.Interface")

Each received call is appended as one JSON object per line to the record
file (see `Service.record`). Calls of the control interface `bmc.sim.Control`
(at /bmc/sim, used by bmcsim and the tests to drive the fake) are not
recorded. As on a controller, where every service's policy lets any user
read it and only root do anything else, a fake serves its methods, property
writes and control calls only to uid 0 and to its own uid; a method added
with `privileged=False` is served to every caller (tests/bus/test-services.conf
must open it at the bus too). A caller that left before it could be asked
about was let through by the bus, and is served.
"""

import json
import os
import threading
import time
import xml.sax.saxutils as saxutils

import dbus
import dbus.lowlevel

from . import dbusvalues

PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
PEER = "org.freedesktop.DBus.Peer"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
CONTROL = "bmc.sim.Control"
CONTROL_PATH = "/bmc/sim"

ERR_ACCESS = "org.freedesktop.DBus.Error.AccessDenied"
ERR_UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"
ERR_UNKNOWN_OBJECT = "org.freedesktop.DBus.Error.UnknownObject"
ERR_UNKNOWN_INTERFACE = "org.freedesktop.DBus.Error.UnknownInterface"
ERR_UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty"
ERR_READ_ONLY = "org.freedesktop.DBus.Error.PropertyReadOnly"
ERR_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
ERR_FAILED = "org.freedesktop.DBus.Error.Failed"
ERR_NAME_HAS_NO_OWNER = "org.freedesktop.DBus.Error.NameHasNoOwner"


class Error(Exception):
    """Raised by a handler: the caller gets this D-Bus error."""

    def __init__(self, name, text=""):
        super().__init__(text)
        self.name = name
        self.text = text


class Property:
    def __init__(self, name, sig, value, writable, setter, any_type, getter=None):
        self.name = name
        self.sig = sig
        self._value = value
        self.writable = writable
        self.setter = setter
        self.any_type = any_type
        self.getter = getter

    @property
    def value(self):
        """The stored value, or what the getter answers now."""
        if self.getter is not None:
            value = self.getter()
            return value if dbusvalues.is_typed(value) else dbusvalues.to_dbus(value, self.sig)
        return self._value

    @value.setter
    def value(self, value):
        self._value = value


class Method:
    def __init__(self, name, in_sig, out_sig, handler, privileged):
        self.name = name
        self.in_sig = in_sig
        self.out_sig = out_sig
        self.handler = handler
        self.privileged = privileged


class Interface:
    def __init__(self, name):
        self.name = name
        self.properties = {}
        self.methods = {}
        self.signals = {}

    def add_property(self, name, sig, value, writable=False, setter=None, any_type=False,
                     getter=None):
        """A property of type `sig` (value converted with to_dbus unless already typed).

        `setter(call, prop, new_value)` may refuse a write by raising Error;
        `any_type` lets a write change the property's type (the configuration
        manager stores what it is given); `getter()`, when given, answers
        every read (a clock, say) in place of the stored value."""
        if not dbusvalues.is_typed(value):
            value = dbusvalues.to_dbus(value, sig)
        self.properties[name] = Property(name, sig, value, writable, setter, any_type, getter)
        return self

    def add_method(self, name, in_sig, out_sig, handler, privileged=True):
        """`handler(call, *args)` returns the reply's values (a tuple when out_sig
        has several types), or call.DEFER and answers later with call.reply().
        Served to root and the fake's own uid unless `privileged` is False."""
        self.methods[name] = Method(name, in_sig, out_sig, handler, privileged)
        return self

    def add_signal(self, name, sig):
        self.signals[name] = sig
        return self

    def values(self):
        return dbus.Dictionary({k: p.value for k, p in self.properties.items()}, signature="sv")

    def xml(self):
        lines = [f'  <interface name="{_q(self.name)}">']
        for m in self.methods.values():
            lines.append(f'   <method name="{_q(m.name)}">')
            for t in dbusvalues.split_signature(m.in_sig):
                lines.append(f'    <arg type="{_q(t)}" direction="in"/>')
            for t in dbusvalues.split_signature(m.out_sig):
                lines.append(f'    <arg type="{_q(t)}" direction="out"/>')
            lines.append("   </method>")
        for name, sig in self.signals.items():
            lines.append(f'   <signal name="{_q(name)}">')
            for t in dbusvalues.split_signature(sig):
                lines.append(f'    <arg type="{_q(t)}"/>')
            lines.append("   </signal>")
        for p in self.properties.values():
            access = "readwrite" if p.writable else "read"
            lines.append(f'   <property name="{_q(p.name)}" type="{_q(p.sig)}" access="{access}"/>')
        lines.append("  </interface>")
        return "\n".join(lines)


def _q(text):
    return saxutils.quoteattr(text)[1:-1]


_STANDARD_XML = {
    INTROSPECTABLE: """  <interface name="org.freedesktop.DBus.Introspectable">
   <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>""",
    PEER: """  <interface name="org.freedesktop.DBus.Peer">
   <method name="Ping"/>
   <method name="GetMachineId"><arg name="id" type="s" direction="out"/></method>
  </interface>""",
    PROPERTIES: """  <interface name="org.freedesktop.DBus.Properties">
   <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
   <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
   <method name="Set"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/></method>
   <signal name="PropertiesChanged"><arg type="s"/><arg type="a{sv}"/><arg type="as"/></signal>
  </interface>""",
    OBJECT_MANAGER: """  <interface name="org.freedesktop.DBus.ObjectManager">
   <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
   <signal name="InterfacesAdded"><arg type="o"/><arg type="a{sa{sv}}"/></signal>
   <signal name="InterfacesRemoved"><arg type="o"/><arg type="as"/></signal>
  </interface>""",
}


class Call:
    """One received method call, handed to handlers."""

    DEFER = object()

    def __init__(self, service, message):
        self.service = service
        self.message = message
        self.sender = message.get_sender()
        self.path = message.get_path()
        self.interface = message.get_interface()
        self.member = message.get_member()
        self._answered = False

    @property
    def uid(self):
        return self.service.caller_uid(self.sender)

    def privileged(self):
        """Root or the fake's own uid. A caller that has left the bus cannot be
        asked about any more; the bus delivered its call, so the policy, which
        gives the fakes' methods and writes to root only, admitted it."""
        uid = self.uid
        return uid is None or uid == 0 or uid == os.getuid()

    def reply(self, sig="", values=()):
        if self._answered or self.message.get_no_reply():
            self._answered = True
            return
        self._answered = True
        reply = dbus.lowlevel.MethodReturnMessage(self.message)
        if sig:
            reply.append(*values, signature=sig)
        self.service.conn.send_message(reply)

    def error(self, name, text=""):
        if self._answered or self.message.get_no_reply():
            self._answered = True
            return
        self._answered = True
        self.service.conn.send_message(dbus.lowlevel.ErrorMessage(self.message, name, text))


class Service:
    def __init__(self, conn, fake_name, record_file, root, config=None):
        self.conn = conn
        self.name = fake_name
        self.root = root
        self.config = config or {}
        # The well-known name served, for a fake of several names that
        # share one record (the record's "service" then names it).
        self.bus_name = None
        self.objects = {}          # path -> {interface name -> Interface}
        self.managers = set()      # object manager paths
        self._uids = {}
        self._pids = {}
        self._failures = {}        # (interface, member) -> [error name, text, count]
        self._record = open(record_file, "a", buffering=1) if record_file else None
        self._record_lock = threading.Lock()
        conn._register_object_path("/", self._on_message, None, True)
        self.control = self.add_interface(CONTROL_PATH, CONTROL)
        self.control.add_method("FailMethod", "sssi", "", self._control_fail, privileged=True)
        self.control.add_method("ClearFailures", "", "", self._control_clear, privileged=True)
        self.control.add_method("Ping", "", "s", lambda call: fake_name, privileged=True)
        conn.add_signal_receiver(self._on_owner_changed, "NameOwnerChanged",
                                 "org.freedesktop.DBus", "org.freedesktop.DBus",
                                 "/org/freedesktop/DBus")

    # Objects -------------------------------------------------------------

    def add_manager(self, path):
        self.managers.add(path)

    def add_interface(self, path, name):
        iface = Interface(name)
        self.objects.setdefault(path, {})[name] = iface
        return iface

    def interface(self, path, name):
        return self.objects.get(path, {}).get(name)

    def announce(self, path, names=None):
        """InterfacesAdded for `names` (all of the object when None), from its manager."""
        ifaces = self.objects.get(path, {})
        names = list(ifaces) if names is None else names
        manager = self._manager_of(path)
        if manager is None or not names:
            return
        body = dbus.Dictionary({n: ifaces[n].values() for n in names}, signature="sa{sv}")
        self.emit(manager, OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}",
                  dbus.ObjectPath(path), body)

    def remove_interface(self, path, name):
        ifaces = self.objects.get(path, {})
        if name not in ifaces:
            return False
        del ifaces[name]
        if not ifaces:
            del self.objects[path]
        manager = self._manager_of(path)
        if manager is not None:
            self.emit(manager, OBJECT_MANAGER, "InterfacesRemoved", "oas",
                      dbus.ObjectPath(path), dbus.Array([name], signature="s"))
        return True

    def remove_object(self, path):
        ifaces = self.objects.pop(path, None)
        if not ifaces:
            return False
        manager = self._manager_of(path)
        if manager is not None:
            self.emit(manager, OBJECT_MANAGER, "InterfacesRemoved", "oas",
                      dbus.ObjectPath(path), dbus.Array(list(ifaces), signature="s"))
        return True

    def _manager_of(self, path):
        best = None
        for m in self.managers:
            if m == path or m == "/" or path.startswith(m + "/"):
                if best is None or len(m) > len(best):
                    best = m
        return best

    def set_property(self, path, iface, name, value, emit=True, force_emit=False):
        """Sets a property (typed value), emitting PropertiesChanged when it changed."""
        prop = self.objects[path][iface].properties[name]
        if not dbusvalues.is_typed(value):
            value = dbusvalues.to_dbus(value, prop.sig)
        changed = not dbusvalues.same_value(prop.value, value)
        prop.value = value
        if prop.any_type:
            prop.sig = dbusvalues.signature_of(value)
        if emit and (changed or force_emit):
            self.properties_changed(path, iface, [name])
        return changed

    def properties_changed(self, path, iface, names=None):
        props = self.objects[path][iface].properties
        names = list(props) if names is None else names
        changed = dbus.Dictionary({n: props[n].value for n in names}, signature="sv")
        self.emit(path, PROPERTIES, "PropertiesChanged", "sa{sv}as", iface, changed,
                  dbus.Array([], signature="s"))

    def emit(self, path, iface, member, sig, *args):
        msg = dbus.lowlevel.SignalMessage(path, iface, member)
        if sig:
            msg.append(*args, signature=sig)
        self.conn.send_message(msg)

    # Callers -------------------------------------------------------------

    def caller_uid(self, sender):
        """The sender's uid; None when it has left the bus, -1 when the bus
        does not tell."""
        if sender not in self._uids:
            try:
                self._uids[sender] = int(self.conn.call_blocking(
                    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixUser", "s", (sender,), timeout=5))
            except dbus.DBusException as e:
                return None if e.get_dbus_name() == ERR_NAME_HAS_NO_OWNER else -1
        return self._uids[sender]

    def caller_pid(self, sender):
        if sender not in self._pids:
            try:
                self._pids[sender] = int(self.conn.call_blocking(
                    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", "s", (sender,), timeout=5))
            except dbus.DBusException:
                return -1
        return self._pids[sender]

    def _on_owner_changed(self, name, old, new):
        if name.startswith(":") and not new:
            self._uids.pop(name, None)
            self._pids.pop(name, None)

    # Recording -----------------------------------------------------------

    def record(self, message, args):
        """Appends one line: time, sender, uid, pid, path, interface, member,
        signature and the arguments (plain JSON values); and the name served
        when `bus_name` is set."""
        if self._record is None:
            return
        sender = message.get_sender()
        entry = {
            "time": time.time(),
            "sender": sender,
            "uid": self.caller_uid(sender),
            "pid": self.caller_pid(sender),
            "path": message.get_path(),
            "interface": message.get_interface(),
            "member": message.get_member(),
            "signature": message.get_signature(),
            "args": dbusvalues.json_safe(args),
        }
        if self.bus_name:
            entry["service"] = self.bus_name
        with self._record_lock:
            self._record.write(json.dumps(entry) + "\n")

    def note(self, **fields):
        """Adds a line of the fake's own to its record (kind "note")."""
        if self._record is None:
            return
        entry = {"time": time.time(), "note": True}
        entry.update(dbusvalues.json_safe(fields))
        with self._record_lock:
            self._record.write(json.dumps(entry) + "\n")

    # Control -------------------------------------------------------------

    def _control_fail(self, call, iface, member, error_name, count):
        """FailMethod(interface, member, error, count): the next `count` calls of the
        member (every call when count < 0; none when 0) get the error. An empty
        interface matches every interface."""
        key = (iface, member)
        if count == 0:
            self._failures.pop(key, None)
        else:
            self._failures[key] = [error_name or ERR_FAILED, "failure requested by the test",
                                   int(count)]

    def _control_clear(self, call):
        self._failures.clear()

    def _injected_failure(self, iface, member):
        for key in ((iface, member), ("", member)):
            f = self._failures.get(key)
            if f:
                if f[2] > 0:
                    f[2] -= 1
                    if f[2] == 0:
                        del self._failures[key]
                return f[0], f[1]
        return None

    # Dispatch ------------------------------------------------------------

    def _on_message(self, conn, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return
        call = Call(self, message)
        try:
            args = message.get_args_list(byte_arrays=False)
        except Exception:  # pylint: disable=broad-except
            call.error(ERR_INVALID_ARGS, "unreadable arguments")
            return
        if call.interface != CONTROL:
            self.record(message, args)
        try:
            self._dispatch(call, args)
        except Error as e:
            call.error(e.name, e.text)
        except dbusvalues.BadValue as e:
            call.error(ERR_INVALID_ARGS, str(e))
        except Exception as e:  # pylint: disable=broad-except
            call.error(ERR_FAILED, f"{type(e).__name__}: {e}")

    def _dispatch(self, call, args):
        path, iface, member = call.path, call.interface, call.member
        if iface != CONTROL:
            failure = self._injected_failure(iface or "", member)
            if failure:
                raise Error(*failure)
        if iface == INTROSPECTABLE and member == "Introspect":
            return call.reply("s", (self.introspect(path),))
        # org.freedesktop.DBus.Peer is answered by libdbus itself.
        ifaces = self.objects.get(path)
        if iface == OBJECT_MANAGER and member == "GetManagedObjects" and path in self.managers:
            return call.reply("a{oa{sa{sv}}}", (self.managed_objects(path),))
        if ifaces is None:
            raise Error(ERR_UNKNOWN_OBJECT, f"no object {path}")
        if iface == PROPERTIES:
            return self._properties(call, ifaces, member, args)
        if iface:
            target = ifaces.get(iface)
            if target is None:
                raise Error(ERR_UNKNOWN_INTERFACE, f"no interface {iface} at {path}")
            method = target.methods.get(member)
        else:
            method = next((i.methods[member] for i in ifaces.values() if member in i.methods),
                          None)
        if method is None:
            raise Error(ERR_UNKNOWN_METHOD, f"no method {member} on {iface} at {path}")
        if call.message.get_signature() != method.in_sig:
            raise Error(ERR_INVALID_ARGS,
                        f"{member} takes {method.in_sig!r}, not {call.message.get_signature()!r}")
        if method.privileged and not call.privileged():
            raise Error(ERR_ACCESS, f"{member} is served to root only")
        result = method.handler(call, *args)
        if result is Call.DEFER:
            return None
        types = dbusvalues.split_signature(method.out_sig)
        if not types:
            values = ()
        elif len(types) == 1:
            values = (result,)
        else:
            values = tuple(result)
        return call.reply(method.out_sig, values)

    def _properties(self, call, ifaces, member, args):
        sig = call.message.get_signature()
        if member == "Get" and sig == "ss":
            prop = self._find_property(ifaces, args[0], args[1])
            return call.reply("v", (prop.value,))
        if member == "GetAll" and sig == "s":
            target = ifaces.get(args[0])
            if target is None:
                raise Error(ERR_UNKNOWN_INTERFACE, f"no interface {args[0]} at {call.path}")
            return call.reply("a{sv}", (target.values(),))
        if member == "Set" and sig == "ssv":
            prop = self._find_property(ifaces, args[0], args[1])
            if not prop.writable:
                raise Error(ERR_READ_ONLY, f"{args[1]} is read-only")
            if not call.privileged():
                raise Error(ERR_ACCESS, f"{args[1]} may be written by root only")
            value = args[2]
            if not prop.any_type and dbusvalues.signature_of(value) != prop.sig:
                raise Error(ERR_INVALID_ARGS,
                            f"{args[1]} is {prop.sig!r}, not {dbusvalues.signature_of(value)!r}")
            if prop.setter is not None:
                value = prop.setter(call, prop, value)
            self.set_property(call.path, args[0], args[1], value)
            return call.reply()
        raise Error(ERR_UNKNOWN_METHOD if member not in ("Get", "GetAll", "Set")
                    else ERR_INVALID_ARGS, f"{member}({sig})")

    @staticmethod
    def _find_property(ifaces, iface, name):
        target = ifaces.get(iface)
        if target is None:
            raise Error(ERR_UNKNOWN_INTERFACE, f"no interface {iface}")
        prop = target.properties.get(name)
        if prop is None:
            raise Error(ERR_UNKNOWN_PROPERTY, f"no property {name} on {iface}")
        return prop

    def managed_objects(self, manager):
        out = dbus.Dictionary({}, signature="oa{sa{sv}}")
        for path, ifaces in self.objects.items():
            if path == CONTROL_PATH or not ifaces:
                continue
            if manager == "/" or path.startswith(manager + "/"):
                out[dbus.ObjectPath(path)] = dbus.Dictionary(
                    {n: i.values() for n, i in ifaces.items()}, signature="sa{sv}")
        return out

    def introspect(self, path):
        ifaces = self.objects.get(path, {})
        prefix = "/" if path == "/" else path + "/"
        children = sorted({p[len(prefix):].split("/")[0] for p in self.objects
                           if p.startswith(prefix) and p != path})
        if not ifaces and not children and path != "/":
            raise Error(ERR_UNKNOWN_OBJECT, f"no object {path}")
        parts = ['<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"',
                 ' "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">',
                 "<node>", _STANDARD_XML[INTROSPECTABLE], _STANDARD_XML[PEER]]
        if ifaces:
            parts.append(_STANDARD_XML[PROPERTIES])
        if path in self.managers:
            parts.append(_STANDARD_XML[OBJECT_MANAGER])
        for iface in ifaces.values():
            parts.append(iface.xml())
        for c in children:
            parts.append(f' <node name="{_q(c)}"/>')
        parts.append("</node>")
        return "\n".join(parts)

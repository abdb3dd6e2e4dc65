#!/usr/bin/python3
"""A panel's StatusNotifier watcher on the session bus, as a desktop with a tray has one: prints
"ready" once it owns its name, then, for the first item that registers, the item's Id and Title
as "Id=..." and "Title=..." lines, and ends. Ends with 1 when no item came within four minutes (the page sets the tray once it has loaded,
which on two busy processors takes about a minute)."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

loop = GLib.MainLoop()
status = {"code": 1}


def print_item(bus, sender, service):
    # An item names itself by its object path (its bus name is the caller's) or by a bus name.
    name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
    answer = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                           GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)),
                           GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 5000, None)
    properties = answer.unpack()[0]
    print("Id=%s" % properties.get("Id", ""))
    print("Title=%s" % properties.get("Title", ""))
    sys.stdout.flush()
    status["code"] = 0
    loop.quit()


def on_call(bus, sender, path, interface, method, parameters, invocation):
    invocation.return_value(None)
    if method == "RegisterStatusNotifierItem":
        GLib.idle_add(print_item, bus, sender, parameters.unpack()[0])


def on_property(bus, sender, path, interface, name):
    return {
        "RegisteredStatusNotifierItems": GLib.Variant("as", []),
        "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
        "ProtocolVersion": GLib.Variant("i", 0),
    }[name]


def on_bus(bus, name):
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", info, on_call, on_property, None)


def on_name(bus, name):
    print("ready")
    sys.stdout.flush()


def on_lost(bus, name):
    print("the watcher's name is taken")
    loop.quit()


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher",
                 Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.timeout_add_seconds(240, loop.quit)
loop.run()
sys.exit(status["code"])

#!/usr/bin/python3
"""Test backend of the desktop portal's GlobalShortcuts (org.freedesktop.impl.portal.GlobalShortcuts),
served behind the real xdg-desktop-portal frontend (XDG_DESKTOP_PORTAL_DIR names its .portal file).
Binds every shortcut with its preferred trigger and no dialog. The test drives it on
org.kelvra.TestShortcuts: Press(id)/Release(id) emit Activated/Deactivated in every session that
bound the id and answer how many did; Refuse(b) makes BindShortcuts answer "cancelled";
Triggers() lists the bound (id, preferred trigger) pairs."""
import time
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
GS = "org.freedesktop.impl.portal.GlobalShortcuts"
sessions = {}
state = {"refuse": False}


class Session(dbus.service.Object):
    def __init__(self, path):
        super().__init__(bus, path)
        self.path = path
        self.shortcuts = []
        sessions[path] = self

    @dbus.service.method("org.freedesktop.impl.portal.Session")
    def Close(self):
        sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal("org.freedesktop.impl.portal.Session", signature="")
    def Closed(self):
        pass


class Backend(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/org/freedesktop/portal/desktop")

    @dbus.service.method(GS, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        Session(session_handle)
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(GS, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        if state["refuse"]:
            return dbus.UInt32(1), dbus.Dictionary({}, signature="sv")
        s = sessions[session_handle]
        s.shortcuts = [(str(sid), str(p.get("preferred_trigger", ""))) for sid, p in shortcuts]
        given = dbus.Array([dbus.Struct((sid, dbus.Dictionary({"trigger_description": trig}, signature="sv")),
                                        signature="sa{sv}") for sid, trig in s.shortcuts], signature="(sa{sv})")
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": given}, signature="sv")

    @dbus.service.method(GS, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        s = sessions[session_handle]
        given = dbus.Array([dbus.Struct((sid, dbus.Dictionary({"trigger_description": trig}, signature="sv")),
                                        signature="sa{sv}") for sid, trig in s.shortcuts], signature="(sa{sv})")
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": given}, signature="sv")

    @dbus.service.signal(GS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(GS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == GS:
            return dbus.Dictionary({"version": dbus.UInt32(1)}, signature="sv")
        return dbus.Dictionary({}, signature="sv")

    def emit(self, signal, sid):
        n = 0
        for path, s in list(sessions.items()):
            if any(x[0] == sid for x in s.shortcuts):
                signal(dbus.ObjectPath(path), sid, dbus.UInt64(int(time.monotonic() * 1000)),
                       dbus.Dictionary({}, signature="sv"))
                n += 1
        return dbus.UInt32(n)

    @dbus.service.method("org.kelvra.TestShortcuts", in_signature="s", out_signature="u")
    def Press(self, sid):
        return self.emit(self.Activated, sid)

    @dbus.service.method("org.kelvra.TestShortcuts", in_signature="s", out_signature="u")
    def Release(self, sid):
        return self.emit(self.Deactivated, sid)

    @dbus.service.method("org.kelvra.TestShortcuts", in_signature="b", out_signature="")
    def Refuse(self, refuse):
        state["refuse"] = bool(refuse)

    @dbus.service.method("org.kelvra.TestShortcuts", in_signature="", out_signature="a(ss)")
    def Triggers(self):
        return dbus.Array([(sid, trig) for s in sessions.values() for sid, trig in s.shortcuts], signature="(ss)")


backend = Backend()
name = dbus.service.BusName("org.freedesktop.impl.portal.desktop.kelvratest", bus)
GLib.MainLoop().run()

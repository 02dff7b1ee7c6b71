#!/usr/bin/python3
"""The Wayland test session's desktop portal backend, behind the real xdg-desktop-portal service.

ScreenCast: no dialog is shown; the "user's choice" is set by the test (Choose), by default the first
offered type the application asked for. Start answers one PipeWire video node in shared memory that a
GStreamer producer fills with known pixels:
  monitor  1920x1080, solid #2060c0
  window    800x600,  solid #c04020
A session given back its restore data (persist_mode 1 or 2) starts the same source without a choice.
Revoke ends every running cast the way a desktop does when the user stops sharing: the producer goes
away (its node is removed) and the session is closed.

GlobalShortcuts: BindShortcuts accepts every shortcut (its trigger is the preferred one unless the test
assigned another, as a desktop whose user picks the key); Press and Release make the portal send
Activated and Deactivated to the sessions that bound that id; Reassign changes a bound shortcut's trigger
the way the desktop's settings do (ShortcutsChanged).

The host's unit tests of the shortcuts run it too, behind a portal service of their own.

Test control, at /org/kelvra/TestPortal, interface org.kelvra.TestPortal:
  Choose(u type)        the source the next choice picks: 1 monitor, 2 window, 0 the user cancels
  ChooseCounter(s log)  the next choice picks a window whose picture is a frame counter instead
                        (benchmarks): 1920x1080 at 30 frames a second, mid grey with the counter's 16
                        cells (bit i = cell i, white = 1) in a band along the bottom edge, cell width
                        = width / 16, band height = half a cell, as e2e/host/fixtures/share-window.tcl
                        paints it; "FRAME MS" (the wall clock when the frame was handed over) is
                        appended to the file `log` for every frame
  Revoke() -> u         ends every running cast; how many
  Press(s id) -> u      Activated in every session that bound id; how many
  Release(s id) -> u    Deactivated likewise
  Refuse(b)             BindShortcuts answers "cancelled" while set (the user declined)
  Assign(s trigger)     the trigger the next bindings get instead of the preferred one ("" the preferred)
  Reassign(s id, s trigger) -> u
                        the desktop's settings give id another trigger: ShortcutsChanged in every
                        session that bound it; how many
  Triggers() -> a(ss)   every bound (id, trigger)
  Stats() -> a{sv}      choices (u: dialogs the user would have seen), casts (u: running),
                        last_types (u), last_cursor_mode (u), last_persist_mode (u), shortcuts (as)
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SC = "org.freedesktop.impl.portal.ScreenCast"
GS = "org.freedesktop.impl.portal.GlobalShortcuts"
CONTROL = "org.kelvra.TestPortal"
VENDOR = "kelvra-test"
MONITOR, WINDOW = 1, 2
SOURCES = {
    MONITOR: {"name": "monitor", "size": (1920, 1080), "argb": 0xFF2060C0},
    WINDOW: {"name": "window", "size": (800, 600), "argb": 0xFFC04020},
}

ap = argparse.ArgumentParser()
ap.add_argument("--source-types", type=int, default=MONITOR | WINDOW)
args = ap.parse_args()

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


def log(*parts):
    print(*parts, flush=True)


def empty():
    return dbus.Dictionary({}, signature="sv")


class Producer:
    """A GStreamer pipeline offering one PipeWire video node of known pixels."""

    counter = 0

    def __init__(self, source_type, counter_log=None):
        Producer.counter += 1
        src = SOURCES[source_type]
        self.name = f"kelvra-test-{src['name']}-{os.getpid()}-{Producer.counter}"
        self.counter = None
        sink = ["!", "pipewiresink", "mode=provide", f"client-name={self.name}",
                f"stream-properties=props,node.name={self.name},media.class=Video/Source"]
        if counter_log is None:
            w, h = src["size"]
            self.proc = subprocess.Popen(
                ["gst-launch-1.0", "-q", "videotestsrc", "pattern=solid-color", f"foreground-color={src['argb']}",
                 "is-live=true", "!", f"video/x-raw,format=BGRx,width={w},height={h},framerate=30/1"] + sink,
                stdin=subprocess.DEVNULL)
        else:
            w, h = COUNTER_SIZE
            # Raw frames from this process through a pipe; the pipeline passes them on as they come.
            self.proc = subprocess.Popen(
                ["gst-launch-1.0", "-q", "fdsrc", "fd=0", "blocksize=" + str(w * h * 4), "!", "rawvideoparse",
                 "format=bgrx", f"width={w}", f"height={h}", "framerate=30/1", "!", "videoconvert"] + sink[:2] + ["sync=false"] + sink[2:],
                stdin=subprocess.PIPE)
            self.counter = CounterFrames(self.proc.stdin, counter_log)
        self.size = (w, h)
        self.node = self._wait_node()

    def _wait_node(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            out = subprocess.run(["pw-dump"], capture_output=True, text=True).stdout
            try:
                for obj in json.loads(out or "[]"):
                    props = (obj.get("info") or {}).get("props") or {}
                    if obj.get("type", "").endswith("Node") and props.get("node.name") == self.name:
                        return int(obj["id"])
            except ValueError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"the producer {self.name} did not offer its node")

    def stop(self):
        if self.counter:
            self.counter.stopped.set()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.counter:
            self.counter.stop()
            self.counter = None


COUNTER_SIZE = (1920, 1080)


class CounterFrames:
    """Writes the counter picture to a pipeline's input 30 times a second, on a thread of its own (a
    pipeline that stops reading must not hold up the backend's D-Bus loop)."""

    def __init__(self, pipe, log_path):
        w, h = COUNTER_SIZE
        self.pipe, self.log = pipe, open(log_path, "a", buffering=1)
        self.cell = w // 16
        self.top = h - self.cell // 2
        self.frame = bytearray(b"\x80\x80\x80\x00" * (w * h))
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, name="counter-frames", daemon=True)
        self.thread.start()

    def paint(self, n):
        w, h = COUNTER_SIZE
        white, black = b"\xff\xff\xff\x00" * self.cell, b"\x00\x00\x00\x00" * self.cell
        row = b"".join(white if n >> b & 1 else black for b in range(16))
        row += b"\x80\x80\x80\x00" * (w - 16 * self.cell)
        for y in range(self.top, h):
            self.frame[y * w * 4:(y + 1) * w * 4] = row

    def run(self):
        started = time.monotonic()
        n = 0
        while not self.stopped.is_set():
            n += 1
            value = n & 0xFFFF
            self.paint(value)
            try:
                self.pipe.write(self.frame)
                self.pipe.flush()
            except (BrokenPipeError, ValueError, OSError):
                break
            self.log.write(f"{value} {int(time.time() * 1000)}\n")
            # The next frame is due 1/30 s after this one's slot, counted from the start.
            self.stopped.wait(max(0.0, started + n / 30 - time.monotonic()))

    def stop(self):
        """After the pipeline ended (a write blocked on it then fails)."""
        self.stopped.set()
        self.thread.join(5)
        try:
            self.pipe.close()
        except OSError:
            pass
        self.log.close()


class Session(dbus.service.Object):
    def __init__(self, path, kind, registry):
        super().__init__(bus, path)
        self.path, self.kind, self.registry = path, kind, registry
        self.types = MONITOR
        self.persist_mode = 0
        self.restore = None  # the source type a restore data names
        self.producer = None
        self.shortcuts = []
        registry[path] = self

    def end(self):
        if self.producer:
            self.producer.stop()
            self.producer = None
        self.registry.pop(self.path, None)
        try:
            self.remove_from_connection()
        except LookupError:
            pass

    @dbus.service.method("org.freedesktop.impl.portal.Session")
    def Close(self):
        log(self.kind, "session closed by the application", self.path)
        self.end()

    @dbus.service.signal("org.freedesktop.impl.portal.Session", signature="")
    def Closed(self):
        pass


class _Sessions:
    sessions = {}

    def _session(self, path):
        s = self.sessions.get(str(path))
        if s is None:
            raise dbus.exceptions.DBusException("no such session", name="org.freedesktop.portal.Error.NotFound")
        return s


# dbus-python finds a method by name and interface along the class hierarchy: each interface's
# CreateSession lives in its own class.
class ScreenCastImpl(dbus.service.Object, _Sessions):
    # ---- ScreenCast --------------------------------------------------------------------------------

    @dbus.service.method(SC, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        Session(str(session_handle), "ScreenCast", self.sessions)
        log("ScreenCast CreateSession", session_handle, repr(str(app_id)))
        return dbus.UInt32(0), dbus.Dictionary({"session_id": str(session_handle)}, signature="sv")

    @dbus.service.method(SC, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectSources(self, handle, session_handle, app_id, options):
        s = self._session(session_handle)
        s.types = int(options.get("types", MONITOR)) & args.source_types
        s.persist_mode = int(options.get("persist_mode", 0))
        self.last = {"types": int(options.get("types", MONITOR)), "cursor_mode": int(options.get("cursor_mode", 0)),
                     "persist_mode": s.persist_mode}
        restore = options.get("restore_data")
        s.restore = None
        if restore is not None and str(restore[0]) == VENDOR and int(restore[1]) == 1:
            kind = int(restore[2])
            if kind in SOURCES and kind & args.source_types & s.types:
                s.restore = kind
        log("ScreenCast SelectSources", self.last, "restore:", s.restore)
        if not s.types:
            return dbus.UInt32(2), empty()
        return dbus.UInt32(0), empty()

    @dbus.service.method(SC, in_signature="oossa{sv}", out_signature="ua{sv}")
    def Start(self, handle, session_handle, app_id, parent_window, options):
        s = self._session(session_handle)
        if s.restore is not None:
            kind = s.restore
        else:
            self.choices += 1
            kind = self.choice if self.choice is not None else (MONITOR if s.types & MONITOR else WINDOW)
            if kind == 0:
                log("ScreenCast Start: the user cancelled")
                return dbus.UInt32(1), empty()
            if not kind & s.types:
                log("ScreenCast Start: the chosen type", kind, "was not offered")
                return dbus.UInt32(2), empty()
        if s.producer:
            s.producer.stop()
        counter_log, self.counter_log = (self.counter_log, None) if kind == WINDOW and s.restore is None else (None, self.counter_log)
        try:
            s.producer = Producer(kind, counter_log)
        except RuntimeError as e:
            log("ScreenCast Start failed:", e)
            return dbus.UInt32(2), empty()
        w, h = s.producer.size
        props = {"source_type": dbus.UInt32(kind), "size": dbus.Struct((dbus.Int32(w), dbus.Int32(h)), signature="ii"),
                 "id": SOURCES[kind]["name"]}
        if kind == MONITOR:
            props["position"] = dbus.Struct((dbus.Int32(0), dbus.Int32(0)), signature="ii")
        stream = dbus.Struct((dbus.UInt32(s.producer.node), dbus.Dictionary(props, signature="sv")), signature="ua{sv}")
        results = {"streams": dbus.Array([stream], signature="(ua{sv})")}
        if s.persist_mode:
            results["persist_mode"] = dbus.UInt32(s.persist_mode)
            results["restore_data"] = dbus.Struct((VENDOR, dbus.UInt32(1), dbus.UInt32(kind, variant_level=1)), signature="suv")
        log("ScreenCast Start:", SOURCES[kind]["name"], "node", s.producer.node)
        return dbus.UInt32(0), dbus.Dictionary(results, signature="sv")


def shortcut_entry(sid, description, trigger):
    return dbus.Struct((str(sid), dbus.Dictionary({"description": str(description), "trigger_description": str(trigger)},
                                                  signature="sv")), signature="sa{sv}")


class GlobalShortcutsImpl(dbus.service.Object, _Sessions):
    # ---- GlobalShortcuts ---------------------------------------------------------------------------

    @dbus.service.method(GS, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        Session(str(session_handle), "GlobalShortcuts", self.sessions)
        log("GlobalShortcuts CreateSession", session_handle)
        return dbus.UInt32(0), empty()

    @dbus.service.method(GS, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        s = self._session(session_handle)
        if self.refuse:
            log("GlobalShortcuts BindShortcuts refused")
            return dbus.UInt32(1), empty()
        s.shortcuts = [shortcut_entry(sid, p.get("description", ""), self.assigned or p.get("preferred_trigger", ""))
                       for sid, p in shortcuts]
        log("GlobalShortcuts BindShortcuts", [str(x[0]) for x in s.shortcuts])
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": dbus.Array(s.shortcuts, signature="(sa{sv})")}, signature="sv")

    @dbus.service.method(GS, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        s = self._session(session_handle)
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": dbus.Array(s.shortcuts, signature="(sa{sv})")}, signature="sv")

    @dbus.service.signal(GS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(GS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(GS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass


class Portal(ScreenCastImpl, GlobalShortcutsImpl):
    def __init__(self):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.choice = None  # None: the first type the application asked for
        self.counter_log = None  # the next window choice is the counter picture, logging there
        self.choices = 0
        self.last = {"types": 0, "cursor_mode": 0, "persist_mode": 0}
        self.refuse = False
        self.assigned = ""

    # ---- properties --------------------------------------------------------------------------------

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        if iface == SC:
            return dbus.Dictionary({"AvailableSourceTypes": dbus.UInt32(args.source_types),
                                    "AvailableCursorModes": dbus.UInt32(1 | 2), "version": dbus.UInt32(4)}, signature="sv")
        if iface == GS:
            return dbus.Dictionary({"version": dbus.UInt32(1)}, signature="sv")
        return empty()


class Control(dbus.service.Object):
    def __init__(self, portal):
        super().__init__(bus, "/org/kelvra/TestPortal")
        self.portal = portal

    @dbus.service.method(CONTROL, in_signature="u")
    def Choose(self, kind):
        self.portal.choice = int(kind)

    @dbus.service.method(CONTROL, in_signature="s")
    def ChooseCounter(self, log_path):
        self.portal.choice = WINDOW
        self.portal.counter_log = str(log_path)

    @dbus.service.method(CONTROL, out_signature="u")
    def Revoke(self):
        n = 0
        for s in list(self.portal.sessions.values()):
            if s.kind == "ScreenCast" and s.producer:
                s.Closed()
                s.end()
                n += 1
        log("revoked", n, "casts")
        return dbus.UInt32(n)

    def _emit(self, signal_name, sid):
        n = 0
        stamp = dbus.UInt64(int(time.monotonic() * 1000))
        for path, s in list(self.portal.sessions.items()):
            if s.kind == "GlobalShortcuts" and any(str(x[0]) == sid for x in s.shortcuts):
                getattr(self.portal, signal_name)(dbus.ObjectPath(path), sid, stamp, empty())
                n += 1
        log(signal_name, sid, "in", n, "sessions")
        return dbus.UInt32(n)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Press(self, sid):
        return self._emit("Activated", str(sid))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Release(self, sid):
        return self._emit("Deactivated", str(sid))

    @dbus.service.method(CONTROL, in_signature="b")
    def Refuse(self, refuse):
        self.portal.refuse = bool(refuse)

    @dbus.service.method(CONTROL, in_signature="s")
    def Assign(self, trigger):
        self.portal.assigned = str(trigger)

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="u")
    def Reassign(self, sid, trigger):
        n = 0
        for path, s in list(self.portal.sessions.items()):
            if s.kind != "GlobalShortcuts" or not any(str(x[0]) == sid for x in s.shortcuts):
                continue
            s.shortcuts = [shortcut_entry(x[0], x[1]["description"], trigger) if str(x[0]) == sid else x for x in s.shortcuts]
            self.portal.ShortcutsChanged(dbus.ObjectPath(path), dbus.Array(s.shortcuts, signature="(sa{sv})"))
            n += 1
        log("Reassign", sid, "to", trigger, "in", n, "sessions")
        return dbus.UInt32(n)

    @dbus.service.method(CONTROL, out_signature="a(ss)")
    def Triggers(self):
        return dbus.Array([dbus.Struct((str(x[0]), str(x[1]["trigger_description"])), signature="ss")
                           for s in self.portal.sessions.values() for x in s.shortcuts], signature="(ss)")

    @dbus.service.method(CONTROL, out_signature="a{sv}")
    def Stats(self):
        p = self.portal
        shortcuts = sorted({str(x[0]) for s in p.sessions.values() for x in s.shortcuts})
        return dbus.Dictionary({
            "choices": dbus.UInt32(p.choices),
            "casts": dbus.UInt32(sum(1 for s in p.sessions.values() if s.producer)),
            "last_types": dbus.UInt32(p.last["types"]),
            "last_cursor_mode": dbus.UInt32(p.last["cursor_mode"]),
            "last_persist_mode": dbus.UInt32(p.last["persist_mode"]),
            "shortcuts": dbus.Array(shortcuts, signature="s"),
        }, signature="sv")


def main():
    portal = Portal()
    Control(portal)
    loop = GLib.MainLoop()

    def stop(*_):
        for s in list(portal.sessions.values()):
            s.end()
        loop.quit()
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, stop)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, stop)
    # Taken last, once every object is in place: the session waits for this name.
    name = dbus.service.BusName("org.freedesktop.impl.portal.desktop.kelvra", bus)  # noqa: F841 (kept while running)
    log("test portal backend ready, source types", args.source_types)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

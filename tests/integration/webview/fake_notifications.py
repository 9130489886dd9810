"""A stand-in desktop notification server (org.freedesktop.Notifications) on the session bus: prints
"ready", then one JSON line per Notify call, and answers increasing ids."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        print(json.dumps({"app": str(app_name), "icon": str(icon), "summary": str(summary), "body": str(body)}),
              flush=True)
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.Notifications", bus, do_not_queue=True)
server = Server(bus)
print("ready", flush=True)
sys.stdout.flush()
GLib.MainLoop().run()

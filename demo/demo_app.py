#!/usr/bin/python3
# A desktop app for scripts/run: the session bus starts it when the app bridge
# first connects to its package; it serves one app service and writes each
# message it is sent to its log, with the bus message that message carries.
# It ends with its bus.
#
# Usage: demo_app.py BUS_NAME OBJECT_PATH LOG_FILE
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "com.ostrel.Tessaril.AppService1"
bus_name, object_path, log_file = sys.argv[1:4]


def log(line):
    with open(log_file, "a") as out:
        out.write(line + "\n")


class AppService(dbus.service.Object):
    @dbus.service.method(INTERFACE, in_signature="", out_signature="")
    def Open(self):
        pass

    @dbus.service.method(INTERFACE, in_signature="a{sv}", out_signature="a{sv}")
    def SendMessage(self, message):
        inner = message.get("message", {})
        log(
            "app %s received %s from %s: %s"
            % (bus_name, inner.get("name"), inner.get("publisher"), inner.get("userData"))
        )
        return {"status": "ok"}


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
owned = dbus.service.BusName(bus_name, bus)
service = AppService(bus, object_path)
log("app %s started, pid %d" % (bus_name, os.getpid()))
GLib.MainLoop().run()

#!/usr/bin/python3
# A stand-in app for the app-service tests: started by the session bus's
# activation, it owns its package's bus name, exports one app service and
# answers as its mode says. It checks every trigger message's hash apart from
# the code under test (hashlib and hmac, the inner entries in the order
# received) and records what it saw, one line per event, in the record file:
#   open pid=<pid>
#   message pid=<pid> hash=<ok|bad|none> keys=<inner keys, in order> userData=<hex of UTF-8>
#     outer=<key:D-Bus type[:value of a number or text], in order> seq_id=<the inner seq_id>
#
# Usage: standin_app.py BUS_NAME OBJECT_PATH RECORD_FILE SALT_HEX MODE
# Modes: check (status "ok", or "unauthorized" when the hash is wrong), fail,
# Fail, Unauthorized, unauthorized, nostatus, empty, error (a D-Bus error),
# echo (the message itself, with status "ok"), hang (never answers a
# message), hang-open (never answers Open), exit-after (answers, then ends),
# values-N (status "ok" and N-1 more values), depth-N (status "ok" and sets
# nested N levels deep, the answer the first), held (keeps every answer until
# Release() is called on the app service; WaitHeld() answers once one is kept).
import hashlib
import hmac
import os
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "com.ostrel.Tessaril.AppService1"
bus_name, object_path, record_file, salt_hex, mode = sys.argv[1:6]
salt = bytes.fromhex(salt_hex)
loop = GLib.MainLoop()


def record(line):
    with open(record_file, "a") as out:
        out.write(line + "\n")


def expected_hash(inner, second):
    key = hashlib.pbkdf2_hmac("sha256", str(second).encode(), salt, 10000, 32)
    text = "".join(str(k) + str(v) for k, v in inner.items())
    return hmac.new(key, text.encode("utf-16-le", "surrogatepass"), hashlib.sha256).hexdigest()


def check_hash(message):
    inner = message.get("message")
    given = message.get("hash")
    if not isinstance(inner, dict) or given is None:
        return "none", inner
    now = int(time.time())
    ok = any(hmac.compare_digest(expected_hash(inner, s), str(given)) for s in (now - 1, now, now + 1))
    return ("ok" if ok else "bad"), inner


def shape(message):
    parts = []
    for key, value in message.items():
        if isinstance(value, dbus.Dictionary):
            parts.append("%s:a{sv}" % key)
        elif isinstance(value, dbus.Int32):
            parts.append("%s:i:%d" % (key, value))
        elif isinstance(value, dbus.String):
            parts.append("%s:s" % key + ("" if key == "hash" else ":" + str(value)))
        else:
            parts.append("%s:%s" % (key, type(value).__name__))
    return ",".join(parts)


def answer(**entries):
    return dbus.Dictionary(entries, signature="sv")


def values_answer(count):
    entries = {"status": "ok"}
    for i in range(1, count):
        entries["v%d" % i] = dbus.Int32(i)
    return dbus.Dictionary(entries, signature="sv")


def nested_answer(depth):
    inner = dbus.Dictionary({"leaf": dbus.Int32(depth)}, signature="sv")
    for _ in range(depth - 2):
        inner = dbus.Dictionary({"inner": inner}, signature="sv")
    return dbus.Dictionary({"status": "ok", "inner": inner}, signature="sv")


held = []
waiting = []


class AppService(dbus.service.Object):
    @dbus.service.method(INTERFACE, in_signature="", out_signature="", async_callbacks=("reply", "error"))
    def Open(self, reply, error):
        record("open pid=%d" % os.getpid())
        if mode != "hang-open":
            reply()

    @dbus.service.method(INTERFACE, in_signature="a{sv}", out_signature="a{sv}",
                         async_callbacks=("reply", "error"))
    def SendMessage(self, message, reply, error):
        verdict, inner = check_hash(message)
        keys = ",".join(inner.keys()) if isinstance(inner, dict) else ""
        user_data = str(inner.get("userData", "")).encode("utf-8").hex() if isinstance(inner, dict) else ""
        seq_id = str(inner.get("seq_id", "")) if isinstance(inner, dict) else ""
        record("message pid=%d hash=%s keys=%s userData=%s outer=%s seq_id=%s"
               % (os.getpid(), verdict, keys, user_data, shape(message), seq_id))
        if mode == "hang":
            return
        if mode == "error":
            error(dbus.DBusException("the app failed", name="com.ostrel.Test.Error.Failed"))
            return
        if mode == "check":
            reply(answer(status="ok" if verdict == "ok" else "unauthorized"))
        elif mode in ("fail", "Fail", "Unauthorized", "unauthorized"):
            reply(answer(status=mode))
        elif mode == "nostatus":
            reply(answer(other="x"))
        elif mode == "empty":
            reply(answer())
        elif mode == "echo":
            echoed = dict(message)
            echoed["status"] = "ok"
            reply(dbus.Dictionary(echoed, signature="sv"))
        elif mode.startswith("values-"):
            reply(values_answer(int(mode[len("values-"):])))
        elif mode.startswith("depth-"):
            reply(nested_answer(int(mode[len("depth-"):])))
        elif mode == "held":
            held.append(reply)
            while waiting:
                waiting.pop(0)()
        elif mode == "exit-after":
            reply(answer(status="ok"))
            self.connection.flush()
            GLib.idle_add(loop.quit)

    @dbus.service.method(INTERFACE, in_signature="", out_signature="", async_callbacks=("reply", "error"))
    def WaitHeld(self, reply, error):
        if held:
            reply()
        else:
            waiting.append(reply)

    @dbus.service.method(INTERFACE, in_signature="", out_signature="")
    def Release(self):
        while held:
            held.pop(0)(answer(status="ok"))


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
session = dbus.SessionBus()
name = dbus.service.BusName(bus_name, session)
service = AppService(session, object_path)
loop.run()

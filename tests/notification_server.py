#!/usr/bin/python3
"""A small desktop notification service for the tests.

Owns org.freedesktop.Notifications on the session bus the test started and
appends one line per Notify call to the record file: id, replaces_id,
app_name, app_icon, summary, body, actions (comma-separated), hint names
(comma-separated) and expire_timeout, separated by "|"; in each field "\\"
stands for a backslash, "\\n" for a line break and "\\p" for "|". SIGUSR1 clicks the
newest notification (ActionInvoked with "default"). Prints "ready" on stdout
once the name is owned; exits on SIGTERM or when the bus goes away.

    notification_server.py RECORD [--no-actions] [--markup]
"""
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("|", "\\p")


class Server(dbus.service.Object):
    def __init__(self, bus, record, caps):
        super().__init__(bus, PATH)
        self.record = record
        self.caps = caps
        self.next_id = 1
        self.newest = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.caps

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        if replaces:
            nid = int(replaces)
        else:
            nid = self.next_id
            self.next_id += 1
        self.newest = nid
        fields = [nid, int(replaces), app, icon, summary, body, ",".join(actions),
                  ",".join(sorted(hints.keys())), int(timeout)]
        with open(self.record, "a", encoding="utf-8") as f:
            f.write("|".join(escape(str(x)) for x in fields) + "\n")
        return nid

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, action):
        pass


def main():
    record = sys.argv[1]
    caps = ["body"]
    if "--no-actions" not in sys.argv:
        caps.append("actions")
    if "--markup" in sys.argv:
        caps.append("body-markup")
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    bus.set_exit_on_disconnect(True)
    server = Server(bus, record, caps)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def click():
        if server.newest:
            server.ActionInvoked(server.newest, "default")
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: (GLib.idle_add(click), True)[1])
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (loop.quit(), False)[1])
    print("ready", flush=True)
    loop.run()
    os._exit(0)


if __name__ == "__main__":
    main()

"""python-dbusmock template: the desktop's inhibit portal (org.freedesktop.portal.Inhibit).

Each Inhibit call makes a request object; what the portal was asked is kept in order as lines of
text ("Inhibit <window>|<flags>|<reason>", "Close <request path>") that Log() on de.pelvaro.Test answers.
"""

import dbus

BUS_NAME = "org.freedesktop.portal.Desktop"
MAIN_OBJ = "/org/freedesktop/portal/desktop"
MAIN_IFACE = "org.freedesktop.portal.Inhibit"
SYSTEM_BUS = False

CLOSE = 'objects["/org/freedesktop/portal/desktop"].asked.append("Close " + self.path)\n'
INHIBIT = f"""
self.requests += 1
path = "/org/freedesktop/portal/desktop/request/pelvaro/%d" % self.requests
self.asked.append("Inhibit %s|%d|%s" % (args[0], args[1], args[2].get("reason", "")))
self.AddObject(path, "org.freedesktop.portal.Request", {{}}, [("Close", "", "", {CLOSE!r})])
ret = dbus.ObjectPath(path)
"""


def load(mock, parameters):
    mock.asked = []
    mock.requests = 0
    mock.AddMethod(MAIN_IFACE, "Inhibit", "sua{sv}", "o", INHIBIT)
    mock.AddMethod("de.pelvaro.Test", "Log", "", "as", "ret = dbus.Array(self.asked, signature='s')")

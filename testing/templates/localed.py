'''A stand-in for systemd-localed: its Locale property, changed with the Mock
interface's UpdateProperties.
'''

import dbus

BUS_NAME = 'org.freedesktop.locale1'
MAIN_OBJ = '/org/freedesktop/locale1'
MAIN_IFACE = 'org.freedesktop.locale1'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'Locale': dbus.Array([], signature='s')}, signature='sv'))

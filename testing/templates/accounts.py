'''A stand-in for AccountsService with the calling user's object only.

FindUserById answers the object of the user the stand-in runs as; its
Language starts empty and is changed with the Mock interface's
UpdateProperties on that object.
'''

import os

import dbus

BUS_NAME = 'org.freedesktop.Accounts'
MAIN_OBJ = '/org/freedesktop/Accounts'
MAIN_IFACE = 'org.freedesktop.Accounts'
USER_IFACE = 'org.freedesktop.Accounts.User'
SYSTEM_BUS = True


def load(mock, parameters):
    path = '/org/freedesktop/Accounts/User%d' % os.getuid()
    mock.AddMethods(MAIN_IFACE, [
        ('FindUserById', 'x', 'o',
         'ret = dbus.ObjectPath("%s") if args[0] == %d else None' % (path, os.getuid())),
    ])
    mock.AddObject(path, USER_IFACE, {'Language': dbus.String('')}, [])

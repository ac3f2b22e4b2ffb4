'''python3-dbusmock template: GNOME Keyring's system prompter, taking every password prompt and
never showing or answering it, like a prompt window on a desk nobody sits at. Each call is
printed on standard output (BeginPrompting when a prompt opens).'''

BUS_NAME = 'org.gnome.keyring.SystemPrompter'
MAIN_OBJ = '/org/gnome/keyring/Prompter'
MAIN_IFACE = 'org.gnome.keyring.internal.Prompter'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('BeginPrompting', 'o', '', ''),
        ('PerformPrompt', 'osa{sv}s', '', ''),
        ('StopPrompting', 'o', '', ''),
    ])

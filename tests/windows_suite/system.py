"""What the suite asks of Windows itself: its calls, its drives, its
registry's settings, and which characters its code pages hold.
"""
import os
import string


def windows_call(name):
    import ctypes  # Windows only
    return getattr(ctypes.windll.kernel32, name)


def drive_letters_in_use():
    mask = windows_call("GetLogicalDrives")()
    return {letter for i, letter in enumerate(string.ascii_uppercase) if mask & (1 << i)}


def drive_without_medium():
    """A removable or optical drive that holds no medium, or None."""
    import ctypes  # Windows only
    windows_call("SetErrorMode")(1)  # no dialog box for this look either
    for letter in sorted(drive_letters_in_use()):
        root = letter + ":\\"
        if windows_call("GetDriveTypeW")(ctypes.c_wchar_p(root)) not in (2, 5):
            continue
        if not windows_call("GetVolumeInformationW")(ctypes.c_wchar_p(root), None, 0, None, None,
                                                     None, None, 0):
            return letter + ":"
    return None


def is_elevated():
    import ctypes  # Windows only
    return bool(ctypes.windll.shell32.IsUserAnAdmin())


def short_name_of(path):
    """The last component of `path`'s short name, or None where the
    volume made it none (or gives the long name as the short one)."""
    import ctypes  # Windows only
    room = ctypes.create_unicode_buffer(32768)
    if not windows_call("GetShortPathNameW")(ctypes.c_wchar_p(path), room, len(room)):
        return None
    short = room.value.rsplit("\\", 1)[-1]
    return None if short == os.path.basename(path) else short


def short_name_default():
    """The system's NtfsDisable8dot3NameCreation, or None where unset."""
    import winreg  # Windows only
    try:
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE,
                            r"SYSTEM\CurrentControlSet\Control\FileSystem") as key:
            return winreg.QueryValueEx(key, "NtfsDisable8dot3NameCreation")[0]
    except OSError:
        return None


def long_paths_enabled():
    """Whether Windows lets a plain path pass MAX_PATH (the LongPathsEnabled
    policy, off unless set)."""
    import winreg  # Windows only
    try:
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE,
                            r"SYSTEM\CurrentControlSet\Control\FileSystem") as key:
            return long_paths_policy(winreg.QueryValueEx(key, "LongPathsEnabled"))
    except OSError:
        return long_paths_policy(None)


def long_paths_policy(value):
    """What the LongPathsEnabled value, as (data, type) or None where it is
    missing, says: on only where it is the DWORD 1."""
    return value is not None and value[0] == 1 and value[1] == 4  # REG_DWORD


def code_page_spells(text, code_page):
    """Whether `code_page` holds every character of `text` exactly (with no
    best fit, as the program converts), or None where this Python knows no
    such code page."""
    try:
        text.encode("utf-8" if code_page == 65001 else "cp%d" % code_page)
    except LookupError:
        return None
    except UnicodeEncodeError:
        return False
    return True


def spelled_or_skipped(test, text, code_page):
    """Whether `code_page` spells `text`; skips `test` where that cannot be
    told."""
    spells = code_page_spells(text, code_page)
    if spells is None:
        test.skipTest("cannot tell which characters code page %d holds" % code_page)
    return spells

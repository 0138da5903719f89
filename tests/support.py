"""What the Python suites share: the command's fixed texts (some read from
its sources), files, the exFAT and NTFS disks, macOS's disk images, the Wine
session, and the word for a suite that cannot run here.

A suite that lacks what it needs exits SKIPPED, which CTest counts as
skipped; scripts/test alone decides that a skip fails a run under CI.
"""
import contextlib
import functools
import glob
import os
import plistlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from xml.parsers.expat import ExpatError

SKIPPED = 77
USAGE = (b"Usage: minicase filename\r\n"
         b"  filename - filename to rename in lower case\r\n")
DETOUR_PREFIX = ".minicase-"
# The detour's name: the process number and a part drawn for the run.
DETOUR_NAME = r"^\.minicase-[0-9]+-[0-9a-f]{8}$"
# The probe's folder, and another program's writes kept from a claim.
PROBE_NAME = r"^\.minicase-probe-[0-9]+-[0-9a-f]{8}$"
KEPT_NAME = r"^\.minicase-[0-9]+-[0-9a-f]{8}-kept$"
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src")

# A C string constant, its literal perhaps split over lines.
TEXT_CONSTANT = re.compile(r'\bconst char (\w+)\[\] =\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+);')
# Why a file is left under the detour, each reason's constant in the
# sources; "cannot tell" is the report of doubt.
STRANDED_REASONS = {"not given back": "report_not_given_back",
                    "names taken": "report_names_taken",
                    "cannot tell": "report_cannot_tell"}
# The reasons by name, for the suites that pass one on.
NOT_GIVEN_BACK, NAMES_TAKEN, CANNOT_TELL = "not given back", "names taken", "cannot tell"


@functools.lru_cache(maxsize=None)
def program_texts(sources=SOURCES):
    """{name: [bytes, ...]} of every text constant (const char NAME[] =
    "...") in the program's sources, the C escapes undone: a list, for two
    platform files may each have one of a name."""
    found = {}
    for path in sorted(glob.glob(os.path.join(sources, "*.cpp"))):
        with open(path, encoding="utf-8") as f:
            for name, literals in TEXT_CONSTANT.findall(f.read()):
                text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
                found.setdefault(name, []).append(
                    text.encode("latin-1").decode("unicode_escape").encode("latin-1"))
    return found


def program_text(name):
    """The program's text constant `name`, which its sources must define
    once."""
    texts = program_texts().get(name, [])
    assert len(texts) == 1, "%s is defined %d times in %s, where the suites read it" % (
        name, len(texts), os.path.normpath(SOURCES))
    return texts[0]


def stranded_report(old, detour, reason=NOT_GIVEN_BACK):
    """The command's report, on standard error, of the file `old` left
    under the name `detour` (both bytes) for `reason`, a key of
    STRANDED_REASONS: its words as the program's sources hold them, so that
    a change of wording there is one here too."""
    words = program_text("report_uncertain" if reason == "cannot tell" else "report_certain")
    return (program_text("report_start") + old + words + detour +
            program_text(STRANDED_REASONS[reason]))


def run_program(program, args, cwd, stdout=subprocess.PIPE, preexec_fn=None, shim=None,
                shim_signal=None, shim_log=None, shim_hidden=None, shim_env=None,
                shim_may_idle=()):
    """Runs minicase without a shell, so nothing is expanded or split.
    `program` is (the program, the dynamically linked one, the file system
    shim); with `shim` (its behaviours, comma-separated), the dynamically
    linked program runs with the shim doing them, and `shim_signal` is the
    signal that its interrupt-while-busy sends, and `shim_log` the file in
    which the other program it plays says what it made, and `shim_hidden`
    the entry its hide-in-listing passes over, and `shim_env` more of its
    settings. Every behaviour named must have acted in the run, but those in
    `shim_may_idle`: one that never acted tested nothing."""
    path, dynamic, library = program
    env = None
    acted = None
    if shim:
        path, env = dynamic, dict(os.environ, LD_PRELOAD=library, MINICASE_SHIM=shim)
        handle, acted = tempfile.mkstemp(prefix="shim-acted-")
        os.close(handle)
        env["MINICASE_SHIM_ACTED"] = acted
        env.update(shim_env or {})
    if shim_signal:
        env["MINICASE_SHIM_SIGNAL"] = str(int(shim_signal))
    if shim_log:
        env["MINICASE_SHIM_LOG"] = shim_log
    if shim_hidden:
        env["MINICASE_SHIM_HIDDEN"] = shim_hidden
    try:
        result = subprocess.run([path] + args, cwd=cwd, stdout=stdout, env=env,
                                stderr=subprocess.PIPE, preexec_fn=preexec_fn, timeout=30)
        if acted:
            with open(acted) as log:
                done = {line.split()[1] for line in log if line.startswith("acted ")}
            idle = set(shim.split(",")) - done - set(shim_may_idle)
            if idle:
                raise AssertionError("the shim's %s never acted: the case tested nothing"
                                     % ", ".join(sorted(idle)))
        return result
    finally:
        if acted:
            os.unlink(acted)


def make_when_free(target, delay, finished, content):
    """As a racer would: from `delay` seconds on, makes `target` holding
    `content` wherever nothing bears the name (never replacing anything),
    again and again until it has made it or the event `finished` was set
    before a try; returns whether it made it."""
    deadline = time.monotonic() + delay
    while time.monotonic() < deadline:
        pass
    while True:
        ended = finished.is_set()
        try:
            descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            if ended:
                return False
            continue
        os.write(descriptor, content)
        os.close(descriptor)
        return True


def release_archive(build, archive):
    """Packs what `build` installs into `archive`, as the release does."""
    pack = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts", "pack")
    env = dict(os.environ)
    env.setdefault("SOURCE_DATE_EPOCH", "1767225600")  # any time a zip can hold
    subprocess.run([sys.executable, pack, build, archive], env=env, check=True)


def compiled_locale(locale, folder):
    """Compiles `locale` (say ja_JP.UTF-8) from the system's locale sources
    into `folder`, for LOCPATH, so that no locale need be installed for the
    whole system; returns whether `folder` now holds it."""
    if not os.path.isdir(os.path.join(folder, locale)):
        os.makedirs(folder, exist_ok=True)
        name, charmap = locale.split(".")
        # localedef warns about some locales' sources and still compiles them.
        subprocess.run(["localedef", "-i", name, "-f", charmap, os.path.join(folder, locale)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.isdir(os.path.join(folder, locale))


class OnDisk(unittest.TestCase):
    """A case in a folder of its own on the disk that run_on_disk mounts."""
    mount = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.mount)

    def tearDown(self):
        shutil.rmtree(self.dir)


def run_on_disk(mount, case, name):
    """Runs the unittest cases of this module on a disk that `mount` makes,
    telling `case` where it is; returns the suite's exit status, SKIPPED
    where the disk cannot be had here."""
    try:
        with mount() as point:
            case.mount = point
            program = unittest.main(verbosity=2, exit=False)
            return 0 if program.result.wasSuccessful() else 1
    except RuntimeError as reason:
        return skip("no %s disk to test on: %s" % (name, reason))


def skip(reason):
    """Says why the suite cannot run here; returns its exit status."""
    print("skipped: " + reason)
    return SKIPPED


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)


def tree(root):
    """Every file and directory below `root`, as {relative path: content or None}."""
    found = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            with open(os.path.join(directory, name), "rb") as f:
                found[os.path.relpath(os.path.join(directory, name), root)] = f.read()
    return found


def sh(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=60)


def find_tool(name):
    """Where the tool `name` is: on the PATH, or where Debian's packages put
    the tools of root, which a user's PATH leaves out."""
    return shutil.which(name) or shutil.which(name, path="/usr/local/sbin:/usr/sbin:/sbin")


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def remove_leftover_disks(kind):
    """Unmounts, detaches and removes the disks of `kind` that an earlier
    run left behind: one that CTest killed at its time limit (SIGKILL) could
    not clean up. A disk whose run still goes on is left alone."""
    pattern = os.path.join(tempfile.gettempdir(), "minicase-%s-*-*" % kind)
    for work in glob.glob(pattern):
        try:
            pid = int(os.path.basename(work).split("-")[2])
        except ValueError:
            continue
        if process_alive(pid):
            continue
        point = os.path.join(work, "mnt")
        if os.path.ismount(point):
            detach(point)
        for image in glob.glob(os.path.join(work, "*.img")):
            attached = sh("losetup", "--associated", image)
            for line in attached.stdout.decode().splitlines():
                sh("losetup", "-d", line.split(":")[0])
        shutil.rmtree(work, ignore_errors=True)


def detach(point):
    """Unmounts the disk at `point`, and detaches it where it is macOS's
    disk image: at once, or by force where something still holds it."""
    hdiutil = find_tool("hdiutil")
    if not hdiutil:
        sh("umount", "-l", point)
    elif sh(hdiutil, "detach", "-quiet", point).returncode != 0:
        sh(hdiutil, "detach", "-quiet", "-force", point)


@contextlib.contextmanager
def disk_work_directory(kind):
    """A directory for a disk image and its mount point, named so that a
    later run can find it, with SIGTERM turned into an exit meanwhile so
    that the disk is unmounted on the way out."""
    remove_leftover_disks(kind)

    def exit_on_sigterm(number, frame):
        sys.exit(128 + number)
    previous = signal.signal(signal.SIGTERM, exit_on_sigterm)
    try:
        with tempfile.TemporaryDirectory(prefix="minicase-%s-%d-" % (kind, os.getpid())) as work:
            yield work
    finally:
        signal.signal(signal.SIGTERM, previous)


def need_to_mount(tools):
    """Raises RuntimeError naming what is lacking to make and mount a disk
    with `tools`, (tool, Debian package) pairs."""
    lacking = [] if os.geteuid() == 0 else ["root, to mount it"]
    lacking += ["%s (Debian: %s)" % (tool, package) for tool, package in tools
                if not find_tool(tool)]
    if lacking:
        raise RuntimeError("needs " + " and ".join(lacking))


def empty_image(work, name, size_mib):
    """An empty image file of `size_mib` in `work`, and a mount point beside it."""
    image, point = os.path.join(work, name), os.path.join(work, "mnt")
    os.mkdir(point)
    with open(image, "wb") as f:
        f.truncate(size_mib << 20)
    return image, point


@contextlib.contextmanager
def exfat_mount(size_mib=32):
    """Makes an exFAT image, attaches it to a loop device and mounts it.

    Yields the mount point, or raises RuntimeError saying why it could not."""
    need_to_mount((("mkfs.exfat", "exfatprogs"), ("mount.exfat-fuse", "exfat-fuse"),
                   ("losetup", "mount")))
    with disk_work_directory("exfat") as work:
        image, point = empty_image(work, "stick.img", size_mib)
        made = sh(find_tool("mkfs.exfat"), image)
        if made.returncode != 0:
            raise RuntimeError("mkfs.exfat failed: " + made.stdout.decode(errors="replace"))
        attached = sh(find_tool("losetup"), "--find", "--show", image)
        device = attached.stdout.decode().strip() if attached.returncode == 0 else None
        mounted = sh(find_tool("mount.exfat-fuse"), device or image, point)
        if mounted.returncode != 0:
            if device:
                sh("losetup", "-d", device)
            raise RuntimeError("the mount was refused: " + mounted.stdout.decode(errors="replace"))
        try:
            yield point
        finally:
            sh("umount", point)
            if device:
                sh("losetup", "-d", device)


@contextlib.contextmanager
def disk_image_mount(file_system, size_mib):
    """Makes a disk image of `file_system`, as macOS's hdiutil names it
    ("Case-sensitive APFS", say), and attaches it at a mount point of its
    own, shown nowhere in the Finder; detaches it on every way out, and a
    later run detaches one that a killed run left.

    Yields the mount point, or raises RuntimeError saying why it could not."""
    hdiutil = find_tool("hdiutil")
    if not hdiutil:
        raise RuntimeError("needs hdiutil, which is macOS's")
    with disk_work_directory("image") as work:
        image, point = os.path.join(work, "disk.dmg"), os.path.join(work, "mnt")
        os.mkdir(point)
        made = sh(hdiutil, "create", "-quiet", "-size", "%dm" % size_mib, "-fs", file_system,
                  "-volname", "minicase", image)
        if made.returncode != 0:
            raise RuntimeError("hdiutil create failed: " + made.stdout.decode(errors="replace"))
        try:
            attached = subprocess.run([hdiutil, "attach", "-plist", "-nobrowse", "-mountpoint",
                                       point, image], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60)
            if attached.returncode != 0:
                raise RuntimeError("hdiutil attach failed: "
                                   + attached.stderr.decode(errors="replace"))
            if not os.path.ismount(point):
                # Attached, but mounted elsewhere: detached by its devices,
                # which its own word names.
                for device in attached_devices(attached.stdout):
                    sh(hdiutil, "detach", "-quiet", "-force", device)
                raise RuntimeError("hdiutil mounted the image elsewhere than at " + point)
            yield point
        finally:
            if os.path.ismount(point):
                detach(point)


def attached_devices(plist):
    """The whole disks that hdiutil attach -plist says it attached."""
    try:
        said = plistlib.loads(plist)
    except (plistlib.InvalidFileException, ExpatError):
        return []
    entities = said.get("system-entities", []) if isinstance(said, dict) else []
    return [entity["dev-entry"] for entity in entities
            if re.fullmatch(r"/dev/disk\d+", entity.get("dev-entry", ""))]


@contextlib.contextmanager
def ntfs_mount(size_mib=16):
    """Makes an NTFS image and mounts it with ntfs-3g, which gives a file
    the short name written to its attribute system.ntfs_dos_name.

    Yields the mount point, or raises RuntimeError saying why it could not."""
    need_to_mount((("mkntfs", "ntfs-3g"), ("ntfs-3g", "ntfs-3g"), ("setfattr", "attr")))
    with disk_work_directory("ntfs") as work:
        image, point = empty_image(work, "disk.img", size_mib)
        made = sh(find_tool("mkntfs"), "--fast", "--force", "--quiet", image)
        if made.returncode != 0:
            raise RuntimeError("mkntfs failed: " + made.stdout.decode(errors="replace"))
        mounted = sh("ntfs-3g", image, point)
        if mounted.returncode != 0:
            raise RuntimeError("the mount was refused: " + mounted.stdout.decode(errors="replace"))
        try:
            yield point
        finally:
            sh("umount", point)


def runs_32_bit_programs():
    """Whether Wine starts here: its 32-bit loader is a 32-bit Linux
    program, which the kernels of some virtual machines refuse."""
    return subprocess.run(["wine", "--version"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


# Wine's own program files in a prefix, which it writes only as it installs
# itself there: 1.3 GB a prefix.
WINE_PROGRAM_FILES = (".acm", ".com", ".cpl", ".dll", ".drv", ".ds", ".exe", ".msstyles", ".nls",
                      ".ocx", ".sys", ".tlb", ".vxd")


def copy_wine_prefix(made, prefix):
    """Makes `prefix` afresh as a copy of the prefix `made`, which Wine has
    brought up to date, so that a session in it starts at once and its own
    writes stay its own. Wine's program files are linked, not copied; every
    other file is copied, the registry among them, which Wine's server
    writes in place where a file has more than one link."""
    shutil.rmtree(prefix, ignore_errors=True)
    installed = os.path.join(made, "drive_c", "windows") + os.sep

    def copy(source, target):
        if source.startswith(installed) and source.lower().endswith(WINE_PROGRAM_FILES):
            os.link(source, target)
        else:
            shutil.copy2(source, target)
    # The drives in dosdevices are links, to / among them: copied as links.
    shutil.copytree(made, prefix, symlinks=True, copy_function=copy)


@contextlib.contextmanager
def wine_session(prefix):
    """Starts the wine server and Wine's own background processes once, with
    nothing of ours to inherit: started by a run, they would hold that run's
    pipes open long after it. Yields the environment for runs in the session."""
    # Wine keeps its server's socket in the temporary directory; this one,
    # beside the prefix, goes when the build tree goes.
    temporary = prefix + "-tmp"
    os.makedirs(temporary, exist_ok=True)
    # Without its menu builder Wine writes no menus, desktop entries or
    # file types into the home directory.
    # Its font cache goes beside the prefix too, not into the home directory.
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", TMPDIR=temporary,
               XDG_CACHE_HOME=os.path.join(temporary, "cache"))
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, timeout=300)
    os.makedirs(prefix, exist_ok=True)
    # A server left behind by a run that was killed would refuse to let
    # this one start.
    subprocess.run(["wineserver", "--kill"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "--persistent"], check=True, **quiet)
    subprocess.run(["wine", "wineboot", "--init"], check=True, **quiet)
    try:
        yield env
    finally:
        subprocess.run(["wineserver", "--kill"], env=env)


def windows_path(path):
    """`path` as Wine's programs see it, through the drive Z: that is /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")

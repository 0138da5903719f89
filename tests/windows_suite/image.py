"""The program's image and the release archive: what it imports, its
manifest and version resource, and the zip that carries it.
"""
import os
import struct
import tempfile
import zipfile

from support import release_archive

from windows_suite.hosts import PROGRAM, SYSTEM_CODE_PAGE_PROGRAM
from windows_suite.pe import manifest_of, pe_facts, pe_image
from windows_suite.runs import Case


# What each compiler's program imports: KERNEL32 alone, which every Windows
# has. mingw-w64's program links no C runtime; Microsoft's links its static
# one, which stands on KERNEL32 alone.
IMPORTS = {"mingw": {"kernel32.dll"}, "msvc": {"kernel32.dll"}}


# The most mingw-w64's program may weigh: it links no C runtime, and is
# about 26 KiB; with the runtime it was 64 KiB.
MINGW_IMAGE_LIMIT = 32 * 1024


ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"


ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"


COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"


SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"


SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"


# Vista, 7, 8, 8.1, and 10 with 11.
SUPPORTED_OS = {"{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}


class Executable(Case):
    def test_a_32_bit_console_program_that_needs_only_the_system(self):
        path = self.host.program(PROGRAM)
        machine, magic, subsystem, dlls = pe_facts(path)
        print("\nminicase.exe: %d bytes, imports %s" % (os.path.getsize(path), ", ".join(dlls)))
        self.assertEqual(machine, 0x14C, "i386")
        self.assertEqual(magic, 0x10B, "PE32")
        self.assertEqual(subsystem, 3, "console")
        self.assertEqual({dll.lower() for dll in dlls}, IMPORTS[self.host.compiler])

    def test_the_image_carries_no_runtime(self):
        if self.host.compiler != "mingw":
            self.skipTest("n/a: Microsoft's build keeps its static C runtime, whose size is the "
                          "toolchain's")
        self.assertLessEqual(os.path.getsize(self.host.program(PROGRAM)), MINGW_IMAGE_LIMIT)

    def test_no_link_time_in_the_image(self):
        # The same sources, the same bytes, in any build and not only the
        # release's: mingw-w64's linker stamps 0.
        if self.host.compiler != "mingw":
            self.skipTest("n/a: Microsoft's linker stamps a hash of the image under /Brepro, "
                          "which the build's flags are checked for")
        image, optional, _ = pe_image(self.host.program(PROGRAM))
        self.assertEqual(struct.unpack_from("<I", image, optional - 16)[0], 0)

    def test_version_resource_says_what_the_program_is(self):
        with open(self.host.program(PROGRAM), "rb") as f:
            image = f.read()
        fixed = image.find(struct.pack("<I", 0xFEEF04BD))
        self.assertGreater(fixed, 0, "no version resource")
        major, minor, patch = (int(part) for part in self.host.version.split("."))
        # The file's version, then the product's, each as two words.
        self.assertEqual(struct.unpack_from("<IIII", image, fixed + 8),
                         ((major << 16) | minor, patch << 16) * 2)
        for key, value in [("OriginalFilename", "minicase.exe"), ("ProductName", "minicase"),
                           ("FileVersion", self.host.version),
                           ("FileDescription", "Gives one file"),
                           ("LegalCopyright", "the minicase authors. MIT License.")]:
            at = image.find(key.encode("utf-16-le"))
            self.assertGreater(at, 0, key)
            self.assertIn(value.encode("utf-16-le"), image[at:at + 200], key)

    def test_manifest_asks_for_what_the_program_needs(self):
        for program, code_page in [(PROGRAM, "UTF-8"), (SYSTEM_CODE_PAGE_PROGRAM, None)]:
            with self.subTest(program=program):
                manifest = manifest_of(self.host.program(program))
                # Windows refuses to start a program whose identity names
                # another processor or a version of other than four parts.
                self.assertEqual((manifest.tag, manifest.get("manifestVersion")),
                                 (ASM_V1 + "assembly", "1.0"))
                identities = manifest.findall(ASM_V1 + "assemblyIdentity")
                self.assertEqual([dict(e.attrib) for e in identities],
                                 [{"type": "win32", "name": "minicase",
                                   "version": self.host.version + ".0",
                                   "processorArchitecture": "x86"}])
                levels = manifest.findall(".//%srequestedExecutionLevel" % ASM_V3)
                self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels],
                                 [("asInvoker", "false")])
                supported = {e.get("Id") for e in manifest.iter(COMPATIBILITY + "supportedOS")}
                self.assertEqual(supported, SUPPORTED_OS)
                settings = manifest.find("%sapplication/%swindowsSettings" % (ASM_V3, ASM_V3))
                self.assertEqual([e.text for e in settings.iter(SETTINGS_2016 + "longPathAware")],
                                 ["true"])
                self.assertEqual([e.text for e in settings.iter(SETTINGS_2019 + "activeCodePage")],
                                 [code_page] if code_page else [])


class ReleaseArchive(Case):
    def test_release_archive(self):
        with tempfile.TemporaryDirectory() as out:
            name = "minicase-%s-win32" % self.host.version
            release_archive(self.host.build, os.path.join(out, name + ".zip"))
            with zipfile.ZipFile(os.path.join(out, name + ".zip")) as archive:
                self.assertEqual(sorted(archive.namelist()),
                                 [name + "/LICENSE.txt", name + "/README.txt",
                                  name + "/minicase.exe"])
                readme = archive.read(name + "/README.txt")
                with open(os.path.join(self.host.build, "minicase.exe"), "rb") as f:
                    self.assertEqual(archive.read(name + "/minicase.exe"), f.read())
        self.assertIn(b"minicase " + self.host.version.encode(), readme)
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"), "README.txt is CRLF text")
        self.assertIn(b"for %%f in", readme)


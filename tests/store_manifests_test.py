#!/usr/bin/env python3
"""The winget and Scoop manifests of a release, checked against the fields
and formats their documentation gives and against the release's own files:
the zip's hash, the path of minicase.exe inside it, and that program being
the released one. The same check must reject a manifest that names a wrong
hash or a path the zip lacks.

Usage: store_manifests_test.py RELEASE-DIRECTORY VERSION
  RELEASE-DIRECTORY is what scripts/release wrote (the release test's first
  build). Exits 77 (skipped) without it, or without PyYAML.
"""
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from support import read, skip

RELEASE = VERSION = YAML = None
IDENTIFIER = "minicase.minicase"

# The formats of the winget manifest schema, version 1.28.0.
WINGET_PART = r'[^.\s\\/:*?"<>|\x01-\x1f]{1,32}'
WINGET_IDENTIFIER = re.compile(r"^%s(\.%s){1,7}$" % (WINGET_PART, WINGET_PART))
WINGET_VERSION = re.compile(r'^[^\\/:*?"<>|\x01-\x1f]+$')
WINGET_LOCALE = re.compile(r"^([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*$")
MANIFEST_VERSION = re.compile(r"^(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})$")
URL = re.compile(r"^[Hh][Tt][Tt][Pp][Ss]?://.+$")
SHA256 = re.compile(r"^[A-Fa-f0-9]{64}$")
INSTALLER_TYPES = {"msix", "msi", "appx", "exe", "zip", "inno", "nullsoft", "wix", "burn", "pwa",
                   "portable", "font"}
NESTED_INSTALLER_TYPES = INSTALLER_TYPES - {"zip", "pwa"}
ARCHITECTURES = {"x86", "x64", "arm", "arm64", "neutral"}
# Required field: (kind, shortest, longest) of its text.
WINGET_FIELDS = {
    "version": {"PackageIdentifier": 128, "PackageVersion": 128, "DefaultLocale": 20,
                "ManifestType": 16, "ManifestVersion": 16},
    "defaultLocale": {"PackageIdentifier": 128, "PackageVersion": 128, "PackageLocale": 20,
                      "Publisher": 256, "PackageName": 256, "License": 512,
                      "ShortDescription": 256, "ManifestType": 16, "ManifestVersion": 16},
    "installer": {"PackageIdentifier": 128, "PackageVersion": 128, "ManifestType": 16,
                  "ManifestVersion": 16},
}


def zip_name():
    return "minicase-%s-win32.zip" % VERSION


def project_fact(name):
    """What scripts/common.sh's NAME gives, the release's scripts' own answer
    with no override from the environment."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
    env = {k: v for k, v in os.environ.items()
           if k not in ("MINICASE_SCOOP_BUCKET", "MINICASE_RELEASE_ADDRESS",
                        "MINICASE_PROJECT_ADDRESS")}
    return subprocess.run(["bash", "-c", ". scripts/common.sh && " + name], cwd=source, env=env,
                          stdout=subprocess.PIPE, check=True, text=True,
                          timeout=60).stdout.strip()


def listed_sums(release):
    sums = {}
    for line in read(os.path.join(release, "SHA256SUMS")).decode().splitlines():
        digest, name = line.split()
        sums[name.lstrip("*")] = digest
    return sums


def program_problems(release, path_in_zip, who):
    """Whether `path_in_zip` names, in the zip, the released minicase.exe."""
    with zipfile.ZipFile(os.path.join(release, zip_name())) as archive:
        if path_in_zip not in archive.namelist():
            return ["%s: %s is not in the zip" % (who, path_in_zip)]
        if archive.read(path_in_zip) != read(os.path.join(release, "minicase.exe")):
            return ["%s: %s in the zip is not the released minicase.exe" % (who, path_in_zip)]
    return []


def hash_problems(release, digest, who):
    actual = hashlib.sha256(read(os.path.join(release, zip_name()))).hexdigest()
    problems = []
    if not isinstance(digest, str) or not SHA256.match(digest):
        return ["%s: %r is no SHA-256" % (who, digest)]
    if digest.lower() != actual:
        problems.append("%s: the hash %s is not the zip's (%s)" % (who, digest, actual))
    if listed_sums(release).get(zip_name()) != actual:
        problems.append("SHA256SUMS does not list the zip's hash")
    return problems


def text_problems(manifest, who, fields):
    problems = []
    for field, longest in fields.items():
        value = manifest.get(field)
        if not isinstance(value, str) or not 1 <= len(value) <= longest:
            problems.append("%s: %s must be text of at most %d characters, not %r"
                            % (who, field, longest, value))
    for field, shortest in [("Publisher", 2), ("PackageName", 2), ("License", 3),
                            ("ShortDescription", 3)]:
        if field in fields and len(str(manifest.get(field, ""))) < shortest:
            problems.append("%s: %s is shorter than %d" % (who, field, shortest))
    return problems


def winget_problems(release, yaml):
    """Everything wrong with the release's winget manifests, as text."""
    folder = os.path.join(release, "winget", "manifests", IDENTIFIER[0].lower(),
                          *IDENTIFIER.split("."), VERSION)
    names = {"version": IDENTIFIER + ".yaml", "defaultLocale": IDENTIFIER + ".locale.en-US.yaml",
             "installer": IDENTIFIER + ".installer.yaml"}
    if not os.path.isdir(folder) or sorted(os.listdir(folder)) != sorted(names.values()):
        return ["winget: %s does not hold exactly %s" % (folder, sorted(names.values()))]
    try:
        manifests = {kind: yaml.safe_load(read(os.path.join(folder, name)).decode("utf-8"))
                     for kind, name in names.items()}
    except ValueError as error:  # a date that is none, such as a 14th month
        return ["winget: a manifest does not read: %s" % error]
    problems = []
    for kind, manifest in manifests.items():
        who = "winget " + kind
        problems += text_problems(manifest, who, WINGET_FIELDS[kind])
        if manifest.get("ManifestType") != kind:
            problems.append("%s: ManifestType is %r" % (who, manifest.get("ManifestType")))
        found = MANIFEST_VERSION.match(str(manifest.get("ManifestVersion")))
        if not found or tuple(int(part) for part in found.groups()) < (1, 28, 0):
            problems.append("%s: ManifestVersion %r is not 1.28.0 or later"
                            % (who, manifest.get("ManifestVersion")))
        if manifest.get("PackageIdentifier") != IDENTIFIER or \
                not WINGET_IDENTIFIER.match(IDENTIFIER):
            problems.append("%s: PackageIdentifier %r" % (who, manifest.get("PackageIdentifier")))
        if manifest.get("PackageVersion") != VERSION or not WINGET_VERSION.match(VERSION):
            problems.append("%s: PackageVersion %r" % (who, manifest.get("PackageVersion")))
    locale = manifests["defaultLocale"]
    if manifests["version"].get("DefaultLocale") != locale.get("PackageLocale") or \
            not WINGET_LOCALE.match(str(locale.get("PackageLocale"))):
        problems.append("winget: the default locale is not the locale manifest's")
    problems += locale_problems(locale, download_folder(manifests["installer"]))
    return problems + installer_problems(release, manifests["installer"])


def download_folder(installer):
    """Where the release's files are downloaded from: the zip's folder."""
    installers = installer.get("Installers") or [{}]
    return str(installers[0].get("InstallerUrl")).rpartition("/")[0]


def is_project_page(url, downloads):
    """An address of the project's own, not of a file or folder of the
    release."""
    url = str(url)
    return bool(URL.match(url)) and len(url) <= 2048 and \
        not url.startswith(downloads.rpartition("/")[0]) and not url.endswith(".zip")


def locale_problems(locale, downloads):
    """What a well-kept portable package's locale manifest carries, in the
    formats of the schema."""
    who = "winget defaultLocale"
    problems = []
    for field in ("PublisherUrl", "PublisherSupportUrl", "PackageUrl", "LicenseUrl",
                  "ReleaseNotesUrl"):
        if not is_project_page(locale.get(field), downloads):
            problems.append("%s: %s %r is no address of the project's"
                            % (who, field, locale.get(field)))
    if locale.get("PackageUrl") != locale.get("PublisherUrl"):
        problems.append("%s: PackageUrl is not the project's page" % who)
    if locale.get("Moniker") != "minicase":
        problems.append("%s: Moniker %r" % (who, locale.get("Moniker")))
    if not 2 <= len(str(locale.get("Author", ""))) <= 256:
        problems.append("%s: Author %r" % (who, locale.get("Author")))
    if not 3 <= len(str(locale.get("Description", ""))) <= 10000:
        problems.append("%s: Description %r" % (who, locale.get("Description")))
    tags = locale.get("Tags")
    if not isinstance(tags, list) or not 1 <= len(tags) <= 16 or \
            not all(isinstance(tag, str) and 1 <= len(tag) <= 40 for tag in tags):
        problems.append("%s: Tags %r" % (who, tags))
    documents = locale.get("Documentations")
    if not isinstance(documents, list) or not documents or not all(
            1 <= len(str(document.get("DocumentLabel", ""))) <= 100 and
            is_project_page(document.get("DocumentUrl"), downloads) for document in documents):
        problems.append("%s: Documentations %r" % (who, documents))
    return problems


def installer_problems(release, manifest):
    who = "winget installer"
    installers = manifest.get("Installers")
    if not isinstance(installers, list) or len(installers) != 1:
        return ["%s: there must be one installer, not %r" % (who, installers)]
    # A field of the installer itself, or of the manifest for every installer.
    merged = {key: value for key, value in manifest.items() if key != "Installers"}
    merged.update(installers[0])
    problems = []
    if merged.get("InstallerType") != "zip" or merged.get("InstallerType") not in INSTALLER_TYPES:
        problems.append("%s: InstallerType %r" % (who, merged.get("InstallerType")))
    if merged.get("NestedInstallerType") != "portable" or \
            merged.get("NestedInstallerType") not in NESTED_INSTALLER_TYPES:
        problems.append("%s: NestedInstallerType %r" % (who, merged.get("NestedInstallerType")))
    if merged.get("Architecture") != "x86" or merged.get("Architecture") not in ARCHITECTURES:
        problems.append("%s: Architecture %r" % (who, merged.get("Architecture")))
    url = str(merged.get("InstallerUrl"))
    if not URL.match(url) or len(url) > 2048 or not url.endswith("/" + zip_name()):
        problems.append("%s: InstallerUrl %r does not name the zip" % (who, url))
    date = merged.get("ReleaseDate")
    if not isinstance(date, datetime.date):
        problems.append("%s: ReleaseDate %r is no date" % (who, date))
    elif date != release_date(release):
        problems.append("%s: ReleaseDate %s is not the release's, %s"
                        % (who, date, release_date(release)))
    problems += hash_problems(release, merged.get("InstallerSha256"), who)
    nested = merged.get("NestedInstallerFiles")
    if not isinstance(nested, list) or len(nested) != 1:
        return problems + ["%s: NestedInstallerFiles %r" % (who, nested)]
    path = str(nested[0].get("RelativeFilePath"))
    alias = nested[0].get("PortableCommandAlias")
    if not 1 <= len(path) <= 512 or alias != "minicase":
        problems.append("%s: %r" % (who, nested[0]))
    return problems + program_problems(release, path.replace("\\", "/"), who)


def release_date(release):
    """The day of the release: that of every entry in its zip."""
    with zipfile.ZipFile(os.path.join(release, zip_name())) as archive:
        return datetime.date(*archive.infolist()[0].date_time[:3])


def scoop_problems(release):
    """Everything wrong with the release's Scoop manifest, as text."""
    manifest = json.loads(read(os.path.join(release, "scoop", "minicase.json")).decode("utf-8"))
    who = "scoop"
    problems = []
    for field in ("version", "description", "homepage", "license", "url", "hash", "bin"):
        if not isinstance(manifest.get(field), str) or not manifest[field]:
            problems.append("%s: %s must be text, not %r" % (who, field, manifest.get(field)))
    if "architecture" in manifest:
        problems.append("%s: an architecture block would keep the program from some machines"
                        % who)
    if manifest.get("version") != VERSION:
        problems.append("%s: version %r" % (who, manifest.get("version")))
    url = str(manifest.get("url"))
    if not URL.match(url) or not url.endswith("/" + zip_name()):
        problems.append("%s: url %r does not name the zip" % (who, url))
    problems += hash_problems(release, manifest.get("hash"), who)
    if not is_project_page(manifest.get("homepage"), url.rpartition("/")[0]) or \
            manifest.get("homepage") == manifest.get("checkver", {}).get("url"):
        problems.append("%s: homepage %r is not the project's page"
                        % (who, manifest.get("homepage")))
    top = manifest.get("extract_dir")
    path = (top + "/" if top else "") + str(manifest.get("bin"))
    problems += program_problems(release, path, who)
    checkver = manifest.get("checkver", {})
    found = re.search(str(checkver.get("regex")), zip_name()) if "regex" in checkver else None
    if not URL.match(str(checkver.get("url"))) or not found or found.group(1) != VERSION:
        problems.append("%s: checkver %r does not find this version" % (who, checkver))
    autoupdate = manifest.get("autoupdate", {})

    # Said of another version, it must give that version's url and folder.
    def of_version(text, version):
        return str(text).replace("$version", version)
    for version in (VERSION, "9.8.7"):
        if of_version(autoupdate.get("url"), version) != url.replace(VERSION, version) or \
                of_version(autoupdate.get("extract_dir"), version) != \
                str(top).replace(VERSION, version):
            problems.append("%s: autoupdate does not give version %s's url and folder"
                            % (who, version))
    sums = str(autoupdate.get("hash", {}).get("url"))
    if sums.replace("$baseurl", url.rpartition("/")[0]) != url.rpartition("/")[0] + "/SHA256SUMS":
        problems.append("%s: autoupdate reads the hash from %r, not the release's SHA256SUMS"
                        % (who, sums))
    return problems


def manifest_writer():
    """scripts/store-manifests, as a module."""
    import importlib.machinery
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts",
                        "store-manifests")
    loader = importlib.machinery.SourceFileLoader("store_manifests", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class StoreManifests(unittest.TestCase):
    def test_any_text_reads_back_as_written(self):
        # A description easily holds what a plain YAML scalar cannot.
        texts = ["Renames: REPORT.TXT becomes report.txt", "a tag #1", "- a list?", "'quoted'",
                 "yes", "1.10", "{braces}", "100%", "\u00c4pfel", "two\nlines"]
        fields = [("Description", text) for text in texts[:1]] + \
                 [("Tags", texts), ("Documentations", [{"DocumentLabel": text} for text in texts])]
        document = YAML.safe_load(manifest_writer().yaml_document("defaultLocale", fields))
        self.assertEqual(document["Description"], texts[0])
        self.assertEqual(document["Tags"], texts)
        self.assertEqual([d["DocumentLabel"] for d in document["Documentations"]], texts)


    def test_the_release_s_manifests_are_sound(self):
        self.assertEqual(winget_problems(RELEASE, YAML), [])
        self.assertEqual(scoop_problems(RELEASE), [])
        # The zip's own text tells a user the line that installs it.
        with zipfile.ZipFile(os.path.join(RELEASE, zip_name())) as archive:
            readme = archive.read(zip_name()[:-4] + "/README.txt").decode()
        self.assertIn("    winget install %s\r\n" % IDENTIFIER, readme)
        # Scoop's main bucket takes no such tool: the project's own is
        # added first, and the app named after its manifest.
        self.assertRegex(readme, r"\r\n    scoop bucket add minicase https://\S+\r\n"
                                 r"    scoop install minicase/minicase\r\n")
        # The bucket the zip names is the one the release's scripts name.
        bucket = project_fact("scoop_bucket_address")
        self.assertIn("    scoop bucket add minicase %s\r\n" % bucket, readme)
        self.assertTrue(os.path.exists(os.path.join(RELEASE, "scoop", "minicase.json")))

    def test_a_wrong_hash_or_a_path_not_in_the_zip_is_rejected(self):
        folder = os.path.join("winget", "manifests", "m", "minicase", "minicase", VERSION)
        installer = os.path.join(folder, IDENTIFIER + ".installer.yaml")
        locale = os.path.join(folder, IDENTIFIER + ".locale.en-US.yaml")
        scoop = os.path.join("scoop", "minicase.json")
        digest = listed_sums(RELEASE)[zip_name()]
        other = hashlib.sha256(b"another zip").hexdigest()
        project, releases = project_fact("project_address"), project_fact("release_address")
        cases = [
            (installer, digest.upper(), other.upper(), "is not the zip's"),
            (installer, "\\minicase.exe", "\\minicase32.exe", "is not in the zip"),
            (installer, "InstallerType: zip", "InstallerType: zipped", "InstallerType"),
            (installer, "ManifestVersion: 1.28.0", "ManifestVersion: 1.6.0", "ManifestVersion"),
            (scoop, digest.lower(), other, "is not the zip's"),
            (scoop, '"bin": "minicase.exe"', '"bin": "bin/minicase.exe"', "is not in the zip"),
            (scoop, '"extract_dir": "minicase-%s-win32"' % VERSION, '"extract_dir": "minicase"',
             "is not in the zip"),
            (scoop, '"extract_dir": "minicase-$version-win32"',
             '"extract_dir": "minicase-%s-win32"' % VERSION, "autoupdate"),
            (scoop, '"homepage": "https://', '"homepage": "%s#' % releases, "homepage"),
            (locale, "PackageUrl: %s\n" % project,
             "PackageUrl: %s/v%s/%s\n" % (releases, VERSION, zip_name()), "PackageUrl"),
            (locale, "Moniker: minicase\n", "", "Moniker"),
            (installer, "ReleaseDate: 2026-03-14", "ReleaseDate: 2026-14-03", "does not read"),
            (installer, "ReleaseDate: 2026-03-14", "ReleaseDate: 2026-03-13", "ReleaseDate"),
        ]
        for path, good, bad, expected in cases:
            with self.subTest(path=os.path.basename(path), bad=bad), \
                    tempfile.TemporaryDirectory() as copy:
                shutil.copytree(RELEASE, copy, dirs_exist_ok=True)
                text = read(os.path.join(copy, path)).decode()
                self.assertIn(good, text)
                with open(os.path.join(copy, path), "w") as f:
                    f.write(text.replace(good, bad))
                problems = winget_problems(copy, YAML) + scoop_problems(copy)
                self.assertTrue([p for p in problems if expected in p], problems)


def main():
    global RELEASE, VERSION, YAML
    RELEASE, VERSION = os.path.abspath(sys.argv[1]), sys.argv[2]
    del sys.argv[1:]
    try:
        import yaml
    except ImportError:
        # A Python of its own on the PATH may lack what Debian's has.
        system = "/usr/bin/python3"
        if sys.executable != system and os.path.exists(system) and \
                subprocess.run([system, "-c", "import yaml"]).returncode == 0:
            os.execv(system, [system, os.path.abspath(__file__), RELEASE, VERSION])
        return skip("PyYAML is missing (python3-yaml)")
    YAML = yaml
    if not os.path.exists(os.path.join(RELEASE, "SHA256SUMS")):
        return skip("no release in %s: the release test makes it" % RELEASE)
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(StoreManifests))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks on Pelvaro's Debian package, one CTest test per command.

    package_check.py build    SOURCE_DIR WORK_DIR   builds the .deb and unpacks it for the other checks
    package_check.py contents WORK_DIR              file list, control fields, icon sizes, licence,
                                                    manual pages, time stamps
    package_check.py desktop  WORK_DIR              desktop-file-validate and the languages of the entry
    package_check.py appstream WORK_DIR             appstreamcli on the shipped metainfo and its tree,
                                                    its licences and languages
    package_check.py lintian  WORK_DIR              lintian finds no error
    package_check.py reproducible SOURCE_DIR WORK_DIR  a second build, from a copy of the sources at
                                                    another place, gives the same .deb byte for byte
"""
import collections
import glob
import gzip
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import xml.etree.ElementTree as ElementTree

APP_ID = "de.pelvaro.Pelvaro"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
DESKTOP_ENTRY = f"usr/share/applications/{APP_ID}.desktop"
METAINFO = f"usr/share/metainfo/{APP_ID}.metainfo.xml"
EXPECTED_FILES = [
    "usr/bin/pelvaro",
    DESKTOP_ENTRY,
    METAINFO,
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    *(f"usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in ICON_SIZES),
    "usr/share/man/man1/pelvaro.1.gz",
    "usr/share/man/de/man1/pelvaro.1.gz",
    "usr/share/doc/pelvaro/copyright",
    "usr/share/doc/pelvaro/changelog.Debian.gz",
]
# The first section of each manual page names it in the page's language.
MAN_PAGES = {"usr/share/man/man1/pelvaro.1.gz": "NAME", "usr/share/man/de/man1/pelvaro.1.gz": "BEZEICHNUNG"}
COPYRIGHT = "usr/share/doc/pelvaro/copyright"
CHANGELOG = "usr/share/doc/pelvaro/changelog.Debian.gz"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(*command, **kwargs):
    print("$", " ".join(command), flush=True)
    return subprocess.run(command, text=True, capture_output=True, **kwargs)


def the_deb(work):
    debs = glob.glob(os.path.join(work, "out", "pelvaro_*.deb"))
    if len(debs) != 1:
        sys.exit(f"expected one package in {work}/out, found {debs}")
    return debs[0]


def root(work):
    return os.path.join(work, "root")


def png_size(path):
    with open(path, "rb") as png:
        head = png.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def build_deb(source, build_dir, out):
    """Runs the package build as package.sh does; the time stamps are the build script's own choice."""
    shutil.rmtree(out, ignore_errors=True)
    environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    subprocess.run([os.path.join(source, "scripts", "build-package.sh"), build_dir, out], check=True,
                   env=environment)


def build(source, work):
    shutil.rmtree(root(work), ignore_errors=True)
    build_deb(source, os.path.join(work, "build"), os.path.join(work, "out"))
    deb = the_deb(work)
    arch = subprocess.run(["dpkg", "--print-architecture"], text=True, capture_output=True,
                          check=True).stdout.strip()
    check(os.path.basename(deb) == f"pelvaro_1.1-1_{arch}.deb", f"package named {os.path.basename(deb)}")
    subprocess.run(["dpkg-deb", "-x", deb, root(work)], check=True)


def text_of(work, path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(os.path.join(root(work), path), "rt", encoding="utf-8") as file:
        return file.read()


def ar_members(deb):
    """The members of a .deb, which is an ar archive: name -> (time stamp, bytes)."""
    with open(deb, "rb") as file:
        data = file.read()
    if data[:8] != b"!<arch>\n":
        sys.exit(f"{deb} is not an ar archive")
    members, at = {}, 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members[header[:16].decode().strip().rstrip("/")] = (int(header[16:28]), data[at + 60:at + 60 + size])
        at += 60 + size + size % 2
    return members


def tar_members(deb, part):
    """The files of the package's control (--ctrl-tarfile) or data (--fsys-tarfile) archive:
    name -> (time stamp, mode, owner, content or link target)."""
    raw = subprocess.run(["dpkg-deb", part, deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        return {m.name: (m.mtime, m.mode, (m.uname, m.gname),
                         hashlib.sha256(tar.extractfile(m).read()).hexdigest() if m.isfile() else m.linkname)
                for m in tar.getmembers()}


def copyright_paragraphs(work):
    """The copyright file's paragraphs, each as its fields: name -> the value's first line."""
    paragraphs = []
    for block in text_of(work, COPYRIGHT).split("\n\n"):
        fields = {}
        for line in block.splitlines():
            if line and not line[0].isspace() and ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        if fields:
            paragraphs.append((fields, block))
    return paragraphs


def changelog_field(work, name):
    return run("dpkg-parsechangelog", "-l", "-", f"-S{name}", input=text_of(work, CHANGELOG)).stdout.strip()


def contents(work):
    deb = the_deb(work)
    listing = run("dpkg-deb", "-c", deb).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split(maxsplit=5)
        entries[fields[5].removeprefix("./").split(" -> ")[0]] = (fields[0], fields[1])
    for path in EXPECTED_FILES:
        check(path in entries, f"{path} is not in the package")
        if path in entries:
            mode, owner = entries[path]
            want = "-rwxr-xr-x" if path.startswith("usr/bin/") else "-rw-r--r--"
            check(mode == want and owner == "root/root", f"{path} is {mode} {owner}, not {want} root/root")

    for n in ICON_SIZES:
        path = os.path.join(root(work), f"usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png")
        if os.path.exists(path):
            check(png_size(path) == (n, n), f"the {n}x{n} icon is {png_size(path)}")

    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Recommends", "Homepage",
                 "Description"):
        fields[name] = run("dpkg-deb", "-f", deb, name).stdout.strip()
    print(fields)
    check(fields["Package"] == "pelvaro" and fields["Version"] == "1.1-1", "package name or version")
    check("@" in fields["Maintainer"], "no maintainer address")
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    # Found by dpkg-shlibdeps from the binary, and the one named by hand.
    for package in ("libc6", "libpulse0", "libqt6widgets6", "qt6-translations-l10n"):
        check(package in depends, f"Depends lacks {package}: {fields['Depends']}")
    # The Wayland plugin and a sound server are recommended, the servers as alternatives so that apt
    # keeps the one a machine has; none of them may be forced on a machine through Depends.
    recommends = [[alternative.strip().split(" ")[0] for alternative in group.split("|")]
                  for group in fields["Recommends"].split(",")]
    check(recommends == [["qt6-wayland"], ["pipewire-pulse", "pulseaudio"]],
          f"Recommends is {fields['Recommends']!r}")
    for package in ("qt6-wayland", "pipewire-pulse", "pulseaudio", "pipewire"):
        check(package not in depends, f"Depends forces {package}")
    check(len(fields["Description"].splitlines()) > 1, "the description has no long text")

    binary = run("file", "-b", os.path.join(root(work), "usr/bin/pelvaro")).stdout
    check("ELF" in binary and ", stripped" in binary, f"the program is not a stripped binary: {binary}")

    # One licence for every file, with the short notice that points to Debian's copy of its text.
    paragraphs = copyright_paragraphs(work)
    files = [fields for fields, _ in paragraphs if "Files" in fields]
    check(files, "the copyright file has no Files paragraph")
    for paragraph in files:
        check(paragraph.get("License") == "GPL-3+",
              f"files {paragraph['Files']} are under {paragraph.get('License')!r}, not GPL-3+")
    notices = [block for fields, block in paragraphs if fields.get("License") == "GPL-3+" and "Files" not in fields]
    check(len(notices) == 1 and '"/usr/share/common-licenses/GPL-3"' in notices[0],
          "no GPL-3+ licence paragraph that points to /usr/share/common-licenses/GPL-3")

    # The owner's settings (maintainer, home page) are filled in, the same wherever they are named.
    for path in (COPYRIGHT, CHANGELOG, METAINFO, DESKTOP_ENTRY, *MAN_PAGES):
        if os.path.exists(os.path.join(root(work), path)):
            left = re.findall(r"@[A-Za-z_]+@", text_of(work, path))
            check(not left, f"{path} has placeholders left: {left}")
    header = paragraphs[0][0] if paragraphs else {}
    metainfo = ElementTree.parse(os.path.join(root(work), METAINFO)).getroot()
    homepage = [url.text for url in metainfo.findall("url") if url.get("type") == "homepage"]
    check(fields["Homepage"] and [header.get("Source")] == [fields["Homepage"]] == homepage,
          f"home pages differ: control {fields['Homepage']!r}, copyright {header.get('Source')!r}, "
          f"metainfo {homepage}")
    named = {"copyright": header.get("Upstream-Contact"), "changelog": changelog_field(work, "Maintainer")}
    check(all(value == fields["Maintainer"] for value in named.values()),
          f"maintainers differ: control {fields['Maintainer']!r}, {named}")

    # The English page is the C locale's, the German one is below de/; man reads both without a warning.
    for path, first_section in MAN_PAGES.items():
        if not os.path.exists(os.path.join(root(work), path)):
            continue
        sections = re.findall(r"^\.SH\s+(.*)$", text_of(work, path), re.M)
        check(sections[:1] == [first_section], f"{path} begins with {sections[:1]}, not {first_section}")
        result = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", os.path.join(root(work), path),
                     env={**os.environ, "LC_ALL": "C.UTF-8"})
        check(result.returncode == 0 and not result.stderr.strip(), f"man warns on {path}: {result.stderr}")

    # Every time stamp, of the archives and of the files in them, is the changelog's date.
    changed = int(changelog_field(work, "Timestamp"))
    stamps = {name: stamp for name, (stamp, _) in ar_members(deb).items()}
    for part in ("--ctrl-tarfile", "--fsys-tarfile"):
        stamps.update({f"{part} {name}": member[0] for name, member in tar_members(deb, part).items()})
    wrong = sorted(name for name, stamp in stamps.items() if stamp != changed)
    check(not wrong, f"{len(wrong)} time stamps are not the changelog's ({changed}), e.g. {wrong[:3]}")


def desktop_entry(path):
    """The keys of the [Desktop Entry] group, localised ones as e.g. 'Name[de]'."""
    group, entry = None, {}
    with open(path, encoding="utf-8") as file:
        for line in file.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entry[key.strip()] = value.strip()
    return entry


def desktop(work):
    result = run("desktop-file-validate", os.path.join(root(work), DESKTOP_ENTRY))
    print(result.stdout, result.stderr)
    check(result.returncode == 0 and not result.stdout.strip(), "desktop-file-validate complains")

    # English in the untranslated keys, the German texts as [de].
    entry = desktop_entry(os.path.join(root(work), DESKTOP_ENTRY))
    for key in ("Name", "GenericName", "Comment", "Keywords"):
        check(entry.get(key) and entry.get(f"{key}[de]"), f"{key} lacks a default or a German translation")
    check((entry.get("GenericName"), entry.get("GenericName[de]")) == ("Sound Recorder", "Tonaufnahme"),
          f"GenericName is {entry.get('GenericName')!r}, in German {entry.get('GenericName[de]')!r}")
    for key in ("Comment", "Keywords"):
        check(entry.get(key) != entry.get(f"{key}[de]"), f"{key} is the same in English and German")
    other = sorted(key for key in entry if "[" in key and not key.endswith("[de]"))
    check(not other, f"translations other than German: {other}")


def appstream(work):
    result = run("appstreamcli", "validate", "--no-net", "--explain", os.path.join(root(work), METAINFO))
    print(result.stdout, result.stderr)
    check(result.returncode == 0, "appstreamcli validate fails on the metainfo")
    # The whole tree: the metainfo's launchable must be a desktop entry that is shipped, with its icon.
    result = run("appstreamcli", "validate-tree", "--no-net", root(work))
    print(result.stdout, result.stderr)
    check(result.returncode == 0, "appstreamcli validate-tree fails on the package's files")

    component = ElementTree.parse(os.path.join(root(work), METAINFO)).getroot()
    check(component.findtext("project_license") == "GPL-3.0-or-later",
          f"project_license is {component.findtext('project_license')!r}")
    check(component.findtext("metadata_license") == "CC0-1.0",
          f"metadata_license is {component.findtext('metadata_license')!r}")

    # Each text stands untranslated, in English, and beside it in German; an English text that is left
    # without its German one, or the reverse, shows as counts that differ.
    for parent in component.iter():
        texts = collections.Counter((child.tag, child.get(XML_LANG)) for child in parent
                                    if child.tag in ("name", "summary", "developer_name", "caption", "p", "li"))
        for tag in sorted({tag for tag, _ in texts}):
            check(texts[(tag, None)] == texts[(tag, "de")],
                  f"<{parent.tag}> has {texts[(tag, None)]} English and {texts[(tag, 'de')]} German <{tag}>")
        other = sorted({lang for _, lang in texts} - {None, "de"})
        check(not other, f"<{parent.tag}> has texts in {other}")
    for path in ("name", "summary", "description/p"):
        english = [" ".join(e.text.split()) for e in component.findall(path) if e.get(XML_LANG) is None]
        german = [" ".join(e.text.split()) for e in component.findall(path) if e.get(XML_LANG) == "de"]
        check(english and german, f"{path} lacks English or German")
        if path != "name":
            check(not set(english) & set(german), f"{path} has texts that are the same in both languages")


def lintian(work):
    result = run("lintian", "--fail-on", "error", "--display-info", the_deb(work))
    print(result.stdout, result.stderr)
    check(result.returncode == 0, "lintian reports errors")
    check(not any(line.startswith("E: ") for line in result.stdout.splitlines()), "lintian lists errors")


def not_sources(source):
    """What a copy of the sources leaves out: the history, build trees and packages made before."""
    def ignore(folder, names):
        top = os.path.samefile(folder, source)
        return [name for name in names
                if (top and name in ("build", ".git")) or name.endswith(".deb")
                or os.path.exists(os.path.join(folder, name, "CMakeCache.txt"))]
    return ignore


def reproducible(source, work):
    first = the_deb(work)
    # A second checkout of the same sources, as another machine would have it: another place, new file
    # times, a build folder of its own at another place beside them, built at another moment.
    again = os.path.join(work, "again")
    shutil.rmtree(again, ignore_errors=True)
    copy = os.path.join(again, "sources")
    shutil.copytree(source, copy, ignore=not_sources(source), copy_function=shutil.copy, symlinks=True)
    build_deb(copy, os.path.join(again, "build"), os.path.join(again, "out"))
    second = glob.glob(os.path.join(again, "out", "pelvaro_*.deb"))
    check(len(second) == 1, f"the second build made {second}")
    if len(second) != 1:
        return
    with open(first, "rb") as a, open(second[0], "rb") as b:
        one, two = a.read(), b.read()
    for name, data in (("first", one), ("second", two)):
        print(f"{name} build: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")
    check(one == two, "two builds of the same sources give different packages")
    if one != two:
        # Where they differ, for the one who has to find out why.
        ar_one, ar_two = ar_members(first), ar_members(second[0])
        for name in sorted(set(ar_one) | set(ar_two)):
            if ar_one.get(name) != ar_two.get(name):
                print("differs: archive member", name)
        for part in ("--ctrl-tarfile", "--fsys-tarfile"):
            tar_one, tar_two = tar_members(first, part), tar_members(second[0], part)
            for name in sorted(set(tar_one) | set(tar_two)):
                if tar_one.get(name) != tar_two.get(name):
                    print(f"differs: {name}: {tar_one.get(name)} / {tar_two.get(name)}")


def main():
    command, args = sys.argv[1], sys.argv[2:]
    {"build": build, "contents": contents, "desktop": desktop, "appstream": appstream,
     "lintian": lintian, "reproducible": reproducible}[command](*args)
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

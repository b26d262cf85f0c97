#!/usr/bin/env python3
"""Checks on Pelvaro's Debian package, one CTest test per command.

    package_check.py build    SOURCE_DIR WORK_DIR   builds the .deb and unpacks it for the other checks
    package_check.py contents WORK_DIR              file list, control fields, icon sizes
    package_check.py desktop  WORK_DIR              desktop-file-validate on the shipped entry
    package_check.py appstream WORK_DIR             appstreamcli on the shipped metainfo and its tree
    package_check.py lintian  WORK_DIR              lintian finds no error
"""
import glob
import os
import shutil
import struct
import subprocess
import sys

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
    "usr/share/doc/pelvaro/copyright",
    "usr/share/doc/pelvaro/changelog.Debian.gz",
]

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


def build(source, work):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(root(work), ignore_errors=True)
    subprocess.run([os.path.join(source, "scripts", "build-package.sh"), os.path.join(work, "build"), out],
                   check=True)
    deb = the_deb(work)
    arch = subprocess.run(["dpkg", "--print-architecture"], text=True, capture_output=True,
                          check=True).stdout.strip()
    check(os.path.basename(deb) == f"pelvaro_1.1-1_{arch}.deb", f"package named {os.path.basename(deb)}")
    subprocess.run(["dpkg-deb", "-x", deb, root(work)], check=True)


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
    for name in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Description"):
        fields[name] = run("dpkg-deb", "-f", deb, name).stdout.strip()
    print(fields)
    check(fields["Package"] == "pelvaro" and fields["Version"] == "1.1-1", "package name or version")
    check("@" in fields["Maintainer"], "no maintainer address")
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    # Found by dpkg-shlibdeps from the binary, and the one named by hand.
    for package in ("libc6", "libpulse0", "libqt6widgets6", "qt6-translations-l10n"):
        check(package in depends, f"Depends lacks {package}: {fields['Depends']}")
    check(len(fields["Description"].splitlines()) > 1, "the description has no long text")

    binary = run("file", "-b", os.path.join(root(work), "usr/bin/pelvaro")).stdout
    check("ELF" in binary and ", stripped" in binary, f"the program is not a stripped binary: {binary}")


def desktop(work):
    result = run("desktop-file-validate", os.path.join(root(work), DESKTOP_ENTRY))
    print(result.stdout, result.stderr)
    check(result.returncode == 0 and not result.stdout.strip(), "desktop-file-validate complains")


def appstream(work):
    result = run("appstreamcli", "validate", "--no-net", "--explain", os.path.join(root(work), METAINFO))
    print(result.stdout, result.stderr)
    check(result.returncode == 0, "appstreamcli validate fails on the metainfo")
    # The whole tree: the metainfo's launchable must be a desktop entry that is shipped, with its icon.
    result = run("appstreamcli", "validate-tree", "--no-net", root(work))
    print(result.stdout, result.stderr)
    check(result.returncode == 0, "appstreamcli validate-tree fails on the package's files")


def lintian(work):
    result = run("lintian", "--fail-on", "error", "--display-info", the_deb(work))
    print(result.stdout, result.stderr)
    check(result.returncode == 0, "lintian reports errors")
    check(not any(line.startswith("E: ") for line in result.stdout.splitlines()), "lintian lists errors")


def main():
    command, args = sys.argv[1], sys.argv[2:]
    {"build": build, "contents": contents, "desktop": desktop, "appstream": appstream,
     "lintian": lintian}[command](*args)
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

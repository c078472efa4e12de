#!/usr/bin/env python3
"""Lays out the Windows application folder around a cross-built kelvane.exe and writes the
portable zip and the per-user NSIS installer.

    package.py --configuration FILE --program kelvane.exe --qt QT_PREFIX --audio AUDIO_PREFIX
               --qt-source-dir DIR --sources "NAME VERSION"... --output DIR [--default]
    package.py names --configuration FILE [--default]     shell assignments of the names
    package.py check FOLDER                               checks a laid-out folder

The folder holds kelvane.exe, the Configuration byte for byte, ffmpeg-win/ffmpeg.exe, the Qt
and MinGW runtime DLLs and the Qt plugins that the program loads (found by following the
executables' imports, so nothing else), all stripped, and licenses/. The check refuses a
folder with a Linux binary in it, an executable that imports a DLL which is neither beside
it nor part of Windows, a plugin missing (the TLS backend among them), or no text of Qt's
licence."""

import argparse
import os
import time
import re
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import describe  # noqa: E402  (packaging/describe.py: names derived from a Configuration)
import pe  # noqa: E402  (packaging/windows/pe.py: PE time stamps)
import sbom  # noqa: E402  (packaging/windows/sbom.py: the bill of materials)

MINGW = "x86_64-w64-mingw32"

# DLLs that come with every Windows 10 and 11; everything else must travel with the program.
SYSTEM_DLLS = {name.lower() for name in """
    advapi32 authz bcrypt comctl32 comdlg32 crypt32 d2d1 d3d11 d3d12 d3d9 dcomp dnsapi dwmapi
    dwrite dxgi gdi32 imm32 iphlpapi kernel32 mpr msvcrt netapi32 ntdll ole32 oleaut32
    secur32 setupapi shcore shell32 shlwapi user32 userenv uxtheme version winmm wtsapi32
    ws2_32 winhttp wininet normaliz dbghelp rpcrt4 propsys cfgmgr32 hid ncrypt
    """.split()}

# The Qt plugins the program needs: the platform, the native style, the ICO reader (the
# window icon) and TLS through Windows' own Schannel, for an https telemetry URL (loaded with
# the first https request only). PNG is inside Qt6Gui.
PLUGINS = [
    ("platforms", ["qwindows.dll"]),
    # Qt 6.4 calls it the Vista style; 6.8 the modern Windows style.
    ("styles", ["qmodernwindowsstyle.dll", "qwindowsvistastyle.dll"]),
    ("imageformats", ["qico.dll"]),
    ("tls", ["qschannelbackend.dll"]),
]

# Folder names in the zip and the installer.
ARCH = "windows-x64"


# The licence of Qt's DLLs, from Qt's source, in licenses/Qt/ of every release.
QT_LICENCE = "LGPL-3.0-only.txt"


class Refused(Exception):
    pass


def imports(path):
    """The DLL names a PE file imports."""
    output = subprocess.run([MINGW + "-objdump", "-p", path], check=True,
                            capture_output=True, text=True).stdout
    return re.findall(r"^\s*DLL Name: (\S+)", output, re.MULTILINE)


def is_system(dll):
    name = dll.lower()
    return name.startswith(("api-ms-win-", "ext-ms-")) or \
        (name.endswith(".dll") and name[:-4] in SYSTEM_DLLS)


def mingw_runtime_dir():
    path = subprocess.run([MINGW + "-g++-posix", "-print-file-name=libstdc++-6.dll"],
                          check=True, capture_output=True, text=True).stdout.strip()
    return os.path.dirname(path)


def find_dll(name, search):
    for folder in search:
        for entry in os.listdir(folder) if os.path.isdir(folder) else []:
            if entry.lower() == name.lower():
                return os.path.join(folder, entry)
    return None


def strip(path):
    subprocess.run([MINGW + "-strip", "--strip-unneeded", path], check=True)


def pe_files(folder):
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            if name.lower().endswith((".exe", ".dll")):
                yield os.path.join(root, name)


def check(folder):
    """Every executable's imports are found where Windows looks (its own folder, and for
    plugins the program's folder) or are part of Windows; every plugin the program needs is
    there; no file is a Linux binary; Qt's licence is there."""
    problems = []
    for subfolder, candidates in PLUGINS:
        if not any(os.path.isfile(os.path.join(folder, subfolder, name)) for name in candidates):
            problems.append("%s/%s is missing" % (subfolder, " or ".join(candidates)))
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                if file.read(4) == b"\x7fELF":
                    problems.append("%s is a Linux binary" % os.path.relpath(path, folder))
    for path in pe_files(folder):
        relative = os.path.relpath(path, folder)
        # A plugin is loaded into kelvane.exe, so its DLLs come from the program's folder;
        # ffmpeg.exe is a program of its own and looks in its own folder.
        own = os.path.dirname(path)
        look_in = [folder] if relative.split(os.sep)[0] in {p for p, _ in PLUGINS} else [own]
        for dll in imports(path):
            if not is_system(dll) and not find_dll(dll, look_in):
                problems.append("%s imports %s, which is not beside it" % (relative, dll))
    # The DLLs' licences travel with them.
    if not os.path.isfile(os.path.join(folder, "licenses", "Qt", QT_LICENCE)):
        problems.append("licenses/Qt/%s is missing" % QT_LICENCE)
    if problems:
        raise Refused("the application folder is not complete:\n  " + "\n  ".join(problems))


def lay_out(arguments, folder):
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(os.path.join(folder, "ffmpeg-win"))
    shutil.copyfile(arguments.program, os.path.join(folder, "kelvane.exe"))
    # Byte for byte: the program reads its identity from it.
    shutil.copyfile(arguments.configuration, os.path.join(folder, "Configuration"))
    shutil.copyfile(os.path.join(arguments.audio, "bin", "ffmpeg.exe"),
                    os.path.join(folder, "ffmpeg-win", "ffmpeg.exe"))
    for subfolder, candidates in PLUGINS:
        for name in candidates:
            source = os.path.join(arguments.qt, "plugins", subfolder, name)
            if os.path.exists(source):
                os.makedirs(os.path.join(folder, subfolder), exist_ok=True)
                shutil.copyfile(source, os.path.join(folder, subfolder, name))
                break
        else:
            raise Refused("Qt has none of %s in plugins/%s" % (", ".join(candidates), subfolder))

    # Follow the imports of the program and its plugins to the DLLs they need.
    search = [os.path.join(arguments.qt, "bin"), mingw_runtime_dir(),
              "/usr/%s/lib" % MINGW]
    pending = [p for p in pe_files(folder) if not p.endswith("ffmpeg.exe")]
    while pending:
        for dll in imports(pending.pop()):
            if is_system(dll) or find_dll(dll, [folder]):
                continue
            source = find_dll(dll, search)
            if not source:
                raise Refused("cannot find %s, which the program needs" % dll)
            target = os.path.join(folder, os.path.basename(source))
            shutil.copyfile(source, target)
            pending.append(target)
    for path in pe_files(folder):
        strip(path)
        # The link times of the program, Qt and FFmpeg: the release's time instead.
        pe.normalize(path, arguments.timestamp)


def sign(arguments, folder):
    """Signs every executable and DLL of the folder; each detached signature is kept as
    signatures/<folder name>/<path>.sig."""
    top = os.path.basename(folder)
    for path in pe_files(folder):
        relative = os.path.relpath(path, folder)
        run_signer(arguments.sign, path, os.path.join(top, relative + ".sig"))


def run_signer(script, path, signature):
    result = subprocess.run(["bash", script, path, signature])
    if result.returncode != 0:
        raise Refused("%s could not be signed" % os.path.basename(path))


def licences(arguments, folder):
    target = os.path.join(folder, "licenses")
    os.makedirs(target)
    copied = []

    def take(source, name):
        if os.path.exists(source):
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copyfile(source, os.path.join(target, name))
            copied.append(name)

    qt_source = arguments.qt_source_dir
    # Qt's DLLs ship under the LGPL: a release without its text is not one to make.
    if not qt_source or not os.path.isfile(os.path.join(qt_source, "LICENSES", QT_LICENCE)):
        raise Refused("no Qt source with its licence texts in %r (--qt-source-dir)"
                      % (qt_source or ""))
    for name in ("LICENSE.LGPL3", "LICENSE.GPL2", "LICENSE.GPL3", "LICENSE.GPL3-EXCEPT",
                 "LICENSE.FDL"):
        take(os.path.join(qt_source, name), os.path.join("Qt", name))
    licences_folder = os.path.join(qt_source, "LICENSES")
    if os.path.isdir(licences_folder):
        for name in sorted(os.listdir(licences_folder)):
            take(os.path.join(licences_folder, name), os.path.join("Qt", name))
    take(os.path.join(qt_source, "debian", "copyright"), os.path.join("Qt", "debian-copyright"))
    audio_licences = os.path.join(arguments.audio, "licenses")
    for package in sorted(os.listdir(audio_licences)):
        for name in sorted(os.listdir(os.path.join(audio_licences, package))):
            take(os.path.join(audio_licences, package, name), os.path.join(package, name))
    # The MinGW runtime DLLs: GCC's runtime library exception and winpthreads' notice.
    for package, debian_package in (("mingw-w64-gcc-runtime", "gcc-mingw-w64-base"),
                                    ("mingw-w64-winpthreads", "mingw-w64-common")):
        take("/usr/share/doc/%s/copyright" % debian_package,
             os.path.join(package, "debian-copyright"))
    take(os.path.join(arguments.audio, "ffmpeg-configuration.txt"),
         os.path.join("ffmpeg", "configure-line.txt"))

    lines = ["Kelvane for Windows is built from these Debian source packages (their exact",
             "sources: 'apt-get source NAME=VERSION' on Debian, or the sources/ folder that",
             "scripts/build-windows.sh --with-sources writes beside this zip):", ""]
    for source in [arguments.qt_source] + arguments.sources:
        lines.append("  " + source)
    lines += ["", "Qt and FFmpeg (with LAME) are used under the GNU Lesser General Public",
              "License; FFmpeg was configured without any GPL or non-free part (its configure",
              "line is in ffmpeg/configure-line.txt). TLS is Windows' own (Schannel), reached",
              "through Qt's tls/qschannelbackend.dll. libogg, libvorbis and Opus are under",
              "BSD-style licences. The DLLs of Qt and of the MinGW runtime may be replaced by",
              "compatible builds of your own; ffmpeg.exe is a program of its own."]
    with open(os.path.join(target, "SOURCES.txt"), "w", newline="\r\n") as file:
        file.write("\n".join(lines) + "\n")


def write_zip(folder, path, top, timestamp):
    """The same folder gives the same bytes: names in sorted order, every entry with the
    release's time and the same permissions, whatever the files' own."""
    if os.path.exists(path):
        os.remove(path)
    # Zip times are local, two-second, 1980 to 2107.
    date_time = time.gmtime(min(max(timestamp, 315532800), 4354819198))[:6]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(root, name)
                entry = zipfile.ZipInfo(os.path.join(top, os.path.relpath(full, folder)),
                                        date_time)
                entry.compress_type = zipfile.ZIP_DEFLATED
                entry.create_system = 3
                entry.external_attr = 0o100644 << 16
                with open(full, "rb") as file:
                    archive.writestr(entry, file.read(), compresslevel=9)


def names(configuration, default):
    document = describe.read_configuration(configuration)
    app = describe.required_text(document, "AppName")
    version = describe.required_text(document, "AppVersion")
    brand = describe.optional_text(document, "BrandName") or ""
    name = describe.DEFAULT_NAME if default else describe.package_name(brand, app)
    if not re.fullmatch(r"[0-9A-Za-z.+~-]+", version) or version.startswith((".", "-")):
        raise describe.Unusable("AppVersion %s cannot name a file" % version)
    # The extensions the program takes, as its file dialog and drops do (each item of the list);
    # only plain ones can name a registry key.
    sources = [item.strip().lower() for item in
               (describe.optional_text(document, "SourceFormatExtension") or "").split(",")]
    sources = [item for item in sources if re.fullmatch(r"[0-9a-z]{1,16}", item)]
    return {"name": name, "version": version, "app": app, "brand": brand or app,
            "sources": ",".join(dict.fromkeys(sources))}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "check":
        try:
            check(sys.argv[2])
        except Refused as error:
            print("package: FAIL: %s" % error, file=sys.stderr)
            return 1
        print("package: %s is complete" % sys.argv[2])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("command", nargs="?", default="build", choices=["build", "names"])
    parser.add_argument("--configuration", required=True)
    parser.add_argument("--default", action="store_true")
    parser.add_argument("--program")
    parser.add_argument("--qt")
    parser.add_argument("--audio")
    parser.add_argument("--qt-source-dir")
    parser.add_argument("--qt-source")
    parser.add_argument("--sources", nargs="*", default=[])
    parser.add_argument("--output")
    parser.add_argument("--work")
    # Signs with this script (packaging/windows/sign.sh), its key from the environment.
    parser.add_argument("--sign")
    # The release's time, written into the PE files and the zip (default: SOURCE_DATE_EPOCH).
    parser.add_argument("--timestamp", type=int,
                        default=os.environ.get("SOURCE_DATE_EPOCH"))
    arguments = parser.parse_args()

    try:
        identity = names(arguments.configuration, arguments.default)
    except describe.Unusable as error:
        print("package: %s %s" % (arguments.configuration, error), file=sys.stderr)
        return 1
    if arguments.command == "names":
        for key, value in identity.items():
            print("%s=%s" % (key.upper(), shell_quote(value)))
        return 0

    if arguments.timestamp is None:
        print("package: no --timestamp and no SOURCE_DATE_EPOCH: the release's time is "
              "needed for its files", file=sys.stderr)
        return 2
    arguments.timestamp = int(arguments.timestamp)
    base = "%s-%s-%s" % (identity["name"], identity["version"], ARCH)
    folder = os.path.join(arguments.work, base)
    os.makedirs(arguments.output, exist_ok=True)
    try:
        lay_out(arguments, folder)
        licences(arguments, folder)
        check(folder)
        if arguments.sign:
            sign(arguments, folder)
    except Refused as error:
        print("package: FAIL: %s" % error, file=sys.stderr)
        return 1
    bill = os.path.join(arguments.output, base + ".cdx.json")
    with open(bill, "w", encoding="utf-8") as file:
        file.write(sbom.document(identity, folder, arguments.qt_source, arguments.qt_source_dir,
                                 arguments.sources, arguments.timestamp))
    print("package: wrote %s" % bill)
    zip_path = os.path.join(arguments.output, base + ".zip")
    write_zip(folder, zip_path, base, arguments.timestamp)
    print("package: wrote %s (%d bytes)" % (zip_path, os.path.getsize(zip_path)))

    import installer  # packaging/windows/installer.py
    setup = os.path.join(arguments.output, base + "-setup.exe")
    installer.build(folder, identity, setup, os.path.join(arguments.work, "installer"),
                    arguments.sign)
    print("package: wrote %s (%d bytes)" % (setup, os.path.getsize(setup)))
    return 0


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    sys.exit(main())

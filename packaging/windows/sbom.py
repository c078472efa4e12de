"""The bill of materials of the Windows application folder, as CycloneDX 1.5 JSON: the program,
and every component that travels inside it with its version, licence, the Debian source
package it was built from and the SHA-256 of the file it is in. The same folder and sources
give the same document: its serial number is derived from its content and its time is the
release's."""

import hashlib
import json
import os
import re
import subprocess
import time
import urllib.parse
import uuid

# Kelvane's own licence, as the Debian package's copyright file gives it.
KELVANE_LICENCE = "LicenseRef-proprietary"

QT_LICENCE = "LGPL-3.0-only"
# What the DLLs and plugins hold; Qt's source names each module's licence options, of which
# the program uses the LGPL.
QT_MODULES = ["Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll", "Qt6Network.dll",
              "platforms/qwindows.dll", "styles/qwindowsvistastyle.dll",
              "styles/qmodernwindowsstyle.dll", "imageformats/qico.dll",
              "tls/qschannelbackend.dll"]
# Libraries Qt's build compiles into its DLLs from its own source tree (src/3rdparty), named
# by the folder whose qt_attribution.json describes them.
QT_BUNDLED = ["harfbuzz-ng", "pcre2", "libpng", "zlib", "double-conversion"]

# Statically linked into ffmpeg.exe: (Debian source package, name, licence).
AUDIO_LIBRARIES = [("lame", "LAME", "LGPL-2.0-or-later"),
                   ("libogg", "libogg", "BSD-3-Clause"),
                   ("libvorbis", "libvorbis", "BSD-3-Clause"),
                   ("opus", "Opus", "BSD-3-Clause")]
FFMPEG_LICENCE = "LGPL-2.1-or-later"

# The MinGW runtime DLLs: (file, Debian binary package that names the source, name, licence).
MINGW_RUNTIME = [
    ("libstdc++-6.dll", "g++-mingw-w64-x86-64-posix", "libstdc++",
     "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("libgcc_s_seh-1.dll", "gcc-mingw-w64-x86-64-posix", "libgcc",
     "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("libwinpthread-1.dll", "mingw-w64-x86-64-dev", "winpthreads", "MIT"),
]
# zlib, linked statically into kelvane.exe and ffmpeg.exe from Debian's MinGW build of it.
ZLIB_PACKAGE = "libz-mingw-w64-dev"


def upstream(version):
    """The upstream version in a Debian version: no epoch, no revision, no +dfsg."""
    version = version.split(":", 1)[-1]
    if "-" in version:
        version = version.rsplit("-", 1)[0]
    return re.sub(r"[+~](dfsg|ds|repack)[0-9.]*$", "", version)


def purl(source, version):
    return "pkg:deb/debian/%s@%s?arch=source" % (source, urllib.parse.quote(version, safe=""))


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def source_of(binary_package):
    """(source package, version) of an installed Debian package."""
    output = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}",
                             binary_package], check=True, capture_output=True,
                            text=True).stdout.split()
    return output[0], output[1]


def binary_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], check=True,
                          capture_output=True, text=True).stdout.strip()


def component(ref, kind, name, version, licence, source=None, files=(), folder=None,
              description=None):
    entry = {"bom-ref": ref, "type": kind, "name": name, "version": version,
             "licenses": [{"expression": licence}]}
    if description:
        entry["description"] = description
    if source:
        entry["purl"] = purl(*source)
        entry["properties"] = [{"name": "debian:source", "value": "%s %s" % source}]
    present = [f for f in files if folder and os.path.exists(os.path.join(folder, f))]
    if present:
        entry["hashes"] = [{"alg": "SHA-256", "content": sha256(os.path.join(folder, f))}
                           for f in present]
        entry.setdefault("properties", []).extend(
            {"name": "kelvane:file", "value": f} for f in present)
    return entry


def qt_bundled(qt_source_dir, qt_source):
    found = []
    for folder in QT_BUNDLED:
        path = os.path.join(qt_source_dir, "src", "3rdparty", folder, "qt_attribution.json")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as file:
            attribution = json.load(file, strict=False)
        if isinstance(attribution, list):
            attribution = attribution[0]
        found.append({"bom-ref": "qt-3rdparty-" + folder, "type": "library",
                      "name": attribution.get("Name", folder),
                      "version": attribution.get("Version", "unknown"),
                      "licenses": [{"expression": attribution.get("LicenseId", "NOASSERTION")
                                    .replace(" and ", " AND ").replace(" or ", " OR ")}],
                      "description": "compiled into Qt's DLLs from Qt's own source",
                      "properties": [{"name": "debian:source", "value": qt_source}]})
    return found


def document(identity, folder, qt_source, qt_source_dir, sources, timestamp):
    """identity: the names of package.py; qt_source: "qt6-base VERSION"; sources: "NAME
    VERSION" of FFmpeg and its libraries."""
    qt_package, qt_version = qt_source.split()
    versions = dict(source.split() for source in sources)
    ffmpeg_version = versions["ffmpeg"]

    qt = component("qt", "framework", "Qt", upstream(qt_version), QT_LICENCE,
                   (qt_package, qt_version), description="Qt for Windows, built from Debian's "
                   "source of qtbase")
    qt["components"] = [
        component("qt-" + os.path.basename(module)[:-4], "library",
                  os.path.basename(module)[:-4], upstream(qt_version), QT_LICENCE,
                  (qt_package, qt_version), [module], folder)
        for module in QT_MODULES if os.path.exists(os.path.join(folder, module))
    ] + qt_bundled(qt_source_dir, qt_source)

    ffmpeg = component("ffmpeg", "application", "FFmpeg", upstream(ffmpeg_version),
                       FFMPEG_LICENCE, ("ffmpeg", ffmpeg_version), ["ffmpeg-win/ffmpeg.exe"],
                       folder, "the converter, configured without GPL and non-free parts")
    ffmpeg["components"] = [
        component(package, "library", name, upstream(versions[package]), licence,
                  (package, versions[package]),
                  description="linked statically into ffmpeg.exe")
        for package, name, licence in AUDIO_LIBRARIES if package in versions
    ]

    zlib_source = source_of(ZLIB_PACKAGE)
    zlib = component("zlib", "library", "zlib", upstream(zlib_source[1]), "Zlib", zlib_source,
                     description="linked statically into kelvane.exe and ffmpeg.exe")
    runtime = []
    for file, package, name, licence in MINGW_RUNTIME:
        source = source_of(package)
        # Debian's gcc-mingw-w64 source is versioned on its own; its binary packages carry
        # GCC's version first (12.2.0-14+25.2).
        version = upstream(source[1])
        if source[0] == "gcc-mingw-w64":
            version = binary_version(package).split("-", 1)[0]
        runtime.append(component("mingw-" + name, "library", name, version,
                                 licence, source, [file], folder,
                                 "MinGW-w64 runtime"))

    program = component("kelvane", "application", identity["app"], identity["version"],
                        KELVANE_LICENCE, files=["kelvane.exe"], folder=folder)
    program["supplier"] = {"name": identity["brand"]}
    components = [qt, ffmpeg, zlib] + runtime
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(timestamp)),
            "component": program,
            "tools": {"components": [{"type": "application", "name": "build-windows.sh",
                                      "group": "kelvane"}]},
        },
        "components": components,
        "dependencies": [
            {"ref": "kelvane", "dependsOn": [c["bom-ref"] for c in components]},
            {"ref": "ffmpeg", "dependsOn": [c["bom-ref"] for c in ffmpeg["components"]]},
            {"ref": "qt", "dependsOn": [c["bom-ref"] for c in qt["components"]]},
        ],
    }
    text = json.dumps(bom, indent=2, sort_keys=True)
    bom["serialNumber"] = "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL,
                                                     "kelvane-sbom:" + text)
    return json.dumps(bom, indent=2, sort_keys=True) + "\n"

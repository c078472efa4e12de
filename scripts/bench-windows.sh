#!/usr/bin/env bash
# Figures for the Windows program under Wine (bench/wine_bench.py), after building it with
# scripts/build-windows.sh: start-up and memory against a minimal Qt window built the same way,
# a 10-minute FLAC to MP3 against the bundled ffmpeg.exe run directly, and an album of twelve
# files converted at once against ffmpeg.exe run on them in turn and in parallel
# (bench/album_bench.py). Also prints the sizes of the zip and the installer.
# KELVANE_WINDOWS_APP_BEFORE=DIR (an earlier build's unpacked zip) starts that program in turn
# with this one, for figures before and after a change.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh --tests > /dev/null
. scripts/build-dir.sh
linux_build="$(KELVANE_QT_VERSION=6 build_dir)"
cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_QT_VERSION=6 > /dev/null
cmake --build "$linux_build" --target telemetry-server --parallel "$(nproc)" > /dev/null
. <(python3 packaging/windows/package.py names --default --configuration deploy/Configuration)
base="$NAME-$VERSION-windows-x64"
work="$(mktemp -d /tmp/kelvane-windows-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
unzip -q "dist/$base.zip" -d "$work"
echo "bench-windows: zip $(stat -c %s "dist/$base.zip") bytes, installer" \
     "$(stat -c %s "dist/$base-setup.exe") bytes, unpacked $(du -sb "$work/$base" | cut -f1) bytes"
export KELVANE_WINDOWS_APP="$work/$base" KELVANE_E2E_PORT=47800 PYTHONDONTWRITEBYTECODE=1 \
       KELVANE_E2E_SERVER="$PWD/$linux_build/tests/telemetry-server" \
       KELVANE_BENCH_BUILDS="Qt 6=$linux_build"
KELVANE_WINDOWS_MINIMAL="$PWD/build-windows/bench/minimal-window.exe" \
    /usr/bin/python3 bench/wine_bench.py
/usr/bin/python3 bench/album_bench.py

#!/usr/bin/env bash
# Retakes docs/screenshot.png, the window mid-conversion, through the end-to-end suite (its
# cancel path holds a job at 42 % with a stand-in converter), and docs/album.png, the window
# mid-batch (the album suite's Cancel case). Run scripts/test.sh once first.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p docs
KELVANE_E2E_SCREENSHOT="$PWD/docs/screenshot.png" \
    ctest --test-dir build -R e2e_user_paths --output-on-failure
KELVANE_E2E_ALBUM_SCREENSHOT="$PWD/docs/album.png" \
    ctest --test-dir build -R e2e_album.test_cancel_mid_batch --output-on-failure
# The window at 100 % and 200 %, side by side: the Linux program in Xvfb, and the Windows
# program under Wine once scripts/test-windows.sh has made its zip.
set -a
. build/e2e.env
set +a
/usr/bin/python3 scripts/screenshot_scales.py docs/window-scales-linux.png
zip="$(ls dist/*-windows-x64.zip 2>/dev/null | head -n 1 || true)"
if [ -n "$zip" ]; then
    unpacked="$(mktemp -d)"
    trap 'rm -rf "$unpacked"' EXIT
    unzip -q "$zip" -d "$unpacked"
    KELVANE_E2E_PORT=47800 /usr/bin/python3 scripts/screenshot_scales.py \
        docs/window-scales-windows.png --windows "$unpacked"/*/
fi

#!/usr/bin/env bash
# Builds Kelvane for Windows (scripts/build-windows.sh, tests included) and tests it under Wine
# in Xvfb, each Wine prefix fresh and under a temporary folder:
#   1. the unit tests, cross-built, through ctest (the identifier and system-fact cases again
#      with Wine pretending to be Windows 7, 8.1 and 10);
#   2. the portable zip's folder: every DLL an executable imports is there, no Linux binary;
#   3. end to end, the zip's kelvane.exe driven through its real window, with the test server
#      and with the telemetry collector; and a zip built with an https telemetry URL, against
#      the collector behind TLS and through the system's proxy;
#   4. signing, with a throw-away certificate authority and a time-stamping server on
#      127.0.0.1: the signing script's keys and refusals, then the deployer's program built
#      signed, its release folder checked;
#   5. the installers of the default and of a deployer's program, side by side, upgraded and
#      uninstalled (the deployer's installed files and uninstaller signed).
# The zip and installers go to dist/, the https program's to dist/https/, the deployer's signed
# release to dist/deployer/.
# With arguments, only ctest runs, with them (for example: scripts/test-windows.sh -R json).
#
# --prebuilt DIR runs 3 and 5 only, under this machine's Wine, with the zip and installers that
# an earlier run left in DIR (laid out as dist/): CI builds them once and tries them again under
# Debian 13's Wine 10 in a fresh root. --packages-only installs what the tests need, then stops.
set -euo pipefail
cd "$(dirname "$0")/.."
prebuilt=""
packages_only=0
case "${1:-}" in
    --prebuilt) prebuilt="$(realpath "$2")"; shift 2 ;;
    --packages-only) packages_only=1 ;;
esac

started=$SECONDS
step_started=$SECONDS
step() {
    echo "test-windows: $1 took $((SECONDS - step_started)) s (total $((SECONDS - started)) s)"
    step_started=$SECONDS
}

# What the tests need here: the Linux build's packages (its telemetry server and collector
# answer the program), Wine, an X server and what drives the window.
scripts/install-deps.sh
export DEBIAN_FRONTEND=noninteractive
missing=()
# nsis: the upgrade test makes an older version's installer to upgrade from.
# osslsigncode and the rest: the signing tests, with a software token standing in for a hardware
# one, and the bill of materials' validator.
for package in wine wine64 xvfb xdotool unzip nsis osslsigncode openssl python3-jsonschema \
        softhsm2 opensc libengine-pkcs11-openssl; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi
# The bill of materials' schema, fetched here: CI runs the tests with loopback only.
[ -n "$prebuilt" ] || /usr/bin/python3 tests/packaging/validate_sbom.py --fetch
[ $packages_only = 0 ] || exit 0

if [ -z "$prebuilt" ]; then
    bash scripts/build-windows.sh --tests
    step "the Windows build"
fi

# The Linux telemetry server that the end-to-end tests answer the program with.
. scripts/build-dir.sh
use_ccache
linux_build="$(KELVANE_QT_VERSION=6 build_dir)"
cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_QT_VERSION=6 \
    "${ccache_option[@]}" > /dev/null
cmake --build "$linux_build" --target telemetry-server kelvane-collector --parallel "$(nproc)" \
    > /dev/null
echo "test-windows: $(wine --version) on $(. /etc/os-release && echo "$PRETTY_NAME")"

work="$(mktemp -d /tmp/kelvane-windows-test.XXXXXX)"
xvfb_pid=""
tsa_pid=""
cleanup() {
    local status=$?
    [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true
    for prefix in "$work"/prefixes/*/prefix; do
        [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    done
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One X server for the unit tests; the end-to-end suites start their own.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$work/display" > /dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"

. <(python3 packaging/windows/package.py names --default --configuration deploy/Configuration)
base="$NAME-$VERSION-windows-x64"
if [ -z "$prebuilt" ]; then
    qt_prefix="$(cat build-windows/qt-prefix)"
    runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
    (
        cd build-windows
        KELVANE_WINE_PREFIXES="$work/prefixes" \
        WINEPATH="Z:${qt_prefix//\//\\}\\bin;Z:${runtime//\//\\};Z:\\usr\\x86_64-w64-mingw32\\lib" \
            ctest --output-on-failure --parallel "$(nproc)" "$@"
    )
    step "the unit tests under Wine"
    [ $# -eq 0 ] || exit 0
fi

artefacts="${prebuilt:-$PWD/dist}"
unzip -q "$artefacts/$base.zip" -d "$work/zip"
if [ -z "$prebuilt" ]; then
    python3 packaging/windows/package.py check "$work/zip/$base"
    step "the zip's application folder"
fi

export KELVANE_E2E_SERVER="$PWD/$linux_build/tests/telemetry-server"
# The port the default build sends to.
export KELVANE_E2E_PORT=47800
export KELVANE_WINDOWS_APP="$work/zip/$base"
export PYTHONDONTWRITEBYTECODE=1
(cd tests/windows && /usr/bin/python3 -m unittest -v test_wine_program)
step "the zip's program end to end under Wine"
(cd tests/windows && /usr/bin/python3 -m unittest -v test_wine_window)
step "the zip's window at 100-200 % and by keyboard under Wine"
(cd tests/windows && /usr/bin/python3 -m unittest -v test_wine_album)
step "the zip's program with an album under Wine: several files, one window, a batch"

# The same program against the telemetry collector of the Linux build.
KELVANE_COLLECTOR="$PWD/$linux_build/collector/kelvane-collector" \
    /usr/bin/python3 collector/tests/windows/test_wine_with_collector.py -v
step "the zip's program under Wine against the collector"

# The program as a deployer builds it for the Internet: an https telemetry URL, its events
# through TLS (Schannel) to the collector behind a TLS end, checked against an authority that
# only the test's Wine prefix trusts, and through the system's proxy.
https_port=47843
if [ -z "$prebuilt" ]; then
    rm -rf dist/https
    bash scripts/build-windows.sh --output dist/https \
        --telemetry-url "https://telemetry.kelvane.test:$https_port/API/" > "$work/https-build.log" \
        || { cat "$work/https-build.log" >&2; exit 1; }
fi
unzip -q "$artefacts/https/$base.zip" -d "$work/https"
(
    export KELVANE_WINDOWS_APP="$work/https/$base" KELVANE_HTTPS_PORT=$https_port \
        KELVANE_E2E_PORT=47801 KELVANE_COLLECTOR="$PWD/$linux_build/collector/kelvane-collector"
    cd tests/windows && /usr/bin/python3 -m unittest -v test_wine_https
)
step "the program with an https URL under Wine: TLS, refused certificates, the system's proxy"

# A deployer's program beside the default one, signed as a deployer signs a release.
if [ -z "$prebuilt" ]; then
    /usr/bin/python3 -m unittest -v tests/packaging/test_pe.py
    bash tests/packaging/test_signing.sh
    step "time stamps in program files; the signing script's keys and refusals"
    bash tests/packaging/signing-pki.sh "$work/pki" > /dev/null
    python3 tests/packaging/tsa_server.py --config "$work/pki/tsa.cnf" \
        --port-file "$work/tsa.port" > /dev/null 2> "$work/tsa.log" &
    tsa_pid=$!
    for _ in $(seq 100); do [ -s "$work/tsa.port" ] && break; sleep 0.1; done
    rm -rf dist/deployer
    bash scripts/build-windows.sh --configuration tests/windows/deployer/Configuration \
        --output dist/deployer --sign-pkcs12 "$work/pki/signer.p12" \
        --sign-password-file "$work/pki/password.txt" \
        --timestamp-url "http://127.0.0.1:$(cat "$work/tsa.port")"
    export KELVANE_SIGNING_CA="$work/pki/ca.pem"
    (cd tests/windows && KELVANE_SIGNED_RELEASE="$OLDPWD/dist/deployer" \
        /usr/bin/python3 -m unittest -v test_signed_release)
    step "the deployer's program, built and signed"
fi
export KELVANE_WINDOWS_SETUP="$artefacts/$base-setup.exe"
export KELVANE_WINDOWS_DEPLOYER_SETUP
KELVANE_WINDOWS_DEPLOYER_SETUP="$(ls "$artefacts"/deployer/*-setup.exe)"
(cd tests/windows && /usr/bin/python3 -m unittest -v test_installer)
step "the installers under Wine"

#!/usr/bin/env bash
# Before a release: builds the committed tree twice and compares the results byte for byte.
#   - the Windows zip, installer, BUILD-INFO and SHA256SUMS, unsigned, from two clones in
#     different folders, one after the other (so at different times);
#   - the Debian packages (the program and the collector), from two runs of scripts/package.sh.
# Then a release signed with a throw-away key is checked by scripts/verify-release.sh, which
# rebuilds it in a third clone and attaches its signatures.
# Prints each file as "same" or "DIFFERS"; exit status 0 only if all are the same.
#
#   scripts/check-reproducible.sh [--windows-only | --debian-only]
set -euo pipefail
cd "$(dirname "$0")/.."
source_tree="$PWD"
windows=1
debian=1
case "${1:-}" in
    --windows-only) debian=0 ;;
    --debian-only) windows=0 ;;
    "") ;;
    *) echo "usage: scripts/check-reproducible.sh [--windows-only | --debian-only]" >&2; exit 2 ;;
esac

work="$(mktemp -d /var/tmp/kelvane-reproducible.XXXXXX)"
tsa_pid=""
cleanup() {
    [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

differ=0
compare() {
    local first="$1" second="$2" name
    while read -r name; do
        if cmp -s "$first/$name" "$second/$name"; then
            echo "  same      $name"
        else
            echo "  DIFFERS   $name"
            differ=$((differ + 1))
        fi
    done < <(cd "$first" && find . -type f -printf '%P\n' | LC_ALL=C sort)
    if [ "$(cd "$first" && find . -type f | LC_ALL=C sort)" != \
         "$(cd "$second" && find . -type f | LC_ALL=C sort)" ]; then
        echo "  DIFFERS   the two builds made different sets of files"
        differ=$((differ + 1))
    fi
}

if [ $windows = 1 ]; then
    for build in one two; do
        git clone --quiet "$source_tree" "$work/clone-$build"
        echo "check-reproducible: Windows build $build in $work/clone-$build"
        bash "$work/clone-$build/scripts/build-windows.sh" --output "$work/windows-$build" \
            > "$work/windows-$build.log" 2>&1 \
            || { tail -n 40 "$work/windows-$build.log"; exit 1; }
        # The second build's clock is at least a second later.
        sleep 1
    done
    echo "check-reproducible: the two unsigned Windows builds:"
    compare "$work/windows-one" "$work/windows-two"

    # A release signed with a throw-away key and a local time-stamping server, then verified
    # by a rebuild that attaches its signatures.
    bash tests/packaging/signing-pki.sh "$work/pki" > /dev/null
    python3 tests/packaging/tsa_server.py --config "$work/pki/tsa.cnf" \
        --port-file "$work/tsa.port" > /dev/null 2>&1 &
    tsa_pid=$!
    for _ in $(seq 100); do [ -s "$work/tsa.port" ] && break; sleep 0.1; done
    bash "$work/clone-one/scripts/build-windows.sh" --output "$work/signed" \
        --sign-pkcs12 "$work/pki/signer.p12" --sign-password-file "$work/pki/password.txt" \
        --timestamp-url "http://127.0.0.1:$(cat "$work/tsa.port")" > "$work/signed.log" 2>&1 \
        || { tail -n 40 "$work/signed.log"; exit 1; }
    echo "check-reproducible: a signed release, rebuilt with its signatures attached:"
    bash scripts/verify-release.sh "$work/signed" || differ=$((differ + 1))
fi

if [ $debian = 1 ]; then
    for build in one two; do
        echo "check-reproducible: Debian packages, build $build"
        mkdir -p "$work/deb-$build"
        scripts/package.sh --output "$work/deb-$build" > "$work/deb-$build.log" 2>&1 \
            || { tail -n 40 "$work/deb-$build.log"; exit 1; }
        scripts/package.sh --collector --output "$work/deb-$build" >> "$work/deb-$build.log" 2>&1 \
            || { tail -n 40 "$work/deb-$build.log"; exit 1; }
        sleep 1
    done
    echo "check-reproducible: the two runs of scripts/package.sh:"
    compare "$work/deb-one" "$work/deb-two"
fi

if [ $differ -gt 0 ]; then
    echo "check-reproducible: FAIL: $differ differences"
    exit 1
fi
echo "check-reproducible: PASS"

#!/usr/bin/env bash
# The Windows build's cache entries: a build stopped half-way leaves nothing that passes for an
# entry, and an entry changed, cut short or added to afterwards is found out. Entries taken from
# a seed work in any cache folder, and a seed that is not whole and right is not used.
set -euo pipefail
. "$(dirname "$0")/../../packaging/windows/cache-entry.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Gives one byte another value (a fixed byte would change nothing where the file already held it,
# once in 256 files of random bytes).
flip_byte() {  # FILE OFFSET
    local old
    old="$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')"
    # shellcheck disable=SC2059  # the format is the byte
    printf "$(printf '\\%03o' $((old ^ 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# A build as build-windows.sh makes one: files written into NAME.partial over a while, then
# sealed. $1 is how long it pauses between its two halves.
build() {
    local entry="$1" pause="$2"
    mkdir -p "$entry.partial/bin" "$entry.partial/lib"
    echo "first half" > "$entry.partial/bin/program.exe"
    : > "$entry.partial/ready-for-kill"
    # Short sleeps, so that killing the build leaves no long-lived child holding the output.
    local tick
    for ((tick = 0; tick < pause * 20; ++tick)); do sleep 0.05; done
    head -c 100000 /dev/urandom > "$entry.partial/lib/library.a"
    seal "$entry.partial" "$entry"
}

# Stopped half-way (SIGKILL, as a machine going down): no entry, and a rerun makes a whole one.
entry="$work/stopped"
build "$entry" 30 &
builder=$!
for _ in $(seq 100); do [ -e "$entry.partial/ready-for-kill" ] && break; sleep 0.05; done
kill -KILL "$builder"
wait "$builder" 2>/dev/null || true
[ ! -e "$entry" ] || fail "a stopped build left $entry"
! intact "$entry" || fail "a stopped build's entry counts as intact"
clear_partials "$work"
[ ! -e "$entry.partial" ] || fail "the stopped build's staging folder was not cleared"
build "$entry" 0
intact "$entry" || fail "the rebuilt entry is not intact"
[ -f "$entry/lib/library.a" ] || fail "the rebuilt entry lacks its second half"

# Each kind of damage to a whole entry, one per copy. A copy left alone stays intact.
damages=(
    "untouched|true"
    "a file changed|echo changed > bin/program.exe"
    "a byte flipped|flip_byte lib/library.a 500"
    "a file cut short|truncate -s 50000 lib/library.a"
    "a file missing|rm lib/library.a"
    "a file added|echo stray > bin/stray.dll"
    "the manifest missing|rm .manifest"
    "the manifest cut short|sed -i '\$d' .manifest"
    "the manifest emptied|: > .manifest"
)
for row in "${damages[@]}"; do
    name="${row%%|*}"
    damage="${row#*|}"
    copy="$work/copy"
    rm -rf "$copy"
    cp -a "$entry" "$copy"
    (cd "$copy" && eval "$damage")
    if [ "$name" = untouched ]; then
        intact "$copy" || fail "$name: an untouched copy is not intact"
    else
        ! intact "$copy" || fail "$name: not found out"
        message="$(check_entry "$copy" "thing" 2>&1 || true)"
        case "$message" in
            *"incomplete or changed; building it again"*) ;;
            *) fail "$name: no word that it is built again (got '$message')" ;;
        esac
    fi
done

# An entry that is not there at all is built without a warning.
message="$(check_entry "$work/never-built" "thing" 2>&1 || true)"
[ -z "$message" ] || fail "a missing entry gave a warning: $message"

# --- Seeds --------------------------------------------------------------------------------------
# An entry made in one cache folder, whose text files name that folder as Qt's .prl and .pc files
# do, exported as a seed and taken into another folder.
origin="$work/origin cache"
mkdir -p "$origin/qt-1.0-abc.partial/lib/pkgconfig" "$origin/qt-1.0-abc.partial/bin"
printf 'prefix=%s/qt-1.0-abc\nlibdir=${prefix}/lib\n' "$origin" \
    > "$origin/qt-1.0-abc.partial/lib/pkgconfig/Qt6Core.pc"
printf 'QMAKE_PRL_BUILD_DIR = %s/build/qt-1.0-abc/src/corelib\n' "$origin" \
    > "$origin/qt-1.0-abc.partial/lib/Qt6Core.prl"
# A binary file that names the folder stays as it is.
printf 'MZ\0\0%s/src/qfile.cpp\0' "$origin" > "$origin/qt-1.0-abc.partial/bin/Qt6Core.dll"
printf '[Paths]\nPrefix=../\nHostPrefix=%s\nHostData=%s\n' \
    "$(realpath -m --relative-to="$origin/qt-1.0-abc/bin" /usr)" \
    "$(realpath -m --relative-to=/usr "$origin/qt-1.0-abc")" \
    > "$origin/qt-1.0-abc.partial/bin/target_qt.conf"
seal "$origin/qt-1.0-abc.partial" "$origin/qt-1.0-abc"
seed="$work/seed"
mkdir -p "$seed"
export_to_seed "$origin/qt-1.0-abc" "$seed"
(cd "$seed" && sha256sum -- *.tar.xz > SHA256SUMS)
first="$(sha256sum < "$seed/qt-1.0-abc.tar.xz")"
export_to_seed "$origin/qt-1.0-abc" "$seed"
[ "$(sha256sum < "$seed/qt-1.0-abc.tar.xz")" = "$first" ] \
    || fail "exporting the same entry twice gave two archives"

# Taken into a cache folder at another depth: checked, rewritten, sealed anew.
cache="$work/elsewhere/deeper/cache"
mkdir -p "$cache"
chmod -R a-w "$seed"
message="$(take_from_seed "$seed" "$cache" qt-1.0-abc Qt 2>&1)" \
    || fail "a good seed entry was not taken: $message"
case "$message" in
    *"Qt taken from the seed"*"made in $origin, 3 text files now name $cache"*) ;;
    *) fail "taking from the seed said '$message'" ;;
esac
intact "$cache/qt-1.0-abc" || fail "the entry taken from the seed is not intact"
grep -qx "prefix=$cache/qt-1.0-abc" "$cache/qt-1.0-abc/lib/pkgconfig/Qt6Core.pc" \
    || fail "the .pc file does not name the new folder: $(cat "$cache/qt-1.0-abc/lib/pkgconfig/Qt6Core.pc")"
grep -qF "$cache/build/qt-1.0-abc/src/corelib" "$cache/qt-1.0-abc/lib/Qt6Core.prl" \
    || fail "the .prl file does not name the new folder"
cmp -s "$origin/qt-1.0-abc/bin/Qt6Core.dll" "$cache/qt-1.0-abc/bin/Qt6Core.dll" \
    || fail "a binary file was changed"
[ "$(cat "$cache/qt-1.0-abc/.origin")" = "$cache" ] || fail ".origin does not name the new folder"
conf="$cache/qt-1.0-abc/bin/target_qt.conf"
[ "$(realpath -m "$cache/qt-1.0-abc/bin/$(sed -n 's/^HostPrefix=//p' "$conf")")" = /usr ] \
    || fail "qmake's HostPrefix does not lead to /usr: $(cat "$conf")"
[ "$(realpath -m "/usr/$(sed -n 's/^HostData=//p' "$conf")")" = "$cache/qt-1.0-abc" ] \
    || fail "qmake's HostData does not lead to the entry: $(cat "$conf")"
[ -z "$(find "$cache" -name '*.partial')" ] || fail "taking from the seed left a staging folder"
# The seed is only read.
[ "$(sha256sum < "$seed/qt-1.0-abc.tar.xz")" = "$first" ] || fail "the seed was changed"

# An entry rebuilt in another folder compares as the same; a changed file is named.
result="$(compare_with_seed "$seed" "$cache/qt-1.0-abc")" || fail "compare: $result"
case "$result" in "same qt-1.0-abc (4 files; 3 of them"*) ;; *) fail "compare said '$result'" ;; esac
chmod u+w "$cache/qt-1.0-abc/lib/Qt6Core.prl"
echo "# changed" >> "$cache/qt-1.0-abc/lib/Qt6Core.prl"
echo extra > "$cache/qt-1.0-abc/bin/extra.dll"
if result="$(compare_with_seed "$seed" "$cache/qt-1.0-abc")"; then
    fail "a changed entry compared as the same"
fi
case "$result" in
    *"differs: lib/Qt6Core.prl"*"only here: bin/extra.dll"*|*"only here: bin/extra.dll"*"differs: lib/Qt6Core.prl"*) ;;
    *) fail "compare did not name the changed and the added file: '$result'" ;;
esac

# Seeds that must not be used, one per row: the entry is then built from source, the cache
# holds nothing of the seed's, and one line says why.
bad_seed() {
    local name="$1" make="$2" expected="$3" bad="$work/bad-seed" into="$work/bad-cache"
    chmod -R u+w "$work"
    rm -rf "$bad" "$into"
    mkdir -p "$into"
    cp -a "$seed" "$bad"
    (cd "$bad" && eval "$make")
    if message="$(take_from_seed "$bad" "$into" qt-1.0-abc Qt 2>&1)"; then
        fail "$name: the entry was taken"
    fi
    [ "$(printf '%s\n' "$message" | wc -l)" = 1 ] || fail "$name: not one line: $message"
    case "$message" in
        *"Qt not taken from the seed: "*"$expected"*) ;;
        *) fail "$name: said '$message', not '$expected'" ;;
    esac
    [ -z "$(ls -A "$into")" ] || fail "$name: the cache holds $(ls -A "$into")"
}
# An archive that holds the same files as another one, for rows that need a whole manifest.
repack() {  # COMMAND: changes the unpacked entry, then packs it again under its name
    mkdir unpacked && tar -xJf qt-1.0-abc.tar.xz -C unpacked && (cd unpacked && eval "$1") &&
        tar -cJf qt-1.0-abc.tar.xz -C unpacked . && rm -rf unpacked &&
        sha256sum -- *.tar.xz > SHA256SUMS
}
bad_seeds=(
    "no such key|mv qt-1.0-abc.tar.xz qt-1.0-def.tar.xz; sha256sum -- *.tar.xz > SHA256SUMS|has no entry qt-1.0-abc"
    "a wrong digest|printf '0%.0s' {1..64} > SHA256SUMS; echo '  qt-1.0-abc.tar.xz' >> SHA256SUMS|does not match its digest"
    "no SHA256SUMS|rm SHA256SUMS|gives no digest"
    "a byte flipped|flip_byte qt-1.0-abc.tar.xz 100|does not match its digest"
    "a bad manifest|repack 'echo changed >> qt-1.0-abc/lib/Qt6Core.prl'|does not hold a whole entry"
    "a file outside the entry|repack 'echo x > stray'|does not hold a whole entry"
    "a link out of the entry|repack 'ln -s /etc/passwd qt-1.0-abc/bin/link'|does not hold a whole entry"
    "not an archive|echo text > qt-1.0-abc.tar.xz; sha256sum -- *.tar.xz > SHA256SUMS|does not hold a whole entry"
    "a missing seed|cd .. && rm -rf bad-seed|there is no seed folder"
)
for row in "${bad_seeds[@]}"; do
    IFS='|' read -r name make expected <<< "$row"
    bad_seed "$name" "$make" "$expected"
done
# A seed folder that cannot be read, as another user than root finds it.
if [ "$(id -u)" -ne 0 ]; then
    bad_seed "an unreadable seed" "chmod 0 ." "cannot be read"
fi
chmod -R u+w "$work"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "cache entries: all cases passed"

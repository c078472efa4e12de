#!/usr/bin/env bash
# The Windows build's cache entries: a build stopped half-way leaves nothing that passes for an
# entry, and an entry changed, cut short or added to afterwards is found out.
set -euo pipefail
. "$(dirname "$0")/../../packaging/windows/cache-entry.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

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
    "a byte flipped|printf 'X' | dd of=lib/library.a bs=1 seek=500 conv=notrunc status=none"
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

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "cache entries: all cases passed"

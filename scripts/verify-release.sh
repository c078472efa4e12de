#!/usr/bin/env bash
# Checks that a Windows release folder (what scripts/build-windows.sh left in its --output) was
# built from the source it names: rebuilds that commit in a fresh clone with the same options,
# attaches the release's published signatures (signatures/) to the fresh unsigned files instead
# of signing them, and compares every file of the release byte for byte. Needs no key.
#
#   scripts/verify-release.sh DIR [--repository REPO]
#
# REPO is where the commit is cloned from (default: the repository this script is in). The
# release's own Configuration is taken from its zip. Qt and FFmpeg come from the same Debian
# sources and build the same way; the tools are best the same versions as BUILD-INFO names
# (this machine's are printed beside them). Exit status 0 only if every file matches.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

release=""
repository="$here"
while [ $# -gt 0 ]; do
    case "$1" in
        --repository) repository="$2"; shift 2 ;;
        -*) echo "verify-release: unknown option '$1'" >&2; exit 2 ;;
        *) release="$(realpath "$1")"; shift ;;
    esac
done
[ -n "$release" ] || { echo "usage: scripts/verify-release.sh DIR [--repository REPO]" >&2; exit 2; }
info="$release/BUILD-INFO"
[ -r "$info" ] && [ -r "$release/SHA256SUMS" ] \
    || { echo "verify-release: $release has no BUILD-INFO and SHA256SUMS: not a release folder" >&2; exit 2; }

field() { awk -v key="$1" '$1 == key { sub(/^[^ ]+ /, ""); print; exit }' "$info"; }
commit="$(field commit)"
[[ "$commit" =~ ^[0-9a-f]{40}$ ]] || { echo "verify-release: BUILD-INFO names no commit" >&2; exit 2; }
if [ -n "$(field changes)" ]; then
    echo "verify-release: the release was built with uncommitted changes; it cannot be rebuilt" >&2
    exit 1
fi

# The release's own files, checked against its SHA256SUMS before anything else.
(cd "$release" && sha256sum --quiet -c SHA256SUMS) \
    || { echo "verify-release: the release's files do not match its own SHA256SUMS" >&2; exit 1; }

work="$(mktemp -d /var/tmp/kelvane-verify.XXXXXX)"
trap 'rm -rf "$work"' EXIT
echo "verify-release: rebuilding $commit from $repository in $work"
git clone --quiet --no-checkout "$repository" "$work/source"
git -C "$work/source" checkout --quiet "$commit"

options=(--output "$work/output")
if [ "$(field configuration)" = deployer ]; then
    zip="$(ls "$release"/*-windows-x64.zip)"
    top="$(basename "$zip" .zip)"
    unzip -q -p "$zip" "$top/Configuration" > "$work/Configuration"
    options+=(--configuration "$work/Configuration")
fi
url="$(field telemetry-url)"
[ "$url" = default ] || options+=(--telemetry-url "$url")
[ ! -d "$release/signatures" ] || options+=(--attach-signatures "$release/signatures")

echo "verify-release: tools of the release, and of this machine:"
grep '^tool ' "$info" | while read -r _ package version; do
    printf '  %-30s %-28s %s\n' "$package" "$version" \
        "$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || echo "(not installed)")"
done

SOURCE_DATE_EPOCH="$(field source-date-epoch)" \
    bash "$work/source/scripts/build-windows.sh" "${options[@]}" > "$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    echo "verify-release: the rebuild failed (log above)" >&2
    exit 1
}

matched=0
differ=0
while read -r _ name; do
    if cmp -s "$release/$name" "$work/output/$name"; then
        echo "  same      $name"
        matched=$((matched + 1))
    else
        echo "  DIFFERS   $name"
        differ=$((differ + 1))
    fi
done < "$release/SHA256SUMS"
for name in SHA256SUMS; do
    if cmp -s "$release/$name" "$work/output/$name"; then
        echo "  same      $name"
    else
        echo "  DIFFERS   $name"
        differ=$((differ + 1))
    fi
done
if [ $differ -gt 0 ]; then
    echo "verify-release: FAIL: $differ of $((matched + differ + 1)) files differ from the rebuild of $commit"
    exit 1
fi
echo "verify-release: PASS: all $((matched + 1)) files are what $commit builds"

#!/usr/bin/env bash
# The signed apt repository that scripts/package.sh --repository publishes, used as a user uses
# it, in a fresh Debian root of this machine's release:
#   here: a deployer's package built in two versions; a throw-away signing key and another key;
#         version 1 published, then version 2 into the same repository, and version 1 into a
#         repository signed with the other key. InRelease verifies with the exported keyring
#         and not with the other key; publishing other bytes under a published name is refused
#         and changes nothing;
#   in the root: the repository added with a signed-by keyring, `apt-get install` takes version
#         1, the published version 2 comes with `apt-get upgrade`, and apt refuses the
#         repository signed with the other key.
#
#   tests/packaging/test_apt_repository.sh            (as root; makes the fresh root itself)
#   tests/packaging/test_apt_repository.sh --in-root SHARE    the part inside the root
set -euo pipefail
cd "$(dirname "$0")/../.."

name=tonwerk-klange-flac-to-ogg-more
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
finish() {
    if [ $failures -gt 0 ]; then
        echo "test_apt_repository: $failures failed"
        exit 1
    fi
    echo "test_apt_repository: all passed"
}

if [ "${1:-}" = --in-root ]; then
    share="$2"
    suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    export DEBIAN_FRONTEND=noninteractive
    install -m 0644 "$share/v1/kelvane-archive-keyring.gpg" \
        /usr/share/keyrings/kelvane-archive-keyring.gpg
    echo "deb [signed-by=/usr/share/keyrings/kelvane-archive-keyring.gpg] file:/srv/kelvane $suite main" \
        > /etc/apt/sources.list.d/kelvane.list
    publish() { rm -rf /srv/kelvane; cp -a "$share/$1" /srv/kelvane; }
    installed() { dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true; }

    publish v1
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "$name" > /tmp/install.log 2>&1 \
        || { tail -n 20 /tmp/install.log; fail "apt-get install $name"; }
    [ "$(installed)" = 2.4.1 ] || fail "installed '$(installed)', not 2.4.1"
    echo "ok: apt-get install took $name $(installed) from the repository"

    publish v2
    apt-get update -qq
    apt-get upgrade -y -qq > /tmp/upgrade.log 2>&1 \
        || { tail -n 20 /tmp/upgrade.log; fail "apt-get upgrade"; }
    [ "$(installed)" = 2.4.2 ] || fail "after the upgrade '$(installed)', not 2.4.2"
    echo "ok: apt-get upgrade took the newly published $(installed)"

    # The same repository signed by a key the user's keyring does not hold.
    publish other
    status=0
    # apt keeps using the lists it has and only warns, unless every error is to fail.
    apt-get update --error-on=any > /tmp/update.log 2>&1 || status=$?
    if [ $status = 0 ] || ! grep -q "NO_PUBKEY\|is not signed" /tmp/update.log; then
        fail "apt accepted a repository signed with another key (exit $status): $(cat /tmp/update.log)"
    else
        echo "ok: apt refused the repository signed with another key: $(grep -m 1 "NO_PUBKEY\|is not signed" /tmp/update.log)"
    fi
    [ "$(installed)" = 2.4.2 ] || fail "the refused repository changed the installed package"
    finish
    exit
fi

[ "$(id -u)" = 0 ] || { echo "test_apt_repository: needs root for the fresh root" >&2; exit 1; }
work="$(mktemp -d /var/tmp/kelvane-apt-repository.XXXXXX)"
# Shared with the root: fresh-root.sh binds this machine's /dev into it.
share="$(mktemp -d /dev/shm/kelvane-apt-repository.XXXXXX)"
trap 'rm -rf "$work" "$share"' EXIT

# Two versions of a deployer's package.
for version in 2.4.1 2.4.2; do
    python3 - "$version" "$work/Configuration-$version" <<'EOF'
import json, sys
with open("tests/package/deployer/Configuration", encoding="utf-8") as file:
    document = json.load(file)
document["AppVersion"] = sys.argv[1]
with open(sys.argv[2], "w", encoding="utf-8") as file:
    json.dump(document, file, ensure_ascii=False, indent=4)
EOF
    scripts/package.sh --configuration "$work/Configuration-$version" \
        --output "$work/debs-$version" > "$work/package-$version.log" 2>&1 \
        || { tail -n 30 "$work/package-$version.log"; exit 1; }
done
echo "ok: built $name 2.4.1 and 2.4.2"

# A deployer's signing key and someone else's, without passphrases.
for who in deployer other; do
    GNUPGHOME="$work/gnupg-$who"
    mkdir -m 0700 "$GNUPGHOME"
    GNUPGHOME="$GNUPGHOME" gpg --batch --quiet --passphrase '' --quick-gen-key \
        "Kelvane test archive ($who) <archive-$who@kelvane.example>" ed25519 sign never
    GNUPGHOME="$GNUPGHOME" gpg --batch --quiet --armor --export-secret-keys > "$work/$who.key"
done

suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
repository="$work/repository"
scripts/package.sh --repository "$repository" --gpg-key "$work/deployer.key" \
    --output "$work/debs-2.4.1"
cp -a "$repository" "$share/v1"
scripts/package.sh --repository "$repository" --gpg-key "$work/deployer.key" \
    --output "$work/debs-2.4.2"
cp -a "$repository" "$share/v2"
scripts/package.sh --repository "$share/other" --gpg-key "$work/other.key" \
    --output "$work/debs-2.4.1" > /dev/null

# Both versions listed; the index verifies with the published keyring only.
for version in 2.4.1 2.4.2; do
    grep -qx "Version: $version" "$repository/dists/$suite/main/binary-amd64/Packages" \
        || fail "Packages does not list $version"
done
gpgv --keyring "$repository/kelvane-archive-keyring.gpg" "$repository/dists/$suite/InRelease" \
    2> /dev/null || fail "InRelease does not verify with the published keyring"
if gpgv --keyring "$repository/kelvane-archive-keyring.gpg" "$share/other/dists/$suite/InRelease" \
    2> /dev/null; then
    fail "a repository signed with another key verifies with the deployer's keyring"
fi
echo "ok: InRelease verifies with the published keyring, and the other key's does not"

# Other bytes under a published name are refused, and the repository stays as it was.
deb="$(ls "$work/debs-2.4.2"/*.deb)"
mkdir -p "$work/changed" "$work/unpacked"
dpkg-deb -R "$deb" "$work/unpacked"
sed -i 's/^Description: .*/& (changed)/' "$work/unpacked/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/unpacked" "$work/changed/$(basename "$deb")" > /dev/null
before="$(sha256sum "$repository/dists/$suite/InRelease" "$repository/pool/$suite/main/$name"/*)"
if scripts/package.sh --repository "$repository" --gpg-key "$work/deployer.key" \
        --output "$work/changed" > "$work/changed.log" 2>&1; then
    fail "a changed package was published under a name already published"
elif ! grep -q "already published" "$work/changed.log"; then
    fail "the refusal does not say why: $(cat "$work/changed.log")"
fi
[ "$before" = "$(sha256sum "$repository/dists/$suite/InRelease" \
    "$repository/pool/$suite/main/$name"/*)" ] || fail "the refused publication changed files"
echo "ok: other bytes under a published name are refused"

KELVANE_SANITIZERS=0 bash scripts/fresh-root.sh "$suite" \
    tests/packaging/test_apt_repository.sh --in-root "$share" || fail "in the fresh $suite root"
finish

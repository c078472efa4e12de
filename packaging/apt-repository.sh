#!/usr/bin/env bash
# Publishes Debian packages into a signed apt repository (what scripts/package.sh --repository
# runs):
#
#   packaging/apt-repository.sh DIR KEY SUITE [--passphrase-file FILE] DEB...
#
# DIR/pool/SUITE/main/<package>/ keeps every version published (apt takes the newest);
# DIR/dists/SUITE/ gets Packages (plain, .gz, .xz) for each architecture, a Release file, the
# same signed inline (InRelease) and apart (Release.gpg), made by apt-ftparchive and gpg with
# the deployer's private key KEY (an OpenPGP key file, armoured or not). Users add it with
#   deb [signed-by=/usr/share/keyrings/kelvane-archive-keyring.gpg] URL SUITE main
# where the keyring is DIR/kelvane-archive-keyring.gpg (also as .asc), exported from KEY.
# A package already published under the same name with other bytes is refused: a version is
# published once. The new index replaces the old one only once it is complete and signed.
set -euo pipefail

fail() {
    echo "apt-repository: $*" >&2
    exit 1
}
[ $# -ge 4 ] || fail "usage: apt-repository.sh DIR KEY SUITE [--passphrase-file FILE] DEB..."
repository="$(realpath -m "$1")"
key="$2"
suite="$3"
shift 3
passphrase=()
if [ "${1:-}" = --passphrase-file ]; then
    [ -r "$2" ] || fail "cannot read the passphrase file $2"
    passphrase=(--pinentry-mode loopback --passphrase-file "$(realpath "$2")")
    shift 2
fi
[ $# -gt 0 ] || fail "no package to publish"
[[ "$suite" =~ ^[a-z0-9][a-z0-9.-]*$ ]] || fail "'$suite' cannot name a suite"
[ -r "$key" ] || fail "cannot read the key $key"
for tool in apt-ftparchive gpg xz; do
    command -v "$tool" > /dev/null || fail "$tool is missing (apt-utils, gnupg, xz-utils)"
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export GNUPGHOME="$work/gnupg"
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --import "$key" 2> "$work/import.log" \
    || fail "$key is not an OpenPGP key: $(cat "$work/import.log")"
fingerprint="$(gpg --batch --with-colons --list-secret-keys 2>/dev/null \
    | awk -F: '$1 == "fpr" { print $10; exit }')"
[ -n "$fingerprint" ] || fail "$key holds no private key to sign with"

# Each package checked before anything is written.
declare -A target
for deb in "$@"; do
    [ -f "$deb" ] || fail "no file $deb"
    fields="$(dpkg-deb --field "$deb" Package Version Architecture 2>/dev/null)" \
        || fail "$deb is not a Debian package"
    package="$(awk '$1 == "Package:" { print $2 }' <<< "$fields")"
    architecture="$(awk '$1 == "Architecture:" { print $2 }' <<< "$fields")"
    [ -n "$package" ] && [ -n "$architecture" ] || fail "$deb names no package or architecture"
    destination="pool/$suite/main/$package/$(basename "$deb")"
    if [ -e "$repository/$destination" ] && ! cmp -s "$deb" "$repository/$destination"; then
        fail "a different $(basename "$deb") is already published in $suite; publish a new version instead"
    fi
    target["$deb"]="$destination"
done

mkdir -p "$repository"
for deb in "$@"; do
    install -D -m 0644 "$deb" "$repository/${target[$deb]}"
done

# The index, made beside the published one and swapped in when complete.
cd "$repository"
index="dists/.$suite.new"
rm -rf "$index"
architectures="$(find "pool/$suite" -name '*.deb' -exec dpkg-deb --field {} Architecture \; \
    | grep -vx all | LC_ALL=C sort -u | tr '\n' ' ')"
[ -n "$architectures" ] || architectures="amd64 "
for architecture in $architectures; do
    mkdir -p "$index/main/binary-$architecture"
    apt-ftparchive --arch "$architecture" packages "pool/$suite" \
        > "$index/main/binary-$architecture/Packages"
    gzip -9n -k "$index/main/binary-$architecture/Packages"
    xz -k "$index/main/binary-$architecture/Packages"
done
apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=Kelvane -o APT::FTPArchive::Release::Label=Kelvane \
    -o APT::FTPArchive::Release::Suite="$suite" -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Architectures="${architectures% }" \
    -o APT::FTPArchive::Release::Components=main \
    release "$index" > "$work/Release"
mv "$work/Release" "$index/Release"
gpg --batch --quiet --yes "${passphrase[@]}" --local-user "$fingerprint" --digest-algo SHA512 \
    --clearsign --output "$index/InRelease" "$index/Release" 2> "$work/sign.log" \
    || fail "could not sign with $key: $(cat "$work/sign.log")"
gpg --batch --quiet --yes "${passphrase[@]}" --local-user "$fingerprint" --digest-algo SHA512 \
    --armor --detach-sign --output "$index/Release.gpg" "$index/Release" 2> "$work/sign.log" \
    || fail "could not sign with $key: $(cat "$work/sign.log")"
gpg --batch --export "$fingerprint" > "$work/keyring.gpg"
gpg --batch --armor --export "$fingerprint" > "$work/keyring.asc"
mv -f "$work/keyring.gpg" kelvane-archive-keyring.gpg
mv -f "$work/keyring.asc" kelvane-archive-keyring.asc

rm -rf "dists/.$suite.old"
[ ! -d "dists/$suite" ] || mv "dists/$suite" "dists/.$suite.old"
mv "$index" "dists/$suite"
rm -rf "dists/.$suite.old"
echo "apt-repository: published $# package(s) in $repository, suite $suite, signed by $fingerprint"

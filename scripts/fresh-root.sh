#!/usr/bin/env bash
# Proves that the README's commands set up everything on a fresh machine: makes a minimal
# Debian root (debootstrap --variant=minbase) for the given release, clones the committed tree
# into it and runs a command there as root, by default the README's test command. The root is
# removed afterwards, whatever happened. Needs root and a network path to the Debian mirror that
# this machine's own apt sources name.
#
#   scripts/fresh-root.sh bookworm                  # scripts/test.sh in a fresh Debian 12
#   scripts/fresh-root.sh trixie scripts/run.sh     # any command, run from the clone
#
# KELVANE_FRESH_ROOT_PARENT chooses where the root is made (default /var/tmp). With
# KELVANE_BASE_ROOTS naming a folder, the first root of each release made in a run is kept there
# as SUITE.tar, just as debootstrap left it, and later roots of that release are unpacked from
# it: CI makes one base root per release and a fresh copy for each use. With
# KELVANE_FRESH_ROOT_CACHE naming a folder, the roots of each release keep there what only saves
# time: the packages debootstrap and apt download, and ccache's objects. Packages are still
# checked and installed and everything is still compiled from the clone; a later root downloads
# and compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
repository="$PWD"

if [ $# -lt 1 ]; then
    echo "usage: $0 SUITE [COMMAND...]   (SUITE: bookworm, trixie, ...)" >&2
    exit 2
fi
suite="$1"
shift
command=("$@")
[ ${#command[@]} -gt 0 ] || command=(scripts/test.sh)

if [ "$(id -u)" -ne 0 ]; then
    echo "$0: making and entering a Debian root needs root" >&2
    exit 2
fi

step_started=$SECONDS
step() {
    echo "fresh-root[$suite]: $1 took $((SECONDS - step_started)) s"
    step_started=$SECONDS
}

# The first mirror that this machine's apt sources name for Debian itself (not its security
# archive), in the deb822 format first and the one-line format after.
debian_mirror() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -e "$file" ] || continue
        awk '/^URIs:/ { for (i = 2; i <= NF; ++i) if ($i !~ /security/) { print $i; exit } }' \
            "$file"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$file" ] || continue
        awk '$1 == "deb" && $0 !~ /security/ {
                 for (i = 2; i <= NF; ++i) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$file"
    done
}
mirror="$(debian_mirror | head -n 1)"
if [ -z "$mirror" ]; then
    echo "$0: no Debian mirror found in /etc/apt/sources.list.d/*.sources or sources.list" >&2
    exit 1
fi

if ! command -v debootstrap > /dev/null || ! command -v slirp4netns > /dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
        slirp4netns
fi

parent="${KELVANE_FRESH_ROOT_PARENT:-/var/tmp}"
root="$(mktemp -d "$parent/kelvane-fresh-$suite.XXXXXX")"
# mktemp makes the folder 0700: inside the root that would keep every user but root out of /.
chmod 0755 "$root"

# Ends what still runs inside the root, unmounts everything bound into it and only then removes
# it: removing a root whose /dev is still bound would reach into the real /dev.
slirp=""
cleanup() {
    local status=$?
    local pid
    [ -z "$slirp" ] || kill "$slirp" 2>/dev/null || true
    rm -f "$root.network-gate" "$root.network-ready" "$root.network.log"
    for pid in /proc/[0-9]*; do
        if [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ]; then
            kill -9 "${pid#/proc/}" 2>/dev/null || true
        fi
    done
    local mount
    for mount in root/.cache/ccache var/cache/apt/archives dev sys proc; do
        if mountpoint -q "$root/$mount"; then
            umount -R "$root/$mount" 2>/dev/null || umount -R -l "$root/$mount" || true
        fi
    done
    if grep -q " $root/" /proc/self/mounts; then
        echo "fresh-root[$suite]: $root still has mounts; left in place" >&2
    else
        rm -rf --one-file-system "$root"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

base="${KELVANE_BASE_ROOTS:+$KELVANE_BASE_ROOTS/$suite.tar}"
cache="${KELVANE_FRESH_ROOT_CACHE:+$KELVANE_FRESH_ROOT_CACHE/$suite}"
debootstrap_cache=()
if [ -n "$cache" ]; then
    mkdir -p "$cache/debootstrap" "$cache/apt" "$cache/ccache"
    debootstrap_cache=(--cache-dir="$(realpath "$cache/debootstrap")")
    # A root of this machine's own release starts with the packages this machine downloaded:
    # the same files from the same archive (apt and debootstrap check each against the root's
    # own package lists, and fetch any that differ). Linked where the folders share a file
    # system, so it costs no room.
    if [ "$suite" = "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" ] \
        && compgen -G '/var/cache/apt/archives/*.deb' > /dev/null; then
        for folder in "$cache/apt" "$cache/debootstrap"; do
            cp -l -n /var/cache/apt/archives/*.deb "$folder/" 2> /dev/null \
                || cp -n /var/cache/apt/archives/*.deb "$folder/"
        done
        echo "fresh-root[$suite]: the root's package cache starts with this machine's" \
             "$(compgen -G '/var/cache/apt/archives/*.deb' | wc -l) downloaded packages"
    fi
fi
if [ -n "$base" ] && [ -f "$base" ]; then
    echo "fresh-root[$suite]: unpacking the base root $base into $root"
    tar --extract --numeric-owner --preserve-permissions --file "$base" --directory "$root"
else
    echo "fresh-root[$suite]: making a minimal root in $root from $mirror"
    debootstrap --variant=minbase "${debootstrap_cache[@]}" "$suite" "$root" "$mirror" \
        > "$root.debootstrap.log" 2>&1 || {
        tail -n 30 "$root.debootstrap.log" >&2
        rm -f "$root.debootstrap.log"
        exit 1
    }
    rm -f "$root.debootstrap.log"
    if [ -n "$base" ]; then
        # Written under another name and renamed, so that a cut-off run leaves no base root.
        tar --create --numeric-owner --file "$base.partial.$$" --directory "$root" .
        mv "$base.partial.$$" "$base"
    fi
fi
step "debootstrap"

# The root is thrown away afterwards: dpkg need not wait for each file to reach the disk (as
# Debian's build daemons and debootstrap itself install). What is installed is the same.
echo force-unsafe-io > "$root/etc/dpkg/dpkg.cfg.d/kelvane-unsafe-io"

mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
# This machine's resolvers, which the root's network (below) reaches through slirp4netns; one
# on this machine's loopback is reached through slirp4netns' own resolver instead.
nameservers="$(awk '$1 == "nameserver" && $2 !~ /^(127\.|::1$)/ { print "nameserver " $2 }' \
    /etc/resolv.conf)"
echo "${nameservers:-nameserver 10.0.2.3}" > "$root/etc/resolv.conf"
# A machine knows its loopback by name (an installer writes /etc/hosts; debootstrap does not):
# without it, looking up "localhost" or 127.0.0.1, as Python's HTTP server does as it starts,
# asks the network's resolver and waits on it.
[ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    > "$root/etc/hosts"
if [ -n "$cache" ]; then
    mkdir -p "$root/var/cache/apt/archives" "$root/root/.cache/ccache"
    mount --bind "$cache/apt" "$root/var/cache/apt/archives"
    mount --bind "$cache/ccache" "$root/root/.cache/ccache"
fi

# The committed tree only: what a clean clone of the repository holds.
git clone --quiet --no-hardlinks "$repository" "$root/root/kelvane"
step "mounts and clone"

# The environment of a bare machine: a minimal install or a container sets no LANG or LC_*, so
# the command runs in the C locale, whose encoding is ASCII, as it would there.
# The command runs in a network of its own: a loopback of its own, so that the servers, X
# displays and databases its tests start cannot meet those of this machine or of another root
# made beside it, and a way out to the mirror through slirp4netns (user-mode NAT, as rootless
# containers have), which reaches nothing on this machine's loopback.
in_own_network() {
    local gate="$root.network-gate" ready="$root.network-ready" status=0 pid
    rm -f "$gate" "$ready"
    mkfifo "$gate"
    # The tests' fixed ports are never handed to a client there as its own: one given the port
    # it connects to while nothing listens there connects to itself and keeps it for a minute.
    unshare --net -- sh -c 'echo 47800-47999 > /proc/sys/net/ipv4/ip_local_reserved_ports;
        read -r _ < "$0" && exec "$@"' "$gate" "$@" &
    pid=$!
    # slirp4netns joins the network the process has when it starts: wait until unshare has
    # made the new one, or it configures this machine's own (a second default route, through
    # a tap device that leads nowhere once the root is gone).
    local own
    own="$(readlink /proc/self/ns/net)"
    while [ "$(readlink "/proc/$pid/ns/net" 2> /dev/null)" = "$own" ]; do sleep 0.05; done
    slirp4netns --configure --mtu=65520 --disable-host-loopback --ready-fd=3 "$pid" tap0 \
        3> "$ready" > "$root.network.log" 2>&1 &
    slirp=$!
    while [ ! -s "$ready" ] && kill -0 "$slirp" 2> /dev/null; do sleep 0.1; done
    if [ ! -s "$ready" ]; then
        echo "fresh-root[$suite]: slirp4netns could not connect the root's network:" >&2
        cat "$root.network.log" >&2
        kill "$pid" 2> /dev/null || true
        return 1
    fi
    echo open > "$gate"
    wait "$pid" || status=$?
    kill "$slirp" 2> /dev/null || true
    wait "$slirp" 2> /dev/null || true
    slirp=""
    rm -f "$gate" "$ready" "$root.network.log"
    return $status
}
echo "fresh-root[$suite]: running ${command[*]}"
in_own_network chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${KELVANE_FUZZ_SECONDS:+KELVANE_FUZZ_SECONDS=$KELVANE_FUZZ_SECONDS} \
    ${KELVANE_SANITIZERS:+KELVANE_SANITIZERS=$KELVANE_SANITIZERS} \
    ${KELVANE_PACKAGE_SCREENSHOTS:+KELVANE_PACKAGE_SCREENSHOTS=$KELVANE_PACKAGE_SCREENSHOTS} \
    bash -c 'cd /root/kelvane && "$@"' bash "${command[@]}"
step "${command[*]}"
echo "fresh-root[$suite]: passed"

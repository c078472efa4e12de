# Cache entries of the Windows build, sourced by scripts/build-windows.sh.
#
# An entry is a folder whose ".manifest" lists the SHA-256 digest of every other file in it.
# It is made under NAME.partial and renamed into place once complete, so an interrupted build
# never leaves an entry that looks finished; an entry whose files no longer match its manifest
# (changed, missing or added since) is not used.

# Writes the manifest of the staged folder, then moves it to the entry's place in one rename.
seal() {
    local staged="$1" entry="$2"
    (cd "$staged" && find . -type f ! -name .manifest -print0 \
        | LC_ALL=C sort -z | xargs -0 -r sha256sum > .manifest)
    rm -rf "$entry"
    mv -T "$staged" "$entry"
}

# True when the entry exists and holds exactly the files its manifest lists, unchanged.
intact() {
    local entry="$1"
    [ -f "$entry/.manifest" ] || return 1
    (cd "$entry" &&
        [ "$(find . -type f ! -name .manifest | wc -l)" = "$(wc -l < .manifest)" ] &&
        sha256sum --quiet --strict -c .manifest > /dev/null 2>&1)
}

# As intact, saying why an entry that is there will be built again.
check_entry() {
    local entry="$1" what="$2"
    intact "$entry" && return 0
    [ ! -e "$entry" ] || echo "build-windows: the cached $what in $entry is incomplete or" \
        "changed; building it again" >&2
    return 1
}

# Removes what interrupted runs left in the folders: staging folders, never entries.
clear_partials() {
    local folder
    for folder in "$@"; do
        rm -rf "$folder"/*.partial
    done
}

# Cache entries of the Windows build, sourced by scripts/build-windows.sh.
#
# An entry is a folder whose ".manifest" lists the SHA-256 digest of every other file in it.
# It is made under NAME.partial and renamed into place once complete, so an interrupted build
# never leaves an entry that looks finished; an entry whose files no longer match its manifest
# (changed, missing or added since) is not used. ".origin" names the cache folder the entry was
# made for: some of its text files name that folder (Qt's .prl, .pc and .pri files, its build
# internals' CMake file), and an entry taken into another folder has them rewritten.
#
# A seed is a folder of sealed entries made elsewhere: one NAME.tar.xz per entry (the entry's
# folder, named by its key), SHA256SUMS over the archives and ORIGIN, which says where they come
# from. It is only read.

# Entries sealed before ".origin" was written were all made in the default cache folder.
default_cache_folder=/var/cache/kelvane-windows

# Writes the manifest of the staged folder, then moves it to the entry's place in one rename.
seal() {
    local staged="$1" entry="$2"
    dirname "$entry" > "$staged/.origin"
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

# The cache folder an entry was made for.
entry_origin() {
    if [ -f "$1/.origin" ]; then cat "$1/.origin"; else echo "$default_cache_folder"; fi
}

# Rewrites every text file of an entry's folder that names the cache folder FROM to name TO
# instead (binary files are left as they are), and prints how many now name TO. NAME is the
# entry's name, when the folder has another.
rewrite_cache_folder() {
    local folder="$1" from="$2" to="$3" name="${4:-$(basename "$1")}"
    [ "$from" != "$to" ] || { echo 0; return; }
    (cd "$folder" &&
        grep -rlIZF --exclude=.manifest --exclude=.origin --exclude=target_qt.conf -e "$from/" . \
            | FROM="$from/" TO="$to/" xargs -0 -r perl -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g')
    # Qt's qmake finds the host tools by paths relative to its own folder and to /usr.
    if [ -f "$folder/bin/target_qt.conf" ]; then
        python3 - "$folder/bin/target_qt.conf" "$to/$name" <<'PYTHON'
import os, sys
conf, prefix = sys.argv[1], sys.argv[2]
values = {"HostPrefix": os.path.relpath("/usr", os.path.join(prefix, "bin")),
          "HostData": os.path.relpath(prefix, "/usr")}
lines = open(conf).read().splitlines()
with open(conf, "w") as out:
    for line in lines:
        key = line.split("=", 1)[0]
        out.write(f"{key}={values[key]}\n" if key in values else line + "\n")
PYTHON
    fi
    (cd "$folder" && grep -rlIF --exclude=.manifest --exclude=.origin -e "$to/" . | wc -l)
}

# The digest that SHA256SUMS in a seed gives for one of its files, or nothing.
seed_digest() {
    local seed="$1" file="$2"
    [ -r "$seed/SHA256SUMS" ] || return 0
    awk -v f="$file" '$2 == f || $2 == "*" f { print $1; exit }' "$seed/SHA256SUMS"
}

# True when the seed holds an archive of the entry whose digest SHA256SUMS confirms; otherwise
# false, with the reason in $seed_refusal.
seed_offers() {
    local seed="$1" name="$2" expected
    seed_refusal=""
    if [ ! -d "$seed" ]; then
        seed_refusal="there is no seed folder $seed"
    elif [ ! -r "$seed" ] || [ ! -x "$seed" ]; then
        seed_refusal="the seed folder $seed cannot be read"
    elif [ ! -e "$seed/$name.tar.xz" ]; then
        seed_refusal="the seed in $seed has no entry $name (a seed of other keys)"
    elif [ ! -r "$seed/$name.tar.xz" ]; then
        seed_refusal="$seed/$name.tar.xz cannot be read"
    else
        expected="$(seed_digest "$seed" "$name.tar.xz")"
        if [ -z "$expected" ]; then
            seed_refusal="$seed/SHA256SUMS gives no digest for $name.tar.xz"
        elif [ "$(sha256sum < "$seed/$name.tar.xz" | cut -d' ' -f1)" != "$expected" ]; then
            seed_refusal="$seed/$name.tar.xz does not match its digest in $seed/SHA256SUMS"
        fi
    fi
    [ -z "$seed_refusal" ]
}

# Takes the entry NAME from the seed into the cache folder: the archive is copied, its copy
# checked against SHA256SUMS, unpacked under NAME.partial, checked against its manifest, moved to
# this folder's path and sealed into place. False, with one line saying why, when any of that
# fails; the cache then holds nothing of it.
take_from_seed() {
    local seed="$1" cache="$2" name="$3" what="$4"
    local staging="$cache/$name.seed.partial" expected from rewritten
    if ! seed_offers "$seed" "$name"; then
        echo "build-windows: $what not taken from the seed: $seed_refusal" >&2
        return 1
    fi
    expected="$(seed_digest "$seed" "$name.tar.xz")"
    rm -rf "$staging"
    mkdir -p "$staging/unpacked"
    # Checked and unpacked from the same copy, so that the seed changing meanwhile cannot matter.
    if ! cp "$seed/$name.tar.xz" "$staging/archive.tar.xz" \
        || [ "$(sha256sum < "$staging/archive.tar.xz" | cut -d' ' -f1)" != "$expected" ]; then
        echo "build-windows: $what not taken from the seed: $seed/$name.tar.xz could not be" \
             "copied whole" >&2
        rm -rf "$staging"
        return 1
    fi
    # Only plain files and folders, all inside the entry's own folder.
    if ! tar -tvJf "$staging/archive.tar.xz" > "$staging/listing" 2>/dev/null \
        || awk -v n="$name" '
               substr($1, 1, 1) != "-" && substr($1, 1, 1) != "d" { bad = 1 }
               { path = $6; for (i = 7; i <= NF; ++i) path = path " " $i }
               path != n && path != n "/" && index(path, n "/") != 1 { bad = 1 }
               path ~ /(^|\/)\.\.(\/|$)/ { bad = 1 }
               END { exit !bad }' "$staging/listing" \
        || ! tar -xJf "$staging/archive.tar.xz" -C "$staging/unpacked" --no-same-owner \
        || ! intact "$staging/unpacked/$name"; then
        echo "build-windows: $what not taken from the seed: $seed/$name.tar.xz does not hold" \
             "a whole entry that matches its manifest" >&2
        rm -rf "$staging"
        return 1
    fi
    from="$(entry_origin "$staging/unpacked/$name")"
    rewritten="$(rewrite_cache_folder "$staging/unpacked/$name" "$from" "$cache" "$name")"
    seal "$staging/unpacked/$name" "$cache/$name"
    rm -rf "$staging"
    echo "build-windows: $what taken from the seed $seed ($name; made in $from," \
         "$rewritten text files now name $cache)"
}

# Writes one entry into a seed folder as NAME.tar.xz, the same bytes for the same entry.
export_to_seed() {
    local entry="$1" seed="$2" name
    name="$(basename "$entry")"
    tar --create --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 \
        --format=gnu --directory "$(dirname "$entry")" "$name" \
        | xz -T1 -6 > "$seed/$name.tar.xz.partial"
    mv "$seed/$name.tar.xz.partial" "$seed/$name.tar.xz"
}

# Compares an entry built here with the seed's entry of the same name, file by file: prints
# "same NAME" or "DIFFERS NAME" with the files that differ, and is false for DIFFERS. A text file
# that names the cache folder is compared as it would read in the seed's folder.
compare_with_seed() {
    local seed="$1" entry="$2" name work from to digest path here count=0 differs=0 renamed
    name="$(basename "$entry")"
    if ! seed_offers "$seed" "$name"; then
        echo "DIFFERS $name: $seed_refusal"
        return 1
    fi
    work="$(mktemp -d)"
    tar -xJf "$seed/$name.tar.xz" -C "$work" --no-same-owner "$name/.manifest" \
        2>/dev/null || true
    tar -xJf "$seed/$name.tar.xz" -C "$work" --no-same-owner "$name/.origin" 2>/dev/null || true
    from="$(entry_origin "$work/$name")"
    to="$(dirname "$entry")"
    # A copy of the entry as it would read in the seed's folder.
    cp -a "$entry" "$work/here-entry"
    renamed="$(rewrite_cache_folder "$work/here-entry" "$to" "$from" "$name")"
    entry="$work/here-entry"
    # The files built here that the seed lacks.
    (cd "$entry" && find . -type f ! -name .manifest ! -name .origin | LC_ALL=C sort) \
        > "$work/here"
    grep -v '  \./\.origin$' "$work/$name/.manifest" 2>/dev/null \
        | sed 's/^[0-9a-f]*  //' | LC_ALL=C sort > "$work/there" || true
    while IFS= read -r path; do
        echo "  only here: ${path#./}"
        differs=$((differs + 1))
    done < <(LC_ALL=C comm -23 "$work/here" "$work/there")
    while read -r digest path; do
        [ "$path" != ./.origin ] || continue
        count=$((count + 1))
        if [ ! -f "$entry/$path" ]; then
            echo "  only in the seed: ${path#./}"
            differs=$((differs + 1))
            continue
        fi
        here="$(sha256sum < "$entry/$path" | cut -d' ' -f1)"
        [ "$here" != "$digest" ] || continue
        echo "  differs: ${path#./}"
        differs=$((differs + 1))
    done < "$work/$name/.manifest"
    rm -rf "$work"
    if [ "$count" -eq 0 ]; then
        echo "DIFFERS $name: the seed's archive holds no manifest"
        return 1
    elif [ "$differs" -eq 0 ]; then
        echo "same $name ($count files; $renamed of them name the cache folder, $from in the" \
             "seed, $to here)"
    else
        echo "DIFFERS $name ($differs of $count files)"
        return 1
    fi
}

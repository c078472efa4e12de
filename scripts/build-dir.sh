# Sourced by the scripts: where each kind of build of the Qt version that KELVANE_QT_VERSION
# names (default 6) lives. build_dir gives build/ for the plain Qt 6 build and build-qt5/ for the
# Qt 5 one; build_dir asan gives build-asan/ and build-asan-qt5/, and so on for fuzz.
build_dir() {
    local kind="${1:-}" qt="${KELVANE_QT_VERSION:-6}" dir=build
    [ -z "$kind" ] || dir="build-$kind"
    [ "$qt" = 6 ] || dir="$dir-qt$qt"
    echo "$dir"
}

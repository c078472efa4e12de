# Sourced by the scripts: where each kind of build of the Qt version that KELVANE_QT_VERSION
# names (default 6) lives. build_dir gives build/ for the plain Qt 6 build and build-qt5/ for the
# Qt 5 one; build_dir asan gives build-asan/ and build-asan-qt5/, and so on for fuzz.
build_dir() {
    local kind="${1:-}" qt="${KELVANE_QT_VERSION:-6}" dir=build
    [ -z "$kind" ] || dir="build-$kind"
    [ "$qt" = 6 ] || dir="$dir-qt$qt"
    echo "$dir"
}

# ccache for every Linux build, when it is installed (KELVANE_CCACHE=0 leaves it out): after
# use_ccache, CMake takes "${ccache_option[@]}". Sources compiled before come from the cache; it
# never decides what is built, only how fast. The unity build's batch files name their sources
# by absolute path, so a new clone shares the objects of earlier clones in the same folder (as
# the fresh roots' clones always are).
use_ccache() {
    ccache_option=(-UCMAKE_CXX_COMPILER_LAUNCHER)
    if [ "${KELVANE_CCACHE:-1}" != 0 ] && command -v ccache > /dev/null; then
        export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_DEPEND=true
        ccache_option=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
}

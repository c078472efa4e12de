#!/usr/bin/env bash
# Cross-builds Kelvane for 64-bit Windows 10 and 11 on Debian 12 or 13, from Debian's own
# sources: Qt 6 (qt6-base, the same version as this machine's Qt tools), and an LGPL FFmpeg with
# LAME, libogg and libvorbis. Then it lays out the application folder and writes to dist/:
#   kelvane-<version>-windows-x64.zip        the portable application folder
#   kelvane-<version>-windows-x64-setup.exe  a per-user NSIS installer
#
# What it builds from Debian's sources is kept in $KELVANE_WINDOWS_CACHE
# (default /var/cache/kelvane-windows), one folder per source version, compilers, options and
# building script, and reused while none of them changes; each folder is checked against its
# manifest before use. ccache keeps compiled objects there too. A folder the cache lacks is
# taken from the seed in $KELVANE_WINDOWS_SEED when that holds it (checked against the seed's
# SHA256SUMS and the folder's manifest), and built from source otherwise.
#
# Options:
#   --configuration FILE   make a deployer's program around FILE (byte for byte); named and
#                          versioned from its AppName, BrandName and AppVersion
#   --telemetry-url URL    the telemetry API base URL compiled into the program
#   --output DIR           where the zip and installer go (default dist/)
#   --with-sources         also put the Debian source files the build used beside them
#   --tests                also cross-build the test suite (build-windows/tests)
#   --no-package           build only; no zip, no installer
#   --packages-only        install what this machine needs, then stop
#   --dependencies-only    build Qt and FFmpeg into the cache, then stop (CI builds them in the
#                          background while the Linux suites run)
#   --plan                 say where Qt and FFmpeg would come from (the cache, the seed or a
#                          build from source), then stop
#   --export-seed DIR      write the cache's Qt and FFmpeg into DIR as a seed (archives,
#                          SHA256SUMS, ORIGIN), building what is missing first
#   --compare-seed DIR     build Qt and FFmpeg from source, never from a seed, into the cache
#                          (give it an empty one), then compare every file with DIR's entries:
#                          "same" or "DIFFERS" per entry; exit 1 if any differs
#
# Signing (README, "Releasing"): with a key, every .exe and .dll of the application folder, the
# installer and the uninstaller it writes get an Authenticode SHA-256 signature with an RFC 3161
# time stamp, and each signature is also kept apart in signatures/. Nothing is moved into the
# output folder unless all of it is signed.
#   --sign-pkcs12 FILE              the key and certificate chain as PKCS#12, or
#   --sign-cert PEM --sign-key PEM  certificate (chain) and key, or
#   --sign-pkcs11-module MODULE --sign-pkcs11-cert URI --sign-pkcs11-key URI
#                                   a hardware token or HSM (pkcs11: URIs without the PIN)
#   --sign-password-file FILE       the password of the PKCS#12 file or key, or the token's PIN
#   --timestamp-url URL             the time-stamping authority (required with a key)
#   --attach-signatures DIR         no key: attach a release's published signatures (DIR is its
#                                   signatures/ folder) instead of signing, to give its signed
#                                   bytes again (scripts/verify-release.sh)
#
# The release's time is the commit's (SOURCE_DATE_EPOCH, unless set): the same commit gives the
# same unsigned zip and installer, byte for byte (scripts/check-reproducible.sh).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source_tree="$PWD"

configuration="$source_tree/deploy/Configuration"
telemetry_url=""
output="$source_tree/dist"
with_sources=0
with_tests=0
package=1
stop_after=""
while [ $# -gt 0 ]; do
    case "$1" in
        --configuration) configuration="$(realpath "$2")"; shift 2 ;;
        --telemetry-url) telemetry_url="$2"; shift 2 ;;
        --output) output="$(realpath -m "$2")"; shift 2 ;;
        --with-sources) with_sources=1; shift ;;
        --tests) with_tests=1; shift ;;
        --no-package) package=0; shift ;;
        --packages-only) stop_after=packages; shift ;;
        --dependencies-only) stop_after=dependencies; shift ;;
        --plan) stop_after=plan; shift ;;
        --export-seed) stop_after=export; export_seed="$(realpath -m "$2")"; shift 2 ;;
        --compare-seed) stop_after=compare; compare_seed="$(realpath -m "$2")"; shift 2 ;;
        --sign-pkcs12) export KELVANE_SIGN_PKCS12="$(realpath "$2")"; shift 2 ;;
        --sign-cert) export KELVANE_SIGN_CERT="$(realpath "$2")"; shift 2 ;;
        --sign-key) export KELVANE_SIGN_KEY="$(realpath "$2")"; shift 2 ;;
        --sign-pkcs11-module) export KELVANE_SIGN_PKCS11_MODULE="$(realpath "$2")"; shift 2 ;;
        --sign-pkcs11-cert) export KELVANE_SIGN_PKCS11_CERT="$2"; shift 2 ;;
        --sign-pkcs11-key) export KELVANE_SIGN_PKCS11_KEY="$2"; shift 2 ;;
        --sign-password-file) export KELVANE_SIGN_PASSWORD_FILE="$(realpath "$2")"; shift 2 ;;
        --timestamp-url) export KELVANE_TIMESTAMP_URL="$2"; shift 2 ;;
        --attach-signatures) export KELVANE_ATTACH_SIGNATURES="$(realpath "$2")"; shift 2 ;;
        *) echo "build-windows: unknown option '$1'" >&2; exit 2 ;;
    esac
done

# The project's own Configuration names everything "kelvane"; a deployer's names derive from its
# brand and application, as the Debian packages' do. A file that cannot name a program stops
# everything here, before any build.
default_option=()
[ "$configuration" != "$source_tree/deploy/Configuration" ] || default_option=(--default)
names="$(python3 packaging/windows/package.py names "${default_option[@]}" \
    --configuration "$configuration")" || exit 1
eval "$names"
echo "build-windows: $NAME $VERSION (\"$APP\" by \"$BRAND\") from $configuration"

# The release's time: the commit's, so that a rebuild of the commit gives the same bytes.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH="$(git -C "$source_tree" log -1 --format=%ct 2>/dev/null || true)"
    if [ -z "$SOURCE_DATE_EPOCH" ]; then
        SOURCE_DATE_EPOCH="$(date +%s)"
        echo "build-windows: not a git checkout and no SOURCE_DATE_EPOCH: the artefacts carry" \
             "today's time and will not be reproducible" >&2
    fi
fi
export SOURCE_DATE_EPOCH

signing=0
if [ -n "${KELVANE_ATTACH_SIGNATURES:-}" ]; then
    signing=1
    [ -d "$KELVANE_ATTACH_SIGNATURES" ] \
        || { echo "build-windows: no signatures folder $KELVANE_ATTACH_SIGNATURES" >&2; exit 2; }
elif [ -n "${KELVANE_SIGN_PKCS12:-}${KELVANE_SIGN_CERT:-}${KELVANE_SIGN_KEY:-}${KELVANE_SIGN_PKCS11_MODULE:-}" ]; then
    signing=1
elif [ -n "${KELVANE_SIGN_PASSWORD_FILE:-}${KELVANE_TIMESTAMP_URL:-}" ]; then
    echo "build-windows: a password file or time-stamping server, but no key to sign with" >&2
    exit 2
fi

cache="${KELVANE_WINDOWS_CACHE:-/var/cache/kelvane-windows}"
seed="${KELVANE_WINDOWS_SEED:-}"
# A comparison builds from source: the seed is what it checks.
[ "$stop_after" != compare ] || seed=""
jobs="$(nproc)"
mingw=x86_64-w64-mingw32
toolchain="$source_tree/packaging/windows/mingw-w64-x86_64.cmake"

started=$SECONDS
step_started=$SECONDS
step() {
    echo "build-windows: $1 took $((SECONDS - step_started)) s (total $((SECONDS - started)) s)"
    step_started=$SECONDS
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# --- What this machine needs -------------------------------------------------------------------
release="$(. /etc/os-release && echo "${ID:-unknown} ${VERSION_ID:-}")"
case "$release" in
    "debian 12"|"debian 13") ;;
    *) echo "build-windows: this script knows Debian 12 and 13; this machine runs '$release'." >&2
       exit 1 ;;
esac
packages=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev mingw-w64-tools libz-mingw-w64-dev
    cmake ninja-build nasm make perl pkg-config python3 dpkg-dev xz-utils zip unzip nsis ccache
    osslsigncode openssl libengine-pkcs11-openssl
    qt6-base-dev qt6-base-dev-tools
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Debian's sources come from the same mirror and suites as its packages.
sources_list=/etc/apt/sources.list.d/kelvane-deb-src.sources
need_update=0
if ! apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx 'Sources'; then
    if [ -r /etc/apt/sources.list.d/debian.sources ]; then
        sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | $sudo tee "$sources_list" >/dev/null
    elif [ -r /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
            | $sudo tee /etc/apt/sources.list.d/kelvane-deb-src.list >/dev/null
    fi
    need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
    $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "build-windows: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
step "packages"
[ "$stop_after" != packages ] || exit 0

# A key that cannot sign stops the build here, before an hour of compiling.
if [ $signing = 1 ] && [ $package = 1 ] && [ -z "${KELVANE_ATTACH_SIGNATURES:-}" ]; then
    bash packaging/windows/sign.sh --check
fi

. "$source_tree/packaging/windows/cache-entry.sh"
if [ "$stop_after" != plan ]; then
    $sudo mkdir -p "$cache"
    $sudo chown "$(id -u):$(id -g)" "$cache"
    mkdir -p "$cache/src" "$cache/build" "$cache/download"
    # One build at a time per cache: a second one waits rather than removing the first one's
    # work.
    exec {cache_lock}> "$cache/.lock"
    flock "$cache_lock"
    # What an interrupted run left behind: staging folders and half-built trees, never an entry.
    clear_partials "$cache" "$cache/src" "$cache/download"
    rm -rf "$cache/build"/*
fi

# The version of a source package as Debian's archive has it for this release. Qt must match
# the host tools exactly, so it is taken from the installed host package.
source_version() {
    apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -1
}
qt_version="$(dpkg-query -W -f='${source:Version}' qt6-base-dev)"
ffmpeg_version="$(source_version ffmpeg)"
lame_version="$(source_version lame)"
ogg_version="$(source_version libogg)"
vorbis_version="$(source_version libvorbis)"
opus_version="$(source_version opus)"
zlib_version="$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
echo "build-windows: sources qt6-base $qt_version, ffmpeg $ffmpeg_version, lame $lame_version," \
     "libogg $ogg_version, libvorbis $vorbis_version, opus $opus_version"

# Where a source package is unpacked (the version without its epoch, which has a colon).
source_dir() { echo "$cache/src/$1-${2#*:}"; }

# Fetches and unpacks (with Debian's patches applied) one source package into the cache, and
# gives its folder.
unpack() {
    local name="$1" version="$2" dir download
    dir="$(source_dir "$1" "$2")"
    download="$cache/download/$name-${version#*:}"
    if ! check_entry "$dir" "source of $name"; then
        rm -rf "$dir.partial" "$download" "$download.partial"
        mkdir -p "$download.partial"
        (cd "$download.partial" &&
            apt-get source --download-only -qq "$name=$version" >/dev/null 2>&1 &&
            dpkg-source --no-check -x ./*.dsc "$dir.partial" >/dev/null 2>&1) || {
            echo "build-windows: could not fetch and unpack the source of $name $version" >&2
            return 1
        }
        mv -T "$download.partial" "$download"
        seal "$dir.partial" "$dir"
    fi
    echo "$dir"
}

# Runs a build command with its output in a log; on failure shows the log's end.
logged() {
    local log="$1"; shift
    "$@" > "$log" 2>&1 || {
        echo "build-windows: failed: $* (last lines of $log)" >&2
        tail -n 40 "$log" >&2
        return 1
    }
}

# What shapes every build below besides its own options and script: the cross compilers,
# binutils, the MinGW headers and runtime, CMake (it writes Qt's installed CMake files), nasm
# (it assembles FFmpeg's x86 code), the host tools Qt's build runs (moc, rcc and uic, of the
# very Qt source version built), and the toolchain, each at its exact Debian version.
# Perl only runs scripts: Qt's syncqt.pl, which writes the forwarding headers, and the
# libraries' build helpers. What they write follows from the scripts and the sources, not from
# Perl's own fixes, so a Debian revision of Perl (a security update such as 5.36.0-7+deb12u2)
# keeps every entry; a new upstream Perl, as a new Debian release brings, still makes new ones.
perl_version="$(perl -e 'printf "%vd", $^V')"
tool_versions="$(dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix \
    gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev mingw-w64-common \
    cmake nasm qt6-base-dev-tools; echo "perl $perl_version")"
tools="$tool_versions
$($mingw-gcc-posix --version | head -n 1; cat "$toolchain")"
# A build's cache key: its source version plus a digest of all of that, its options and the
# functions that build it.
key() {
    local name="$1" version="$2"; shift 2
    printf "%s\n" "$@" "$tools" | sha256sum | cut -c1-12 | sed "s/^/$name-${version#*:}-/"
}

# ccache beside the cache: a rebuild of an entry, or of Kelvane in a new clone, compiles only
# what changed. It never decides what is built, only how fast.
export CCACHE_DIR="$cache/ccache" CCACHE_BASEDIR="$source_tree" CCACHE_MAXSIZE=5G
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Depend mode hashes the compiler's own dependency list: a first build pays no extra
# preprocessor run per file.
export CCACHE_DEPEND=true
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# --- FFmpeg, with LAME, libogg, libvorbis and Opus, all static ----------------------------------
# Audio only: decoders and demuxers for the common sources, encoders and muxers for the common
# outputs, the filters that conversion needs; and the JPEG, PNG and BMP decoders and parsers, so
# that a source's cover picture can be copied into the output (the muxers need its size, which
# only decoding it gives when the source does not say: zlib for PNG, statically from Debian's
# MinGW build). LGPL only: no --enable-gpl, nothing non-free.
ffmpeg_options=(
    --target-os=mingw32 --arch=x86_64 --cross-prefix=$mingw- --enable-cross-compile
    --cc=$mingw-gcc-posix --cxx=$mingw-g++-posix
    --disable-everything --disable-autodetect --enable-w32threads
    --disable-doc --disable-ffplay --disable-ffprobe --disable-network --disable-debug
    --disable-avdevice --disable-swscale --disable-postproc
    --enable-ffmpeg --enable-swresample --enable-protocol=file,pipe
    --enable-demuxer=flac,wav,w64,mp3,ogg,aac,mov,aiff,matroska
    --enable-decoder=flac,mp3,mp3float,vorbis,opus,libopus,aac,aac_fixed,alac
    --enable-decoder=pcm_u8,pcm_s16le,pcm_s24le,pcm_s32le,pcm_f32le,pcm_f64le
    --enable-decoder=pcm_s16be,pcm_s24be,pcm_s32be,pcm_f32be
    --enable-decoder=mjpeg,png,bmp
    --enable-parser=flac,mpegaudio,vorbis,opus,aac,mjpeg,png
    --enable-encoder=libmp3lame,libvorbis,libopus,flac,aac,alac
    --enable-encoder=pcm_s16le,pcm_s24le,pcm_s32le,pcm_s16be,pcm_s24be
    --enable-muxer=mp3,ogg,oga,opus,flac,wav,ipod,mp4,mov,adts,aiff
    --enable-filter=aresample,aformat,anull,atrim,volume
    --enable-bsf=aac_adtstoasc
    --enable-libmp3lame --enable-libvorbis --enable-libopus --enable-zlib
    --extra-ldexeflags=-static --pkg-config=pkg-config --pkg-config-flags=--static
)
# The same sources give the same bytes in any cache folder and at any commit: paths in the
# cache read as /kelvane-windows/ in what the compilers write, and the time that the linker puts
# into every executable and DLL, and rcc into Qt's resources, is the source package's own (its
# last changelog entry), not the build's or the commit's.
reproducible_flags() { echo "-ffile-prefix-map=$cache/=/kelvane-windows/"; }
source_date() { dpkg-parsechangelog -l "$1/debian/changelog" -S Timestamp; }
# One library, built static into the staging prefix that FFmpeg then links from.
autotools_static() {
    local prefix="$1" src="$2"; shift 2
    local build="$cache/build/$audio_key/$(basename "$src")"
    mkdir -p "$build"
    (cd "$build" &&
        logged configure.log "$src/configure" --host=$mingw --prefix="$prefix" \
            --enable-static --disable-shared CC=$mingw-gcc-posix \
            CFLAGS="-O2 $(reproducible_flags)" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" "$@" &&
        logged make.log make -j"$jobs" && logged install.log make install)
}
build_audio() {
    local stage="$cache/$audio_key.partial" build="$cache/build/$audio_key" ffmpeg_src
    rm -rf "$stage" "$build"
    ffmpeg_src="$(unpack ffmpeg "$ffmpeg_version")"
    local -x SOURCE_DATE_EPOCH
    SOURCE_DATE_EPOCH="$(source_date "$ffmpeg_src")"
    autotools_static "$stage" "$(unpack lame "$lame_version")" --disable-frontend \
        --disable-decoder
    autotools_static "$stage" "$(unpack libogg "$ogg_version")"
    autotools_static "$stage" "$(unpack libvorbis "$vorbis_version")" --disable-docs \
        --disable-examples
    # Opus asks for _FORTIFY_SOURCE, whose checks MinGW keeps in libssp, which FFmpeg's static
    # link does not name.
    autotools_static "$stage" "$(unpack opus "$opus_version")" --disable-doc \
        --disable-extra-programs CFLAGS="-O2 -D_FORTIFY_SOURCE=0 $(reproducible_flags)"
    mkdir -p "$build/ffmpeg"
    # ffmpeg.exe prints its configure line (-version) and keeps its data folder: both would
    # name the cache folder. nasm writes the time into every object unless told not to.
    (cd "$build/ffmpeg" &&
        PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig" logged configure.log \
            "$ffmpeg_src/configure" --prefix="$stage" "${ffmpeg_options[@]}" \
            --extra-cflags="-I$stage/include $(reproducible_flags)" \
            --extra-ldflags="-L$stage/lib" &&
        FROM="$cache/" TO=/kelvane-windows/ perl -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' config.h &&
        perl -pi -e 's/^X86ASMFLAGS=/X86ASMFLAGS=--reproducible /' ffbuild/config.mak &&
        logged make.log make -j"$jobs" && logged install.log make install)
    # The exact configure line, for the licence folder.
    printf '%s\n' "$ffmpeg_src/configure --prefix=... ${ffmpeg_options[*]}" \
        | sed "s|$cache/src/||" > "$stage/ffmpeg-configuration.txt"
    local source
    for source in "lame $lame_version" "libogg $ogg_version" "libvorbis $vorbis_version" \
                  "opus $opus_version" "ffmpeg $ffmpeg_version"; do
        set -- $source
        mkdir -p "$stage/licenses/$1"
        find "$(source_dir "$1" "$2")" -maxdepth 1 \( -name 'COPYING*' -o -name 'LICENSE*' \) \
            -exec cp {} "$stage/licenses/$1/" \;
        cp "$(source_dir "$1" "$2")/debian/copyright" "$stage/licenses/$1/debian-copyright"
    done
    seal "$stage" "$audio_prefix"
    rm -rf "$build"
}
audio_key="$(key ffmpeg "$ffmpeg_version" "${ffmpeg_options[@]}" "lame $lame_version" \
    "ogg $ogg_version" "vorbis $vorbis_version" "opus $opus_version" \
    "zlib $zlib_version" \
    "$(declare -f reproducible_flags source_date autotools_static build_audio)")"
audio_prefix="$cache/$audio_key"

# --- Qt ---------------------------------------------------------------------------------------
# Core, GUI, Widgets, Network and Test: what the program and its tests use, nothing else.
qt_options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_icu=OFF -DFEATURE_printsupport=OFF
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF
    -DFEATURE_ssl=ON -DFEATURE_openssl=OFF -DFEATURE_schannel=ON
    -DFEATURE_brotli=OFF -DFEATURE_zstd=OFF
    -DFEATURE_freetype=OFF -DFEATURE_fontconfig=OFF
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_ico=ON
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_system_png=OFF -DFEATURE_system_doubleconversion=OFF
    # Debian's source has no wintab headers.
    -DFEATURE_tabletevent=OFF
    # Without Direct2D, qwindows.dll does not link (it then lacks the DirectWrite font database).
    -DFEATURE_direct2d=ON -DFEATURE_direct2d1_1=OFF
    -DFEATURE_testlib=ON
    # Nothing in the window reads or writes Markdown, ODF or PDF documents.
    -DFEATURE_textmarkdownreader=OFF -DFEATURE_textmarkdownwriter=OFF
    -DFEATURE_textodfwriter=OFF -DFEATURE_pdf=OFF
)
build_qt() {
    local src build="$cache/build/$qt_key" stage="$cache/$qt_key.partial"
    src="$(unpack qt6-base "$qt_version")"
    rm -rf "$build" "$stage"
    local -x SOURCE_DATE_EPOCH
    SOURCE_DATE_EPOCH="$(source_date "$src")"
    CFLAGS="$(reproducible_flags)" CXXFLAGS="$(reproducible_flags)" \
        logged "$build.configure.log" cmake -G Ninja -S "$src" -B "$build" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$qt_prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        "${launcher[@]}" "${qt_options[@]}"
    logged "$build.build.log" cmake --build "$build" --parallel "$jobs"
    # Installed for the final prefix, into the staging folder.
    DESTDIR="$stage" logged "$build.install.log" cmake --install "$build"
    seal "$stage$qt_prefix" "$qt_prefix"
    rm -rf "$stage" "$build"
}
qt_key="$(key qt "$qt_version" "${qt_options[@]}" \
    "$(declare -f reproducible_flags source_date build_qt)")"
qt_prefix="$cache/$qt_key"

# Where each entry comes from: the cache, the seed, or a build from source (the times are this
# 2-core machine's, at low priority beside CI's Linux suites).
entries=("FFmpeg|$audio_prefix|about 17 minutes" "Qt|$qt_prefix|about 65 minutes")
if [ "$stop_after" = plan ]; then
    for row in "${entries[@]}"; do
        IFS='|' read -r what entry duration <<< "$row"
        if intact "$entry"; then
            echo "build-windows: $what for Windows ($(basename "$entry")): from the cache $cache"
        elif [ -n "$seed" ] && seed_offers "$seed" "$(basename "$entry")"; then
            echo "build-windows: $what for Windows ($(basename "$entry")): from the seed $seed"
        else
            [ -n "$seed" ] || seed_refusal="no seed given"
            echo "build-windows: $what for Windows ($(basename "$entry")): built from source," \
                 "$duration more ($seed_refusal)"
        fi
    done
    exit 0
fi
# True when the entry is in the cache or has been taken from the seed (if it holds that very
# entry); the caller then builds it from source.
cached_or_seeded() {
    local entry="$1" what="$2"
    check_entry "$entry" "$what" \
        || { [ -n "$seed" ] && take_from_seed "$seed" "$cache" "$(basename "$entry")" "$what"; }
}
# Called plainly, not after ||, so that a failing step inside stops the script.
if ! cached_or_seeded "$audio_prefix" FFmpeg; then build_audio; fi
step "FFmpeg $ffmpeg_version with LAME, libvorbis and Opus for Windows ($audio_prefix)"
# A comparison says its result for each entry as soon as that entry is built.
compare_status=0
if [ "$stop_after" = compare ]; then
    compare_with_seed "$compare_seed" "$audio_prefix" || compare_status=1
fi
if ! cached_or_seeded "$qt_prefix" Qt; then build_qt; fi
step "Qt $qt_version for Windows ($qt_prefix)"
# The release takes Qt's licence texts and its bundled libraries' attributions from Qt's source,
# which a Qt taken from the seed comes without: fetched here, with the dependencies, so that the
# later steps (which CI runs without a network) find it in the cache. A failure stops the build.
if [ "$stop_after" = dependencies ] || { [ -z "$stop_after" ] && [ $package = 1 ]; }; then
    qt_source_dir="$(unpack qt6-base "$qt_version")"
fi
[ "$stop_after" != dependencies ] || exit 0

if [ "$stop_after" = compare ]; then
    compare_with_seed "$compare_seed" "$qt_prefix" || compare_status=1
    exit $compare_status
fi

if [ "$stop_after" = export ]; then
    rm -rf "$export_seed.partial"
    mkdir -p "$export_seed.partial"
    for entry in "$audio_prefix" "$qt_prefix"; do
        export_to_seed "$entry" "$export_seed.partial"
    done
    (cd "$export_seed.partial" && sha256sum -- *.tar.xz > SHA256SUMS)
    {
        echo "commit: $(git -C "$source_tree" rev-parse HEAD 2>/dev/null || echo unknown)"
        echo "Made from a cache that scripts/build-windows.sh filled at that commit"
        echo "on $(. /etc/os-release && echo "$PRETTY_NAME"), $(date -u +%F), in $cache."
        echo "Inputs of the keys (dpkg versions; Perl by its upstream version):"
        sed 's/^/  /' <<< "$tool_versions"
        echo "Sources (Debian source versions): qt6-base $qt_version, ffmpeg $ffmpeg_version," \
            "lame $lame_version, libogg $ogg_version, libvorbis $vorbis_version," \
            "opus $opus_version; zlib from libz-mingw-w64-dev $zlib_version"
    } > "$export_seed.partial/ORIGIN"
    mkdir -p "$export_seed"
    for file in "$export_seed.partial"/*; do mv -f "$file" "$export_seed/"; done
    rmdir "$export_seed.partial"
    echo "build-windows: the seed is in $export_seed:"
    (cd "$export_seed" && ls -l -- *.tar.xz)
    exit 0
fi

# --- Kelvane ----------------------------------------------------------------------------------
# The project's own program in build-windows/, a deployer's in a folder of its own; a program
# with another telemetry URL in one named after it, beside the default one's.
build_dir="$source_tree/build-windows"
[ ${#default_option[@]} -gt 0 ] || build_dir="$source_tree/build-windows-$NAME"
[ -z "$telemetry_url" ] \
    || build_dir="$build_dir-url-$(printf '%s' "$telemetry_url" | sha256sum | cut -c1-8)"
url_option=(-UTELEMETRY_API_URL)
[ -z "$telemetry_url" ] || url_option=(-DTELEMETRY_API_URL="$telemetry_url")
tests_option=(-DKELVANE_BUILD_TESTS=OFF)
[ $with_tests = 0 ] || tests_option=(-DKELVANE_BUILD_TESTS=ON
    -DKELVANE_TEST_FFMPEG="Z:$audio_prefix/bin/ffmpeg.exe")
cmake -G Ninja -S "$source_tree" -B "$build_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$qt_prefix/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DQT_CHAINLOAD_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DKELVANE_QT_VERSION=6 -DKELVANE_FUZZ=OFF \
    -DKELVANE_CONFIGURATION="$configuration" \
    -DZLIB_LIBRARY=/usr/$mingw/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$mingw/include \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$source_tree/tests/windows/wine-run.sh" \
    "${launcher[@]}" "${tests_option[@]}" "${url_option[@]}" > "$cache/kelvane-configure.log" \
    || { cat "$cache/kelvane-configure.log" >&2; exit 1; }
cmake --build "$build_dir" --parallel "$jobs"
# For the tests: where the Qt they run against is.
echo "$qt_prefix" > "$build_dir/qt-prefix"
step "Kelvane for Windows ($build_dir)"

[ $package = 1 ] || exit 0

# --- The application folder, the zip and the installer -----------------------------------------
# Everything is made in a folder beside the output and moved in only when complete (and, with a
# key, signed): a failure leaves no half-signed artefact behind.
mkdir -p "$(dirname "$output")"
staging="$(mktemp -d "$output.partial.XXXXXX")"
trap 'rm -rf "$staging"' EXIT
sign_option=()
if [ $signing = 1 ]; then
    sign_option=(--sign "$source_tree/packaging/windows/sign.sh")
    export KELVANE_SIGNATURES="$staging/signatures"
fi
python3 packaging/windows/package.py build "${default_option[@]}" "${sign_option[@]}" \
    --configuration "$configuration" --program "$build_dir/kelvane.exe" \
    --qt "$qt_prefix" --qt-source-dir "$qt_source_dir" \
    --audio "$audio_prefix" --work "$build_dir/package" --output "$staging" \
    --qt-source "qt6-base $qt_version" --sources "ffmpeg $ffmpeg_version" \
    "lame $lame_version" "libogg $ogg_version" "libvorbis $vorbis_version" "opus $opus_version"
# What a rebuild needs to give the same bytes: the commit, the options and the tools
# (scripts/verify-release.sh reads it).
{
    echo "commit $(git -C "$source_tree" rev-parse HEAD 2>/dev/null || echo unknown)"
    if [ -n "$(git -C "$source_tree" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
        echo "changes uncommitted changes were built"
    fi
    echo "source-date-epoch $SOURCE_DATE_EPOCH"
    echo "configuration $([ ${#default_option[@]} -gt 0 ] && echo default || echo deployer)"
    echo "telemetry-url ${telemetry_url:-default}"
    echo "sources qt6-base $qt_version, ffmpeg $ffmpeg_version, lame $lame_version, libogg" \
         "$ogg_version, libvorbis $vorbis_version, opus $opus_version"
    dpkg-query -W -f='tool ${Package} ${Version}\n' g++-mingw-w64-x86-64-posix \
        binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev nsis python3 \
        osslsigncode
} > "$staging/BUILD-INFO"
if [ $with_sources = 1 ]; then
    mkdir -p "$staging/sources"
    for name in qt6-base ffmpeg lame libogg libvorbis opus; do
        find "$cache/download" -maxdepth 2 -path "*/$name-*/*" -type f \
            -exec cp -p {} "$staging/sources/" \;
    done
fi
# Every file of the release, signatures included.
(cd "$staging" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort \
    | xargs -d '\n' sha256sum > SHA256SUMS)
mkdir -p "$output"
rm -rf "$output/signatures" "$output/sources"
for entry in "$staging"/*; do
    mv -f -T "$entry" "$output/$(basename "$entry")"
done
step "application folder, zip and installer$([ $signing = 0 ] || echo ", signed")$(
    [ $with_sources = 0 ] || echo ", Debian source files in $output/sources")"


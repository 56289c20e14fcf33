# Shared by scripts/run and scripts/test: what Voxmere needs from Debian, and installing it.

# Libraries and tools to build the program and its tools.
VOXMERE_BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config git patch
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libicu-dev nlohmann-json3-dev
    portaudio19-dev libasound2-dev libpulse-dev libasound2-plugins
    libsndfile1-dev libsamplerate0-dev libkissfft-dev
    libcurl4-openssl-dev libssl-dev
    libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libx11-dev libxtst-dev libxi-dev
)

# The one clang-format that the formatting check uses (Debian 12's), so that the check means the
# same on every machine.
VOXMERE_CLANG_FORMAT=clang-format-14

# What the test suites run with: the Windows cross-build under Wine, the audio fixtures, the
# NumPy, npm and PyPI references, and the X11 desktop for the end-to-end test.
VOXMERE_TEST_PACKAGES=(
    "$VOXMERE_CLANG_FORMAT"
    g++-mingw-w64-x86-64-posix wine64 xvfb xauth
    python3 python3-numpy python3-venv espeak-ng sox alsa-utils
    nodejs dbus dbus-x11 python3-dbus python3-gi trayer x11-utils xdotool imagemagick
    pulseaudio pulseaudio-utils libasound2-plugins
)

# What the Windows program's build needs beyond the test packages: the mingw-w64 compilers,
# Debian's source packages of the bundled libraries (dpkg-dev unpacks them), ICU's build tools
# for this machine, zip for the portable package and NSIS for the installer.
VOXMERE_WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix cmake ninja-build make patch dpkg-dev icu-devtools zip nsis
)

# Installs the missing packages among "$@", quietly; does nothing when all are there.
voxmere_install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if ((${#missing[@]})); then
        echo "== installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
    # Debian's npm conflicts with some nodejs builds that carry npm themselves.
    if ! command -v npm >/dev/null 2>&1; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq npm >/dev/null || true
    fi
}

# The speech engine's pinned source. Users' machines clone it from upstream at the pinned commits
# (cmake/ctranslate2.cmake); machines without a source host use the archive kept beside the
# repository in ../shared/third_party, whose hash is checked here and again by CMake.
VOXMERE_CTRANSLATE2_ARCHIVE_NAME=ctranslate2-4.8.1-with-submodules.tar.gz
VOXMERE_CTRANSLATE2_ARCHIVE_SHA256=d2332fcca0724e87507114e557bf5aef3e4a3dc84ad84d9070165d78eee217d4
voxmere_use_shared_ctranslate2() {  # root of the repository
    [ -n "${VOXMERE_CTRANSLATE2_SOURCE:-}" ] && return 0
    # Beside the checkout, or beside its worktree folder.
    local archive="$1/../shared/third_party/$VOXMERE_CTRANSLATE2_ARCHIVE_NAME"
    [ -f "$archive" ] || archive="$1/../../shared/third_party/$VOXMERE_CTRANSLATE2_ARCHIVE_NAME"
    [ -f "$archive" ] || return 0
    local actual
    actual=$(sha256sum "$archive" | cut -d' ' -f1)
    if [ "$actual" != "$VOXMERE_CTRANSLATE2_ARCHIVE_SHA256" ]; then
        echo "$archive has SHA-256 $actual, expected $VOXMERE_CTRANSLATE2_ARCHIVE_SHA256;" \
            "not using it" >&2
        return 1
    fi
    VOXMERE_CTRANSLATE2_SOURCE=$(cd "$(dirname "$archive")" && pwd)/$VOXMERE_CTRANSLATE2_ARCHIVE_NAME
    export VOXMERE_CTRANSLATE2_SOURCE
}

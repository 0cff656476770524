# Shared by scripts/run and scripts/test: installs missing Debian packages, configures and builds.
# shellcheck shell=bash

TARNIS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TARNIS_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
    libzip-dev libssl-dev nlohmann-json3-dev libfontconfig-dev libcurl4-openssl-dev ccache)
# What the test run needs beyond the build: a display server for the widget tests, the MinGW cross
# compiler that checks the Win32 sources and Wine that runs them, the shell linter for the release's
# deployment scripts, and zip/unzip for the scripts' backups and diagnostics in the end-to-end tests.
TARNIS_TEST_PACKAGES=(xvfb g++-mingw-w64-x86-64-posix wine64 shellcheck zip unzip)
# The Debian package (scripts/package) needs dpkg-shlibdeps and file for its dependencies; the test
# run builds it too, and checks the desktop entry and the AppStream metadata with their validators.
TARNIS_PACKAGE_PACKAGES=(dpkg-dev file)
TARNIS_TEST_PACKAGES+=("${TARNIS_PACKAGE_PACKAGES[@]}" desktop-file-utils appstream)
# Node.js runs the PowerShell grammar that parses the release package's PowerShell scripts; npm
# installs it. Debian's npm package only where no npm came with Node.js (a Node.js that bundles
# npm conflicts with Debian's npm package).
TARNIS_TEST_PACKAGES+=(nodejs)
# The online update end-to-end test pulls its images from a local registry (registry v2).
TARNIS_TEST_PACKAGES+=(docker-registry)
command -v npm >/dev/null 2>&1 || TARNIS_TEST_PACKAGES+=(npm)

tarnis_missing_packages() {
    local pkg missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    echo "${missing[@]}"
}

# Installs the given Debian packages when any is missing: as root directly, otherwise through sudo;
# where neither works it prints the exact command and fails.
tarnis_install_packages() {
    local missing
    missing=$(tarnis_missing_packages "$@")
    [ -z "$missing" ] && return 0
    echo "Installing missing packages: $missing"
    local apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
    if [ "$(id -u)" -eq 0 ]; then
        "${apt[@]}" update -q && "${apt[@]}" install -y -q $missing && return 0
    elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        sudo "${apt[@]}" update -q && sudo "${apt[@]}" install -y -q $missing && return 0
    fi
    echo "Could not install the required packages. Run this as root, then try again:" >&2
    echo "  apt-get update && apt-get install -y $missing" >&2
    return 1
}

# Configures and builds one preset (default: "default").
tarnis_build() {
    local preset=${1:-default}
    shift || true
    cd "$TARNIS_ROOT" || return 1
    # A new build folder compiles through ccache, whose cache outlives build folders and clones: the
    # base directory makes the paths below this checkout relative, and leaving the working folder
    # out of the hash lets a clone in another folder hit the same entries. A folder that exists
    # keeps the compiler command it was made with, as a changed one would rebuild everything once.
    local launch=() ccache="env;CCACHE_BASEDIR=$TARNIS_ROOT;CCACHE_NOHASHDIR=true;ccache"
    if [ ! -f "build/$preset/CMakeCache.txt" ] && command -v ccache >/dev/null 2>&1; then
        launch=(-DCMAKE_C_COMPILER_LAUNCHER="$ccache" -DCMAKE_CXX_COMPILER_LAUNCHER="$ccache")
    fi
    cmake --preset "$preset" "${launch[@]}" "$@" >/dev/null || return 1
    cmake --build --preset "$preset" -j "$(nproc)"
}

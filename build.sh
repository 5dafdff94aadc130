#!/usr/bin/env bash
# Builds emp with what it needs installed first (see scripts/deps).
#
#   ./build.sh run       build the program only, then run it here (EMP.DAT lives here)
#   ./build.sh check     build and run every test, then again under ASan and UBSan,
#                        then on the portable build (EMP_PORTABLE), then the
#                        Windows build's tests under Wine
#   ./build.sh windows   cross-build the Windows program only (build-win/emp.exe)
#   ./build.sh package   build the Debian package and check it (its files, lintian)
#
# BUILD, SAN, PORT, PKG and WIN name the build directories (build, build-san,
# build-portable, build-pkg, build-win),
# JOBS the parallel jobs, CMAKEFLAGS adds options to every configure.
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD:-build} san=${SAN:-build-san} pkg=${PKG:-build-pkg} win=${WIN:-build-win}
port=${PORT:-build-portable}
jobs=${JOBS:-$(nproc)}
read -r -a flags <<<"${CMAKEFLAGS:-}"
export EMP_DEPS_CALLER=./build.sh

configure() {  # DIR OPTION...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" "${flags[@]}" >/dev/null
}

tests() {  # DIR
  cmake --build "$1" -j "$jobs"
  ctest --test-dir "$1" --output-on-failure -j "$jobs"
}

case ${1:-} in
  run)
    scripts/deps build
    configure "$build" -DEMP_TESTS=OFF
    cmake --build "$build" -j "$jobs" --target emp >&2  # the program alone on stdout
    exec "./$build/emp"
    ;;
  check)
    scripts/deps build test windows
    configure "$build" -DEMP_TESTS=ON -DEMP_WINDOWS_BUILD=
    tests "$build"
    configure "$san" -DEMP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DEMP_SANITIZE=ON
    tests "$san"
    # The POSIX tests once more with no call beyond POSIX.1-2008 but flock,
    # linked dynamically so that a test can read what the program imports.
    configure "$port" -DEMP_TESTS=ON -DEMP_PORTABLE=ON -DEMP_STATIC=OFF -DEMP_WINDOWS_BUILD=
    tests "$port"
    # The Windows build: its records, fault and menu tests as Windows
    # programs under Wine; then the end-to-end tests once more, the POSIX
    # build's drivers running emp.exe under Wine.
    configure "$win" -DEMP_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
    tests "$win"
    configure "$build" -DEMP_TESTS=ON -DEMP_WINDOWS_BUILD="$PWD/$win"
    cmake --build "$build" -j "$jobs"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -L wine
    ;;
  windows)
    scripts/deps build windows
    configure "$win" -DEMP_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
    cmake --build "$win" -j "$jobs" --target emp
    ;;
  package)
    scripts/deps build package
    configure "$pkg" -DEMP_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
      -DEMP_ZSH_COMPLETIONS=share/zsh/vendor-completions
    cmake --build "$pkg" -j "$jobs"
    rm -f "$pkg"/emp_*.deb
    (cd "$pkg" && cpack -G DEB >/dev/null)
    deb=$(ls "$pkg"/emp_*.deb)
    scripts/debcheck "$deb"
    ;;
  *)
    sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2
    exit 2
    ;;
esac

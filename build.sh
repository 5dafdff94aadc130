#!/usr/bin/env bash
# Builds emp with what it needs installed first (see scripts/deps).
#
#   ./build.sh run       build the program only, then run it here (EMP.DAT lives here)
#   ./build.sh check     build and run every test, then again under ASan and UBSan
#   ./build.sh package   build the Debian package and check it (its files, lintian)
#
# BUILD, SAN and PKG name the build directories (build, build-san, build-pkg),
# JOBS the parallel jobs, CMAKEFLAGS adds options to every configure.
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD:-build} san=${SAN:-build-san} pkg=${PKG:-build-pkg}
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
    scripts/deps build test
    configure "$build" -DEMP_TESTS=ON
    tests "$build"
    configure "$san" -DEMP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DEMP_SANITIZE=ON
    tests "$san"
    ;;
  package)
    scripts/deps build package
    configure "$pkg" -DEMP_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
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

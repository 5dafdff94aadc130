#!/usr/bin/env bash
# Builds the fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a
# bounded time on a copy of the seed corpus. Any finding fails the run; it is
# left in $OUT/findings, to be checked in under regressions/ once fixed.
#
#   tests/fuzz/run.sh [seconds]      (default 75; OUT defaults to build-fuzz)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-75}
out=${OUT:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++-14}
jobs=${FUZZ_JOBS:-$(nproc)}

mkdir -p "$out/objs" "$out/corpus" "$out/findings"
flags=(-std=c++20 -pthread -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -I"$root/src" -I"$here/../support" -I"$out/cmake/generated")
# The POSIX backends' list of the calls this system has, as the build writes it.
cmake -S "$root" -B "$out/cmake" -G Ninja -DEMP_TESTS=OFF -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
objs=()
# The menu's listing formats through the listing's units; its vector cents
# only where the build makes them (x86-64).
units=(error filework locks tail upgrade datahandle scanlock datafile scan replacement passes console console_posix signals_posix files_posix menu lines spread cpus_posix)
case $(uname -m) in
  x86_64 | amd64) units+=(lines_x86) ;;
  *) units+=(lines_novector) ;;
esac
# The failure points, which the harness lays around the records layer's calls.
for s in "${units[@]/#/src/}" tests/support/faults; do
  o="$out/objs/${s##*/}.o"
  "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$root/$s.cpp" -o "$o"
  objs+=("$o")
done
"$cxx" "${flags[@]}" "$here/fuzz_emp.cpp" "${objs[@]}" -o "$out/fuzz_emp"

if [ -w /dev/shm ]; then tmp=$(mktemp -d /dev/shm/emp-fuzz.XXXXXX); else tmp=$(mktemp -d); fi
trap 'rm -rf "$tmp"' EXIT
export EMP_FUZZ_TMP=$tmp

cp -n "$here"/corpus/* "$here"/regressions/* "$out/corpus/" 2>/dev/null || true
rm -f "$out"/findings/* "$out"/fuzz-*.log
set +e
"$out/fuzz_emp" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -fork="$jobs" -ignore_crashes=0 \
  -artifact_prefix="$out/findings/" "$out/corpus" > "$out/fuzz.log" 2>&1
rc=$?
set -e
runs=$(grep -E '^#[0-9]+:' "$out/fuzz.log" | tail -n 1 | sed -E 's/^#([0-9]+):.*/\1/')
found=$(find "$out/findings" -type f | wc -l)
if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
  tail -n 60 "$out/fuzz.log"
  echo "fuzzer: $found finding(s) in $out/findings (exit $rc)" >&2
  exit 1
fi
echo "fuzzer: ${runs:-?} inputs in ${secs}s on $jobs jobs, no finding"

#!/usr/bin/env bash
# Runs every test: installs the packages, builds twice (plain, then with
# address and undefined-behaviour sanitizers) and runs all test programs in
# both builds, runs the threaded test program under the thread sanitizer,
# cross-builds the Windows DLL and self-check program and runs them under
# Wine, installs the library and builds an application against it, then the
# integration tests and the short fuzz runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
echo "== source format"
"$root/scripts/check-format.sh"
echo "== documents name paths that exist"
"$root/scripts/check-docs.sh"
echo "== reference of the public interface (Doxygen)"
"$root/scripts/check-reference.sh"

run_programs() {
  local dir=$1
  echo "== tests in $dir"
  (cd "$dir" && ./oryn_unittests)
  (cd "$dir/tests" && ./oryn_libtests)
  (cd "$dir/tests" && ./oryn_sctests)
  (cd "$dir/tests" && ./oryn_dllcheck)
  return 0
}

"$root/scripts/build.sh" "$root/build/plain" -DORYN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== module seam"
"$root/scripts/check-entry-points.sh" --self-test
"$root/scripts/check-entry-points.sh" "$root/build/plain/liboryn-x64.so" "$root/build/plain/oryn_unittests"
run_programs "$root/build/plain"

"$root/scripts/build.sh" "$root/build/sanitize" -DORYN_WERROR=ON -DORYN_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug -DORYN_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_programs "$root/build/sanitize"

# The threaded checks once more under the thread sanitizer (a race ends the
# case with the sanitizer's report); only the program that runs threads.
start=$SECONDS
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DORYN_WERROR=ON -DORYN_SANITIZE_THREAD=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORYN_BENCHMARKS=OFF -DORYN_APPS=OFF >/dev/null
ninja -C "$root/build/tsan" ${ORYN_JOBS:+-j "$ORYN_JOBS"} tests/oryn_libtests
echo "== tests in $root/build/tsan (thread sanitizer)"
(cd "$root/build/tsan/tests" && ./oryn_libtests)
echo "== thread sanitizer: $((SECONDS - start)) s"

start=$SECONDS
"$root/scripts/windows-check.sh" "$root/build/plain"
"$root/scripts/install-check.sh"
echo "== Windows build and runs, install check: $((SECONDS - start)) s"

start=$SECONDS
echo "== footprint (-Os)"
"$root/scripts/footprint.sh" --check-data "$root/build/footprint"
echo "== footprint: $((SECONDS - start)) s"

for t in "$root"/tests/integration/*.sh; do
  [[ -e $t ]] || continue
  echo "== integration: $(basename "$t")"
  ORYN_BUILD="$root/build/plain" bash "$t"
done

if [[ -x "$root/fuzz/run-short.sh" ]]; then
  "$root/fuzz/run-short.sh"
fi
echo "== all tests passed"

#!/usr/bin/env bash
# run.sh SECONDS [TARGET...]: builds the fuzz targets with clang and fuzzes
# each for SECONDS, starting from the committed seed corpus (copied, so the
# repository stays as it is) and replaying the regression inputs first.
# A crash, a sanitizer report or a leak of heap or pool elements fails the
# run; the reproducer is left in build/fuzz/artifacts/TARGET/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}; shift || true
build=$root/build/fuzz
cmake -S "$root" -B "$build" -G Ninja -DORYN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C "$build" ${ORYN_JOBS:+-j "$ORYN_JOBS"}
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "${f%.cpp}")"); done
fi
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  work=$build/corpus/$name; art=$build/artifacts/$t
  mkdir -p "$work" "$art"
  cp -n "$root/fuzz/corpus/$name"/* "$work/" 2>/dev/null || true
  if compgen -G "$root/fuzz/regressions/$name/*" >/dev/null; then
    echo "== $t: replaying regressions"
    "$build/fuzz/$t" -timeout=10 "$root/fuzz/regressions/$name"/*
  fi
  echo "== $t: fuzzing for ${secs}s"
  log=$build/$t.log
  status=0
  "$build/fuzz/$t" -max_total_time="$secs" -timeout=10 -print_final_stats=1 -artifact_prefix="$art/" \
    -rss_limit_mb=2048 "$work" >"$log" 2>&1 || status=$?
  # The last progress line (coverage), the final statistics, any report.
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
  if ((status != 0)); then
    grep -E -A 40 'ERROR|leak:|Assertion' "$log" | head -n 80
    echo "== $t FAILED (status $status); reproducer in $art"
    exit 1
  fi
done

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
ninja -C "$build"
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
    "$build/fuzz/$t" "$root/fuzz/regressions/$name"/*
  fi
  echo "== $t: fuzzing for ${secs}s"
  "$build/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$art/" \
    -rss_limit_mb=2048 "$work" 2>&1 | tail -n 25
  test "${PIPESTATUS[0]}" -eq 0
done

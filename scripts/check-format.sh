#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what .clang-format makes
# of it; `git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i` mends it.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.c' '*.cpp' '*.hpp' '*.h' | xargs clang-format --dry-run --Werror

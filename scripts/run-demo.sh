#!/usr/bin/env bash
# The stack's main job: builds everything and runs the demo application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build/plain"
"$root/build/plain/apps/oryn-demo"

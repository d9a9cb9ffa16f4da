#!/usr/bin/env bash
# check-docs.sh: every path of the tree that README.md and
# docs/architecture.md name in backticks exists. A program is named by its
# path without extension (bench/reflector for bench/reflector.c);
# upper-case placeholders (NAME, TARGET, ...) and * match any name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python3 - README.md docs/architecture.md <<'PY'
import glob, os, re, sys

top = r"(?:src|include|tests|scripts|selfcheck|bench|apps|contrib|fuzz|cmake|docs|examples)"
missing = []
for doc in sys.argv[1:]:
    for lineno, line in enumerate(open(doc, encoding="utf-8"), 1):
        for path in re.findall(r"`(" + top + r"/[^` ]*)`", line):
            pattern = re.sub(r"(?<![a-z0-9])[A-Z][A-Z0-9]*[A-Z](?![a-z0-9])", "*", path.rstrip("/"))
            if glob.glob(pattern) or glob.glob(pattern + ".*"):
                continue
            missing.append(f"{doc}:{lineno}: {path} does not exist")
for m in missing:
    print(m)
if missing:
    print(f"FAIL: {len(missing)} paths named in the documents do not exist")
    sys.exit(1)
print("ok: every path named in README.md and docs/architecture.md exists")
PY

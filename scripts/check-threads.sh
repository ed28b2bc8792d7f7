#!/usr/bin/env bash
# Clang's thread-safety analysis over every source file of src/: what a mutex guards
# (GUARDED_BY) and what a function must hold (REQUIRES), as base/thread_annotations.hpp spells them.
# A syntax-only pass with each file's include and define flags from a build's compile_commands.json:
# scripts/check-threads.sh [BUILD_DIR], default build/release (configured if it is not yet).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
scripts/deps.sh fuzz  # clang
if [ ! -f "$build/compile_commands.json" ]; then
  [ "$build" = build/release ] || { echo "check-threads: no $build/compile_commands.json" >&2; exit 2; }
  cmake --preset release >/dev/null
fi
# The version header is made when the build is configured; nothing else needs building first.

# One line per file: the file, then its -I, -isystem, -D and -std flags.
python3 - "$build/compile_commands.json" "$PWD/src/" >"$build/thread-check.args" <<'EOF'
import json, shlex, sys
entries, src = json.load(open(sys.argv[1])), sys.argv[2]
for e in entries:
    f = e["file"]
    if not f.startswith(src) or not f.endswith(".cpp"):
        continue
    args = e.get("arguments") or shlex.split(e["command"])
    keep, i = [], 0
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D"):
            keep += [a, args[i + 1]]
            i += 1
        elif a.startswith(("-I", "-D", "-std=")) or a.startswith("-isystem"):
            keep.append(a)
        i += 1
    print(shlex.join([f] + keep))
EOF
n=$(wc -l <"$build/thread-check.args")
((n > 0)) || { echo "check-threads: no src/ files in $build/compile_commands.json" >&2; exit 1; }

export CLANGXX=${CLANGXX:-clang++}
status=0
xargs -P "$(nproc)" -L 1 sh -c '"$CLANGXX" -fsyntax-only -Wthread-safety -Werror "$@"' check \
  <"$build/thread-check.args" || status=$?
if ((status != 0)); then
  echo "check-threads: FAILED" >&2
  exit 1
fi
echo "check-threads: $n files clean"

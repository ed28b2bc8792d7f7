#!/usr/bin/env bash
# Holds every function in src/ to 60 lines, counted from Universal Ctags' start line to its end
# line (the signature included). Prints the ones over and fails; needs universal-ctags.
set -euo pipefail
cd "$(dirname "$0")/.."
max=60
over=$(ctags -R --languages=C++ --kinds-C++=f --fields=+ne -x --_xformat='%N %F %n %e' src |
  awk -v max="$max" '$4 != "" { len = $4 - $3 + 1; if (len > max) print "  " $2 ":" $3 " " $1 " (" len " lines)" }')
if [ -n "$over" ]; then
  echo "check-functions: functions over $max lines:" >&2
  echo "$over" >&2
  exit 1
fi
echo "check-functions: every function in src/ is within $max lines"

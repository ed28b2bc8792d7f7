#!/usr/bin/env bash
# Holds every function in src/ to 60 lines, counted from Universal Ctags' start line to its end
# line (the signature included). Prints the ones over and fails; needs universal-ctags.
set -euo pipefail
cd "$(dirname "$0")/.."
max=60
# Tab-separated, the name last: a name may hold spaces ("operator ()"), never a tab.
over=$(ctags -R --languages=C++ --kinds-C++=f --fields=+ne -x --_xformat=$'%F\t%n\t%e\t%N' src |
  awk -F '\t' -v max="$max" '$3 != "" { len = $3 - $2 + 1; if (len > max) print "  " $1 ":" $2 " " $4 " (" len " lines)" }')
if [ -n "$over" ]; then
  echo "check-functions: functions over $max lines:" >&2
  echo "$over" >&2
  exit 1
fi
echo "check-functions: every function in src/ is within $max lines"

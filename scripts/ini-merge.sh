#!/usr/bin/env bash
# Writes BASE with the values of OVERRIDES to standard output: every
# "Key=value" line of OVERRIDES replaces the line of the same key in the same
# [Section] of BASE; comments and everything else of BASE stay. A key of
# OVERRIDES that BASE does not have is an error (a misspelt setting would
# otherwise take its default silently).
#
# Usage: scripts/ini-merge.sh BASE.ini OVERRIDES.ini > RUN.ini
set -euo pipefail
if [ $# -ne 2 ] || [ ! -r "$1" ] || [ ! -r "$2" ]; then
  echo "usage: $0 BASE.ini OVERRIDES.ini > RUN.ini" >&2
  exit 1
fi
awk '
  function trim(s) { sub(/^[ \t\r]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
  /^[ \t]*[;#]/ || /^[ \t\r]*$/ { if (FNR == NR) next; print; next }
  /^[ \t]*\[.*\][ \t\r]*$/ {
    sec = trim($0); sec = substr(sec, 2, length(sec) - 2)
    if (FNR != NR) print
    next
  }
  {
    eq = index($0, "=")
    key = trim(substr($0, 1, eq - 1))
    if (FNR == NR) {
      if (eq == 0) { print "ini-merge: not a Key=value line: " $0 > "/dev/stderr"; bad = 1; next }
      ov[sec "." key] = trim(substr($0, eq + 1)); order[++n] = sec "." key
      next
    }
    if (eq > 0 && ((sec "." key) in ov)) { print key "=" ov[sec "." key]; used[sec "." key] = 1; next }
    print
  }
  END {
    for (i = 1; i <= n; ++i)
      if (!(order[i] in used)) { print "ini-merge: no key " order[i] " in the base file" > "/dev/stderr"; bad = 1 }
    exit bad
  }
' "$2" "$1"

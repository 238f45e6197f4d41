#!/usr/bin/env bash
# Runs every benchmark program of a Release build folder. Each prints lines
#   ratio NAME VALUE <= TARGET     (or >= TARGET)
# measured against a floor in the same run. Prints each ratio beside its target and
# exits non-zero when any misses.
set -uo pipefail
build=${1:-build-bench}
fail=0
shopt -s nullglob
for prog in "$build"/bench/*; do
  [ -x "$prog" ] && [ -f "$prog" ] || continue
  echo "== $(basename "$prog")"
  out=$("$prog" 2>&1) || { echo "$out"; echo "FAILED: $prog exited non-zero"; fail=1; continue; }
  while read -r tag name value op target; do
    [ "$tag" = "ratio" ] || continue
    ok=$(awk -v v="$value" -v t="$target" -v op="$op" 'BEGIN{ if (op=="<=") print (v<=t)?1:0; else print (v>=t)?1:0 }')
    if [ "$ok" = 1 ]; then verdict=ok; else verdict=MISS; fail=1; fi
    printf '%-48s %10s %s %-8s %s\n' "$name" "$value" "$op" "$target" "$verdict"
  done <<< "$out"
done
exit $fail

#!/usr/bin/env bash
# Runs every benchmark program of a Release build folder, RUNS times in a row (default
# once). Each program prints lines
#   ratio NAME VALUE <= TARGET     (or >= TARGET)
# measured against a floor in the same run. Prints each ratio beside its target; with
# more than one run, then each ratio's spread over the runs (lowest and highest value,
# and in how many runs it met its target). Exits non-zero when any ratio missed in any
# run, or a program failed.
set -uo pipefail
build=${1:-build-bench}
runs=${2:-1}
fail=0
shopt -s nullglob
seen=$(mktemp)
trap 'rm -f "$seen"' EXIT
for ((run = 1; run <= runs; run++)); do
  [ "$runs" -gt 1 ] && echo "==== run $run of $runs"
  for prog in "$build"/bench/*; do
    [ -x "$prog" ] && [ -f "$prog" ] || continue
    echo "== $(basename "$prog")"
    out=$("$prog" 2>&1) || { echo "$out"; echo "FAILED: $prog exited non-zero"; fail=1; continue; }
    while read -r tag name value op target; do
      [ "$tag" = "ratio" ] || continue
      ok=$(awk -v v="$value" -v t="$target" -v op="$op" 'BEGIN{ if (op=="<=") print (v<=t)?1:0; else print (v>=t)?1:0 }')
      if [ "$ok" = 1 ]; then verdict=ok; else verdict=MISS; fail=1; fi
      printf '%-48s %10s %s %-8s %s\n' "$name" "$value" "$op" "$target" "$verdict"
      echo "$name $value $op $target $ok" >> "$seen"
    done <<< "$out"
  done
done
if [ "$runs" -gt 1 ]; then
  echo "==== spread over $runs runs"
  awk -v runs="$runs" '
    !($1 in low) { order[++n] = $1; low[$1] = $2; high[$1] = $2; op[$1] = $3; target[$1] = $4 }
    { if ($2 < low[$1]) low[$1] = $2; if ($2 > high[$1]) high[$1] = $2; met[$1] += $5; count[$1]++ }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]
        printf "%-48s %10s .. %-10s %s %-8s met in %d of %d\n", k, low[k], high[k], op[k], target[k], met[k], count[k]
      }
    }' "$seen"
fi
exit $fail

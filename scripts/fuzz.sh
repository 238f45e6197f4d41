#!/usr/bin/env bash
# Runs every fuzz target under AFL++ (built with its GCC plugin, with ASan and UBSan)
# for a set time each, from the target's seed corpus, a few targets at once, and prints
# the executions and crashes per target. Crashing inputs stay under
# BUILD/findings/TARGET/default/crashes; a real one goes to tests/fuzz/regressions/.
# FUZZ_PARALLEL fuzzers run at once (all cores by default), each at the lowest priority,
# so a shared machine stays usable.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-fuzz}
SECONDS_PER_TARGET=${2:-300}
JOBS=${JOBS:-$(nproc)}
FUZZ_PARALLEL=${FUZZ_PARALLEL:-$JOBS}

# The GCC plugin refuses a compiler whose build differs from the one it was built
# against (a Debian point release of gcc is enough); the classic assembler-level
# instrumentation then does the job, only without persistent mode.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main(void) { return 0; }' >"$probe/probe.c"
if afl-gcc-fast -c "$probe/probe.c" -o "$probe/probe.o" >/dev/null 2>&1; then
  cc=afl-gcc-fast cxx=afl-g++-fast driver=/usr/lib/afl/libAFLDriver.a input=()
else
  echo "[fuzz] the AFL++ GCC plugin does not load in this gcc; using its classic GCC mode" >&2
  # That mode has no runtime for the persistent driver: the targets keep their own
  # main, which reads the file afl-fuzz names, one input per forked run.
  export AFL_CC_COMPILER=GCC
  cc=afl-gcc cxx=afl-g++ driver= input=(@@)
fi
export AFL_USE_ASAN=1 AFL_USE_UBSAN=1
CC=$cc CXX=$cxx cmake -S . -B "$BUILD" -G Ninja -DQUORVI_TEST_HOOKS=OFF -DQUORVI_USE_CCACHE=OFF \
  -DQUORVI_FUZZ_DRIVER="$driver" -DQUORVI_FUZZ_ONE_PROGRAM=OFF >/dev/null
cmake --build "$BUILD" --target quorvi_fuzz_targets -j "$JOBS"
unset AFL_USE_ASAN AFL_USE_UBSAN

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:symbolize=0
targets=()
for program in "$BUILD"/fuzz/fuzz_*; do targets+=("$(basename "$program" | sed 's/^fuzz_//')"); done
running=0
for target in "${targets[@]}"; do
  out="$BUILD/findings/$target"
  rm -rf "$out"
  mkdir -p "$out"
  nice -n 19 afl-fuzz -i "tests/fuzz/corpus/$target" -o "$out" -V "$SECONDS_PER_TARGET" -m none -t 2000 \
    -- "$BUILD/fuzz/fuzz_$target" "${input[@]}" >"$out.log" 2>&1 &
  running=$((running + 1))
  if [ "$running" -ge "$FUZZ_PARALLEL" ]; then wait -n || true; running=$((running - 1)); fi
done
wait || true

status=0
printf '%-22s %14s %8s %8s\n' target executions seconds crashes
for target in "${targets[@]}"; do
  stats="$BUILD/findings/$target/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    echo "[fuzz] $target did not run; see $BUILD/findings/$target.log" >&2
    status=1
    continue
  fi
  execs=$(awk -F': *' '$1 ~ /^execs_done/ {print $2}' "$stats")
  crashes=$(awk -F': *' '$1 ~ /^(saved_crashes|unique_crashes)/ {print $2}' "$stats" | head -1)
  ran=$(awk -F': *' '$1 ~ /^run_time/ {print $2}' "$stats")
  printf '%-22s %14s %8s %8s\n' "$target" "$execs" "${ran:-?}" "$crashes"
  [ "${crashes:-0}" = 0 ] || status=1
done
exit $status

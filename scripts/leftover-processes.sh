#!/usr/bin/env bash
# Run by CTest after every other test: fails, naming them, when processes started from
# the build folder or from a test's temporary folder are still running. Every fixture
# ends what it started, so none may be left. Processes being ended right now get a few
# seconds to go first.
#   leftover-processes.sh BUILD_DIR TEST_ROOT_PREFIX [GRACE_SECONDS]
set -uo pipefail
build=$(realpath "$1")
prefix=$2
grace=${3:-10}

leftovers() {
  local dir exe pid args
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = "$$" ] && continue
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue  # gone, a zombie, or not ours
    case "$exe" in
      "$build"/* | "$prefix"*) ;;
      *) continue ;;
    esac
    args=$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null | cut -c1-300)
    printf '  pid %s (parent %s): %s\n    %s\n' "$pid" "$(awk '{print $4}' "$dir/stat" 2>/dev/null)" "$exe" "$args"
  done
}

deadline=$((SECONDS + grace))
found=$(leftovers)
while [ -n "$found" ] && [ "$SECONDS" -lt "$deadline" ]; do
  sleep 0.2
  found=$(leftovers)
done
if [ -n "$found" ]; then
  echo "processes left running after the tests (from $build or ${prefix}*):"
  echo "$found"
  exit 1
fi
echo "no process left running from $build or ${prefix}*"

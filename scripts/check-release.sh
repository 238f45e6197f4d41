#!/usr/bin/env bash
# Builds the application as released (Release, no test seams) and checks that none of
# the test seams made it into the binary. `make run` builds and starts the same
# configuration in the same folder (build-release), so either reuses the other's work.
# UNITY in the environment (as for the Makefile) keeps the batched build CI asked for.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVI_TEST_HOOKS=OFF -DQUORVI_BUILD_TESTS=OFF -DQUORVI_WERROR=ON \
  -DQUORVI_UNITY="${UNITY:-OFF}" >/dev/null
cmake --build "$BUILD" --target quorvi -j "${JOBS:-$(nproc)}"
for seam in QUORVI_TEST_CONTROL QUORVI_TEST_ENDPOINTS QUORVI_TEST_CA_FILE QUORVI_TEST_TOOLS QUORVI_TEST_TRAY_LIBRARY quorvi_test_echo; do
  count=$(strings "$BUILD/quorvi" | grep -c "$seam" || true)
  if [ "$count" != "0" ]; then
    echo "[release] $seam is present in the release binary ($count times)" >&2
    exit 1
  fi
done
echo "[release] no test seams in $BUILD/quorvi"

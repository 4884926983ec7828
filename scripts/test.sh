#!/usr/bin/env bash
# Build kiv and run the whole test suite: the unit, MPI and end-to-end tests of the
# Release build, then the sanitizer build (unit tests and a 4-PE run under
# AddressSanitizer + UBSan) and a short bounded fuzzing of the input readers.
# KIV_QUICK=1 runs the Release suite only.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${KIV_BUILD:-build}
JOBS=${KIV_JOBS:-$(nproc)}
status=0

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release || exit 1
cmake --build "$BUILD" -j "$JOBS" || exit 1
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900) || status=1

if [ "${KIV_QUICK:-0}" != "1" ]; then
  bash scripts/sanitize.sh || status=1
  bash scripts/fuzz.sh || status=1
fi

if [ $status -ne 0 ]; then
  echo "test.sh: some tests FAILED (see above)"
fi
exit $status

#!/usr/bin/env bash
# Build kiv and run the whole test suite (unit, MPI and end-to-end tests).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KIV_BUILD:-build}
JOBS=${KIV_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" --timeout 900

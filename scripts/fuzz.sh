#!/usr/bin/env bash
# Fuzz kiv's input readers with libFuzzer (clang, AddressSanitizer, UBSan).
# For each target: replay the kept corpus (tests/fuzz/corpus/<target>) as a
# regression test, then fuzz for a bounded time from it. A crash, sanitizer report,
# hang or broken reader promise fails the target; its input is saved under
# <build>/artifacts/ so that it can be added to the corpus once fixed.
# Run from the repository root: bash scripts/fuzz.sh   (KIV_FUZZ_SECONDS per target, default 15)
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${KIV_FUZZ_BUILD:-build-fuzz}
SECONDS_PER_TARGET=${KIV_FUZZ_SECONDS:-15}
JOBS=${KIV_JOBS:-$(nproc)}
TARGETS="records params bodies"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

passed=0
failed=0
result() { # name, status
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "== $1: ok"
  else
    failed=$((failed + 1))
    echo "== $1: FAILED"
  fi
}

CXX=${KIV_FUZZ_CXX:-clang++}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz: $CXX not found (Debian packages clang and libclang-rt-14-dev)"
  echo "0 passed, 1 failed"
  exit 1
fi
mkdir -p "$BUILD"
cmake -S tests/fuzz -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX" >"$BUILD/configure.log" 2>&1 &&
  cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1
st=$?
[ $st -ne 0 ] && { cat "$BUILD/configure.log" "$BUILD/build.log" 2>/dev/null | tail -40; }
result "fuzz build" $st
if [ $st -ne 0 ]; then
  echo "$passed passed, $failed failed"
  exit 1
fi

mkdir -p "$BUILD/artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
total=0
for t in $TARGETS; do
  corpus=tests/fuzz/corpus/$t
  bin=$BUILD/fuzz_$t
  common=(-timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 -artifact_prefix="$BUILD/artifacts/$t-")

  # Replay of the kept inputs.
  "$bin" "${common[@]}" -runs=0 "$corpus" >"$work/$t.replay.log" 2>&1
  st=$?
  [ $st -ne 0 ] && tail -30 "$work/$t.replay.log"
  result "$t: replay of $(ls "$corpus" | wc -l) kept inputs" $st

  # Bounded fuzzing; new inputs go to a scratch corpus, the kept one is only read.
  mkdir -p "$work/$t"
  "$bin" "${common[@]}" -max_total_time="$SECONDS_PER_TARGET" "$work/$t" "$corpus" \
    >"$work/$t.fuzz.log" 2>&1
  st=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/$t.fuzz.log" | tail -1)
  total=$((total + ${runs:-0}))
  [ $st -ne 0 ] && tail -40 "$work/$t.fuzz.log"
  result "$t: ${runs:-0} executions in ${SECONDS_PER_TARGET} s" $st
done
echo "fuzz: $total executions in total"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

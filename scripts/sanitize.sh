#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer build of kiv: builds it in build-asan,
# runs the unit tests and one small 4-PE run of the sanitized program.
# Run from the repository root: bash scripts/sanitize.sh
# Leak detection is off: Open MPI's start-up keeps allocations alive until exit,
# which LeakSanitizer would report as leaks of ours.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath -m "${KIV_ASAN_BUILD:-build-asan}")
JOBS=${KIV_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

passed=0
failed=0
step() { # name, command...
  local name=$1
  shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "== $name: ok"
  else
    failed=$((failed + 1))
    echo "== $name: FAILED"
  fi
}

build() {
  mkdir -p "$BUILD"
  cmake -S . -B "$BUILD" -DKIV_SANITIZE=ON -DKIV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; return 1; }
  # The program, the Ewald-table tool the run directories need, and the unit tests.
  local targets=(kiv kiv-ewald)
  for d in tests/unit/*/; do
    compgen -G "$d*.cpp" >/dev/null && targets+=("test_$(basename "$d")")
  done
  cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"
}

unit_tests() {
  (cd "$BUILD" && ctest -L unit --output-on-failure -j "$JOBS" --timeout 600)
}

# Two steps of 256 bodies on 4 PEs with a checkpoint at each step, through body
# input, tree, forces, ring exchange, integration and the checkpoint writer.
e2e_run() {
  KIV_BUILD_DIR="$BUILD" /usr/bin/python3 - <<'PY'
import pathlib, sys, tempfile
sys.path.insert(0, "tests/e2e")
import numpy as np
import kivrun

with tempfile.TemporaryDirectory() as tmp:
    d = kivrun.make_run_dir(pathlib.Path(tmp) / "run",
                            static=dict(nbodies=256, mass_read=1.0 / 256, nsteps=3, chk_file=1,
                                        dt_var=True),
                            redshifts=(40.0, 0.0))
    rng = np.random.default_rng(7)
    pos = np.concatenate([rng.uniform(0, 1, (192, 3)),
                          0.5 + 0.02 * rng.standard_normal((64, 3))]) % 1.0
    kivrun.write_bodies_bin(d / "bodies0", pos, rng.uniform(-0.5, 0.5, (256, 3)))
    r = kivrun.run_kiv(d, timeout=600)
    sys.stdout.write(r.stdout[-2000:])
    sys.stderr.write(r.stderr)
    bad = [w for w in ("AddressSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")
           if w in r.stderr or w in r.stdout]
    ok = r.returncode == 0 and not bad and "TOTAL: executed" in r.stdout \
        and (d / "bodies3").stat().st_size == 48 * 256
    print("sanitized 4-PE run:", "clean" if ok else f"FAILED (status {r.returncode}, {bad})")
    sys.exit(0 if ok else 1)
PY
}

# The long runs with a body far outside the box, whose separations reach beyond the
# Ewald table, with the sanitized program.
long_run() {
  (cd tests/e2e && KIV_BUILD_DIR="$BUILD" KIV_TEST_KIV="$BUILD/bin/kiv" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider test_longrun.py)
}

step "sanitized build" build
if [ "$failed" -eq 0 ]; then
  step "unit tests (sanitized)" unit_tests
  step "4-PE run (sanitized)" e2e_run
  step "long run with an escaping body (sanitized)" long_run
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

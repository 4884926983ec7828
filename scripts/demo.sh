#!/usr/bin/env bash
# The kiv demo: from a fresh Debian machine to pictures of the cosmic web.
# Installs what is missing, builds, makes initial conditions and Ewald tables,
# runs a LCDM simulation of 32768 bodies on 4 PEs and draws the pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# Its own build directory, with room for more tree cells per PE than the default
# capacity (KIV_NCELLS 8193), which an edited ic.args with more clustering can
# need; the test build keeps its own.
BUILD=${KIV_DEMO_BUILD:-build-demo}
NCELLS=${KIV_DEMO_NCELLS:-32768}
JOBS=${KIV_JOBS:-4}
RUN=${KIV_DEMO_DIR:-examples/demo/run}
PY=/usr/bin/python3

say() { printf '\n==> %s\n' "$*"; }
fail() { echo "demo.sh: $*" >&2; exit 1; }

# The run directory is replaced by a new run. Only a directory an earlier demo made
# (it holds the mark .kiv-demo) or an empty one is removed, so that a KIV_DEMO_DIR
# pointing at other data, a run made by hand with kiv-ic included, stops the demo
# before it builds anything.
MARK=.kiv-demo
if [ -e "$RUN" ] || [ -L "$RUN" ]; then
  if [ ! -d "$RUN" ]; then
    fail "KIV_DEMO_DIR=$RUN exists and is not a directory; not replacing it"
  elif [ -n "$(ls -A "$RUN")" ] && [ ! -f "$RUN/$MARK" ]; then
    fail "$RUN is not empty and holds no $MARK, the mark the demo leaves in its runs (a demo run made before the mark existed has none); not removing it: remove it yourself or choose a new directory with KIV_DEMO_DIR"
  fi
fi

# ---- 1. packages (only when some are missing) ----------------------------------
missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  case "$pkg" in python3-yt) continue ;; esac          # optional, not needed by the demo
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < .ci/packages
if [ ${#missing[@]} -gt 0 ]; then
  say "installing missing packages: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  elif command -v sudo >/dev/null; then
    sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  else
    echo "demo.sh: missing packages ${missing[*]} and no sudo to install them" >&2
    exit 1
  fi
fi

# ---- 2. build -------------------------------------------------------------------
say "building kiv (Release, KIV_NCELLS=$NCELLS) in $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKIV_NCELLS="$NCELLS" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target kiv kiv-ic kiv-ewald
BIN=$(cd "$BUILD" && pwd)/bin   # KIV_DEMO_BUILD may be relative or absolute

# ---- 3. initial conditions and Ewald tables ----------------------------------------
say "initial conditions in $RUN"
args=$(sed -e 's/#.*//' examples/demo/ic.args | tr -s ' \t' '\n' | sed '/^$/d') ||
  fail "cannot read the kiv-ic options of examples/demo/ic.args"
mapfile -t ic_args <<<"$args"
rm -rf "$RUN"
"$BIN/kiv-ic" "${ic_args[@]}" --out "$RUN" --ewald "$BIN/kiv-ewald"
: > "$RUN/$MARK"

# ---- 4. the run ----------------------------------------------------------------------
mpi=(mpirun --oversubscribe)
[ "$(id -u)" -eq 0 ] && mpi+=(--allow-run-as-root)
zfinal=$(sort -g "$RUN/redshifts" | head -1 | tr -d ' ')
say "running kiv on 4 PEs (log: $RUN/kiv.log)"
start=$(date +%s)
( cd "$RUN" && exec "${mpi[@]}" -np 4 "$BIN/kiv" > kiv.log 2>&1 ) &
kiv_pid=$!
PYTHONPATH=$ROOT/python $PY -m kivpy monitor "$RUN/kiv.log" --pid "$kiv_pid" --zfinal "$zfinal"
status=0
wait "$kiv_pid" || status=$?
if [ "$status" -ne 0 ] || ! grep -q "SIMULATION STOPED: reached final readshift value" "$RUN/kiv.log"; then
  echo "demo.sh: kiv did not reach the final redshift (exit status $status); last lines of $RUN/kiv.log:" >&2
  tail -20 "$RUN/kiv.log" >&2
  exit 1
fi
echo "kiv finished in $(( $(date +%s) - start )) s"

# ---- 5. pictures -------------------------------------------------------------------------
say "drawing pictures"
# Not a process substitution: the status of the drawing must stop the demo.
out=$(PYTHONPATH=$ROOT/python $PY -m kivpy pictures "$RUN" --out "$RUN/pictures") ||
  fail "drawing the pictures of $RUN failed (see the messages above)"
[ -n "$out" ] || fail "drawing the pictures of $RUN wrote no picture"
mapfile -t pictures <<<"$out"
say "the demo wrote these pictures:"
printf '  %s\n' "${pictures[@]}"

"""Damaged input files on a 4-PE job.

At start-up every damaged input (file-name table, parameter files, redshift table,
body files, Ewald grid and table) must end the whole job within seconds with a
non-zero status and a message naming the file, and must leave every file of the
run directory as it was. A steerable file damaged while the run proceeds gives a
warning naming the file and the run goes on with the values of the previous pass.

The cases run concurrently (a few 4-PE jobs at a time) in one module fixture; each
parametrised test then checks its own case.
"""
import concurrent.futures
import hashlib
import os
import pathlib
import stat
import subprocess
import time

import numpy as np
import pytest

import kivrun

NB = 64
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
WORKERS = 3
STARTUP_LIMIT = 30.0  # seconds for a failing job, with WORKERS jobs sharing the machine


# ---- the healthy run directory -----------------------------------------------------

def healthy_dir(path, ascii_bodies=False):
    d = kivrun.make_run_dir(path, static=dict(nbodies=NB, mass_read=1.0 / NB, nsteps=1,
                                              chk_file=1, inasc="A" if ascii_bodies else "B"))
    rng = np.random.default_rng(2)
    kivrun.write_bodies(d / "bodies0", rng.uniform(0, 1, (NB, 3)),
                        rng.uniform(-0.5, 0.5, (NB, 3)), binary=not ascii_bodies)
    # Outputs of an earlier run that a failed start must not touch.
    (d / "bodies1").write_bytes(b"\x11" * (48 * NB))
    (d / "bodies1_head").write_text("CURR.REDS=  48.000000000000000\nCURR.STEP=   1\n")
    (d / "ckstop").write_text("CURR.REDS=  48.000000000000000\nCURR.STEP=   1\nMAX  STEP=1000\n")
    return d


def snapshot(d):
    """Name -> content hash (or kind) of every entry of the run directory."""
    out = {}
    for p in sorted(d.iterdir()):
        if p.is_symlink():
            out[p.name] = "link:" + os.readlink(p)
        elif p.is_dir():
            out[p.name] = "dir"
        elif not os.access(p, os.R_OK):
            out[p.name] = "unreadable:%d" % p.stat().st_size
        else:
            out[p.name] = hashlib.sha256(p.read_bytes()).hexdigest()
    return out


# ---- damage ----------------------------------------------------------------------------

def _real(d, name):
    """The file itself (the Ewald table is a link into a shared cache: copy it first)."""
    p = d / name
    if p.is_symlink():
        data = p.read_bytes()
        p.unlink()
        p.write_bytes(data)
    return p


def missing(name):
    return lambda d: (d / name).unlink()


def empty(name):
    return lambda d: _real(d, name).write_bytes(b"")


def directory(name):
    def f(d):
        (d / name).unlink()
        (d / name).mkdir()
    return f


def unreadable(name):
    return lambda d: _real(d, name).chmod(0)


def keep_bytes(name, n):
    """Cut the file after n bytes (n < 0: counted from the end)."""
    def f(d):
        p = _real(d, name)
        data = p.read_bytes()
        p.write_bytes(data[:n] if n >= 0 else data[:len(data) + n])
    return f


def append_bytes(name, extra):
    def f(d):
        p = _real(d, name)
        p.write_bytes(p.read_bytes() + extra)
    return f


def cut_in_record(name, rec, keep_chars):
    """Records before rec whole, then the first keep_chars characters of record rec."""
    def f(d):
        p = _real(d, name)
        lines = p.read_text().splitlines(keepends=True)
        p.write_text("".join(lines[:rec - 1]) + lines[rec - 1][:keep_chars])
    return f


def set_record(name, rec, text):
    """Record rec (1-based) becomes text."""
    def f(d):
        p = _real(d, name)
        lines = p.read_text().splitlines()
        lines[rec - 1] = text
        p.write_text("\n".join(lines) + "\n")
    return f


def set_text(name, text):
    """The whole file becomes text."""
    def f(d):
        _real(d, name).write_text(text)
    return f


def _set_bytes(name, offset, raw):
    def f(d):
        p = _real(d, name)
        a = bytearray(p.read_bytes())
        a[offset:offset + len(raw)] = raw
        p.write_bytes(bytes(a))
    return f


def set_real(name, offset, value):
    """The 8-byte real at byte offset of a binary file becomes value."""
    return _set_bytes(name, offset, np.float64(value).tobytes())


def set_int32(name, offset, value):
    """The 4-byte integer at byte offset of a binary file becomes value."""
    return _set_bytes(name, offset, np.int32(value).tobytes())


def swap_names(a, b):
    """The file-name table names file b where a belongs and a where b belongs."""
    def f(d):
        p = d / "kiv_fnames"
        t = p.read_text().replace("=" + a, "=\0").replace("=" + b, "=" + a).replace("=\0", "=" + b)
        p.write_text(t)
    return f


def other_format(binary):
    """The body file rewritten in the other format than its type letter says."""
    def f(d):
        pos, vel = kivrun.read_bodies(d / "bodies0", binary=not binary)
        kivrun.write_bodies(d / "bodies0", pos, vel, binary=binary)
    return f


def scale_grid(factor):
    def f(d):
        p = d / "ewald.grid"
        p.write_text("".join(f"{float(l.split()[0]) * factor!r}\n" for l in p.read_text().splitlines()))
    return f


# ---- the start-up cases: (id, damage, ascii bodies, text the message must hold) ----------

def file_cases(name, *, tag=None, truncate=None, fields=(), ascii_bodies=False, empty_fails=True):
    """The cases every input shares, then its own field cases.
    truncate: (damage, message) of a cut in the middle of a record."""
    cases = [("missing", missing(name), name),
             ("directory", directory(name), (name, "Is a directory"))]
    if empty_fails:
        cases.append(("empty", empty(name), name))
    cases.append(("unreadable", unreadable(name), name))
    if truncate:
        cases.append(("truncated", truncate[0], truncate[1]))
    cases += list(fields)
    return [(f"{tag or name}-{cid}", damage, ascii_bodies, msg) for cid, damage, msg in cases]


S, D, R = "params.stat", "params.dyn", "redshifts"
# Omega_cdm 1 with Omega_lambda -1: the expansion stops at z = -0.245.
TURNING_MODEL = set_record(S, 11, "OMEGA_LBD=  -1.000000000000000")
STARTUP = (
    file_cases("kiv_fnames", truncate=(cut_in_record("kiv_fnames", 4, 15), "kiv_fnames: record 5"), fields=[
        # The operator's mix-ups: two names exchanged.
        ("ewald-names-swapped", swap_names("ewald.grid", "ewald.tab"), "ewald.grid: record 1"),
        ("parameter-names-swapped", swap_names("params.stat", "params.dyn"), "params.dyn: record 5"),
    ])
    + file_cases(S, truncate=(cut_in_record(S, 7, 17), "params.stat: record 8"), fields=[
        ("logical-not-T-or-F", set_record(S, 5, "DT VAR.  =X"), "params.stat: record 5"),
        ("real-in-integer", set_record(S, 2, "NUM. STEP=  1.5"), "params.stat: record 2"),
        ("letters", set_record(S, 4, "DELTA T. =0.00abc"), "params.stat: record 4"),
        ("nan", set_record(S, 7, "SOFT PAR.=NaN"), "params.stat: record 7"),
        ("plus-inf", set_record(S, 14, "MASS BODY=+Inf"), "params.stat: record 14"),
        ("minus-inf", set_record(S, 9, "OMEGA_CDM=-Infinity"), "params.stat: record 9"),
        ("negative-softening", set_record(S, 7, "SOFT PAR.=  -0.010000000000000"),
         "params.stat: record 7, columns 11-30: the softening (SOFT PAR.=)"),
        ("blank-before-body-name", set_record(S, 15, "IBOD_FILE= bodies"),
         "params.stat: record 15, column 11: the body file name (IBOD_FILE=) starts with a blank"),
        ("integer-too-large", set_record(S, 3, "MAX_TIME =         99999999999"), "params.stat: record 3"),
        ("real-too-large", set_record(S, 12, "HUB_CONST=  1e99999"), "params.stat: record 12"),
        # Values that read fine but leave nothing to compute.
        ("zero-hubble", set_record(S, 12, "HUB_CONST=  0.000000"), "params.stat: record 12"),
        ("zero-mass", set_record(S, 14, "MASS BODY=   0.000000000000000"), "params.stat: record 14"),
        ("hubble-squares-to-zero", set_record(S, 12, "HUB_CONST=   1.0E-30"),
         "params.stat: record 12, columns 11-20: the Hubble constant (HUB_CONST=)"),
        ("hubble-squares-to-infinity", set_record(S, 12, "HUB_CONST=   1.0E+20"),
         "params.stat: record 12, columns 11-20: the Hubble constant (HUB_CONST=)"),
        ("no-expansion-at-the-start", set_record(S, 9, "OMEGA_CDM=  -1.000000000000000"),
         "params.stat: records 9-11: the model"),
        ("too-many-bodies", set_record(S, 13, f"N. BODIES={kivrun.NBODSMAX + 1:20d}"),
         "nbodies greater than nbodsmax"),
    ])
    + file_cases(D, truncate=(cut_in_record(D, 10, 16), "params.dyn: record 11"), fields=[
        ("real-in-integer", set_record(D, 4, "LIV. GROU=3.5"), "params.dyn: record 4"),
        ("negative-step", set_record(D, 2, "CURR.STEP=  -5"),
         "params.dyn: record 2, columns 11-14: the step (CURR.STEP=) -5 is negative"),
        ("letters", set_record(D, 9, "BOX SIZE =one"), "params.dyn: record 9"),
        ("nan", set_record(D, 1, "CURR.REDS=nan"), "params.dyn: record 1"),
        ("plus-inf", set_record(D, 6, "BAL. PAR =+Inf"), "params.dyn: record 6"),
        ("minus-inf", set_record(D, 10, "X MIN VER=-Inf"), "params.dyn: record 10"),
        ("real-too-large", set_record(D, 1, "CURR.REDS=1e999"), "params.dyn: record 1"),
        # A box the Ewald files were not made for.
        ("other-box", set_record(D, 9, "BOX SIZE =   2.0000"), "ewald.grid"),
    ])
    # An empty redshift table is a valid programme (no outputs): see below.
    + file_cases(R, empty_fails=False, fields=[
        ("letters", set_record(R, 1, "  abc"), "redshifts: record 1"),
        ("two-points", set_record(R, 1, "1.2.3"), "redshifts: record 1"),
        ("nan", set_record(R, 1, "    nan"), "redshifts: record 1"),
        ("inf", set_record(R, 1, "   +inf"), "redshifts: record 1"),
        ("too-large", set_record(R, 1, " 9e9999"), "redshifts: record 1"),
        # No expansion factor: it would count as reached at once and end the run.
        ("below-minus-one", set_record(R, 1, " -1.500"),
         "redshifts: record 1: the output redshift -1.5 is not above -1"),
        # The model (1, -1) turns around at z = -0.245: the output is never reached. The
        # table may be in any order, so the bad output stands before a good one.
        ("past-the-turnaround",
         lambda d: (TURNING_MODEL(d), set_text(R, " -0.500\n  0.000\n")(d)),
         "redshifts: the output redshift -0.5 lies past z = -0.245"),
    ])
    + file_cases("bodies0", tag="ascii-bodies", ascii_bodies=True,
                 truncate=(keep_bytes("bodies0", 70 * 63), "bodies0"), fields=[
        ("cut-in-line", keep_bytes("bodies0", -25), "bodies0"),
        ("letters", set_record("bodies0", 10, " 0.1 abc 0.3"), "bodies0: record 10"),
        ("nan", set_record("bodies0", 3, " nan 0.2 0.3"), "bodies0: record 3"),
        ("plus-inf", set_record("bodies0", 70, " 0.1 0.2 inf"), "bodies0: record 70"),
        ("minus-inf", set_record("bodies0", 128, " -Inf 0.2 0.3"), "bodies0: record 128"),
        ("too-large", set_record("bodies0", 64, " 0.1 1e999 0.3"), "bodies0: record 64"),
        ("binary-file", other_format(True), "bodies0"),
        # Written for more bodies: its positions would be read as velocities.
        ("one-body-long", append_bytes("bodies0", b" 0.1 0.2 0.3\n"),
         "bodies0: record 129 holds data after the 128 records of the 64 bodies"),
    ])
    + file_cases("bodies0", tag="binary-bodies", fields=[
        ("one-byte-short", keep_bytes("bodies0", -1), "bodies0 holds 3071 bytes"),
        ("one-byte-long", append_bytes("bodies0", b"\0"), "bodies0 holds 3073 bytes"),
        ("ascii-file", other_format(False), "bodies0 holds"),
    ])
    + file_cases("ewald.grid", truncate=(cut_in_record("ewald.grid", 26, 3), "ewald.grid"), fields=[
        ("half", cut_in_record("ewald.grid", 26, 0), "ewald.grid: record 26"),
        ("letters", set_record("ewald.grid", 7, "abc"), "ewald.grid: record 7"),
        ("nan", set_record("ewald.grid", 3, "NaN"), "ewald.grid: record 3"),
        ("inf", set_record("ewald.grid", 50, "Inf"), "ewald.grid: record 50"),
        ("too-large", set_record("ewald.grid", 50, "1e999"), "ewald.grid: record 50"),
        ("other-box", scale_grid(2.0), "ewald.grid"),
    ])
    + file_cases("ewald.tab", truncate=(keep_bytes("ewald.tab", 2_000_016), "ewald.tab"), fields=[
        ("one-byte-short", keep_bytes("ewald.tab", -1), "ewald.tab"),
        ("one-byte-long", append_bytes("ewald.tab", b"\0"), "ewald.tab"),
        ("bad-record-length", set_int32("ewald.tab", 32 * 77, 16), "ewald.tab: record 78"),
    ])
)

# Non-finite values in the binary inputs are taken as they stand: one NaN or Inf in
# the body file or the Ewald table makes every body NaN within the first step, the
# run reports success and its checkpoint replaces the last good one.
NONFINITE_BINARY = [
    ("binary-bodies-nan", set_real("bodies0", 8 * (3 * 5 + 1), np.nan), False, "bodies0"),
    ("binary-bodies-inf", set_real("bodies0", 8 * (3 * NB + 7), np.inf), False, "bodies0"),
    # fc(1,1,2,1): the first value of record 2
    ("ewald.tab-nan", set_real("ewald.tab", 32 + 4, np.nan), False, "ewald.tab"),
]

# ---- steering: a file damaged after start-up ---------------------------------------------

GOOD_ECHO = {S: "DELTA T. =   0.001000000000000", D: "MAX  STEP=1000", R: "  0.000"}
STEERING = [
    (f"{name}-{cid}", name, damage, f"WARNING: cannot re-read {name}", rec)
    for name, variants in [
        (S, [("missing", missing(S), None), ("empty", empty(S), "record 1"),
             ("truncated", cut_in_record(S, 7, 17), "record 8"),
             ("letters", set_record(S, 4, "DELTA T. =0.00abc"), "record 4"),
             ("nan", set_record(S, 7, "SOFT PAR.=NaN"), "record 7"),
             ("negative-softening", set_record(S, 7, "SOFT PAR.=  -0.010000000000000"),
              "record 7, columns 11-30: the softening (SOFT PAR.=) -0.01 is negative"),
             ("blank-before-snapshot-name", set_record(S, 17, "OBOD_FILE= snap"),
              "record 17, column 11: the snapshot file name (OBOD_FILE=) starts with a blank"),
             ("inf", set_record(S, 4, "DELTA T. =Inf"), "record 4"),
             ("directory", directory(S), None)]),
        (D, [("missing", missing(D), None), ("truncated", cut_in_record(D, 3, 12), "record 4"),
             ("letters", set_record(D, 3, "MAX  STEP=ten"), "record 3"),
             ("nan", set_record(D, 6, "BAL. PAR =  NaN"), "record 6"),
             ("negative-step", set_record(D, 2, "CURR.STEP=  -5"),
              "record 2, columns 11-14: the step (CURR.STEP=) -5 is negative")]),
        (R, [("missing", missing(R), None), ("letters", set_record(R, 1, "  abc"), "record 1"),
             ("nan", set_record(R, 1, "    nan"), "record 1"),
             # Run in the model that stops expanding (see PREPARE): an output past the
             # turnaround would never be reached.
             ("past-the-turnaround", set_text(R, " -0.500\n  0.000\n"),
              "the output redshift -0.5 lies past z = -0.245"),
             ("directory", directory(R), None)]),
    ] for cid, damage, rec in variants
]
# Changes made to a steering case's run directory before its job starts.
PREPARE = {f"{R}-past-the-turnaround": TURNING_MODEL}


def run_startup_case(base, case):
    cid, damage, ascii_bodies, _ = case
    d = healthy_dir(base / cid, ascii_bodies)
    damage(d)
    before = snapshot(d)
    t0 = time.monotonic()
    try:
        # A message may quote the bytes of a binary file: decode leniently.
        r = subprocess.run(kivrun.mpirun_cmd() + [str(kivrun.KIV)], cwd=d, capture_output=True,
                           text=True, errors="replace", timeout=90, stdin=subprocess.DEVNULL)
        rc, out, err = r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        rc, out, err = "timeout", str(e.stdout), str(e.stderr)
    elapsed = time.monotonic() - t0
    after = snapshot(d)
    # Let pytest clean the folder up again.
    for p in d.iterdir():
        if not p.is_symlink() and not p.is_dir():
            p.chmod(stat.S_IRUSR | stat.S_IWUSR)
    return dict(rc=rc, out=out, err=err, elapsed=elapsed, before=before, after=after)


def run_steering_case(base, case):
    """Start a healthy run whose Ewald grid is a FIFO: kiv blocks reading it after the
    start-up reads and before the first step, and the steerable file is damaged then."""
    cid, name, damage, _, _ = case
    d = healthy_dir(base / ("steer-" + cid))
    if cid in PREPARE:
        PREPARE[cid](d)
    grid = (d / "ewald.grid").read_bytes()
    (d / "ewald.grid").unlink()
    os.mkfifo(d / "ewald.grid")
    proc = subprocess.Popen(kivrun.mpirun_cmd() + [str(kivrun.KIV)], cwd=d, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    fd = None
    while fd is None and time.monotonic() < deadline and proc.poll() is None:
        try:
            fd = os.open(d / "ewald.grid", os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.01)
    if fd is not None:
        damage(d)
        os.set_blocking(fd, True)
        os.write(fd, grid)
        os.close(fd)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return dict(rc="timeout", out=out, err=err, fed=fd is not None)
    return dict(rc=proc.returncode, out=out, err=err, fed=fd is not None)


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    base = tmp_path_factory.mktemp("badinput")
    # Build the shared Ewald tables once before the jobs start in parallel.
    kivrun.ewald_tables(kivrun.DYNAMIC_DEFAULTS["rsize"])
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for case in STARTUP + NONFINITE_BINARY:
            if not (IS_ROOT and case[0].endswith("-unreadable")):
                jobs[case[0]] = pool.submit(run_startup_case, base, case)
        for case in STEERING:
            jobs["steer-" + case[0]] = pool.submit(run_steering_case, base, case)
        return {k: f.result() for k, f in jobs.items()}


def check_refused(r, named):
    assert r["rc"] not in (0, "timeout"), f"status {r['rc']}\n{r['out'][-1500:]}"
    assert r["elapsed"] < STARTUP_LIMIT
    for text in (named if isinstance(named, tuple) else (named,)):
        assert text in r["err"], r["err"]
    assert "Step completed" not in r["out"]
    assert r["after"] == r["before"], "a failed start changed the run directory"


@pytest.mark.parametrize("case", STARTUP, ids=[c[0] for c in STARTUP])
def test_damaged_input_ends_the_job_and_touches_nothing(results, case):
    if IS_ROOT and case[0].endswith("-unreadable"):
        pytest.skip("running as root: a file of mode 000 is still readable")
    check_refused(results[case[0]], case[3])


@pytest.mark.parametrize("case", NONFINITE_BINARY, ids=[c[0] for c in NONFINITE_BINARY])
def test_non_finite_binary_values_are_refused(results, case):
    check_refused(results[case[0]], case[3])


def test_empty_redshift_table_ends_the_run_before_any_step(tmp_path):
    d = healthy_dir(tmp_path)
    empty(R)(d)
    before = snapshot(d)
    r = kivrun.run_kiv(d, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "SIMULATION STOPED: reached final readshift value" in r.stdout
    assert "Step completed" not in r.stdout
    # The re-read before the first step finds the same empty table: not a save
    # caught half-way, and no earlier table to keep.
    assert "WARNING" not in r.stdout
    assert snapshot(d) == before


@pytest.mark.parametrize("case", STEERING, ids=[c[0] for c in STEERING])
def test_damaged_steering_file_warns_and_keeps_the_previous_values(results, case):
    cid, name, _, warning, rec = case
    r = results["steer-" + cid]
    assert r["fed"], "kiv never opened the Ewald grid\n" + r["err"]
    out = r["out"]
    # The warning names the file (and the record when one was read), then the pass
    # runs with the values of start-up.
    line = next((l for l in out.splitlines() if warning in l), None)
    assert line is not None, out[-3000:]
    if rec:
        assert rec in line
    step_echo = out[out.index(" T-step =  1 "):]
    assert GOOD_ECHO[name] in step_echo
    assert "Step completed:  1" in out
    assert r["rc"] == 0, r["err"]
    assert "TOTAL: executed" in out

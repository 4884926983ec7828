"""Helpers for end-to-end tests: build run directories and run kiv under mpirun."""
import os
import shutil
import subprocess
import pathlib

BUILD = pathlib.Path(os.environ.get("KIV_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build")).resolve()
BIN = BUILD / "bin"
KIV = BIN / "kiv"
EWALD = BIN / "kiv-ewald"


def _build_setting(name, default):
    """A capacity of the build under test: from the environment (ctest sets it), else
    from the build's CMakeCache.txt, else the default build's value."""
    if name in os.environ:
        return int(os.environ[name])
    try:
        for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(name + ":"):
                return int(line.split("=", 1)[1])
    except OSError:
        pass
    return default


N_PES = _build_setting("KIV_N_PES", 4)          # PEs kiv is built for and started on
NBODSMAX = _build_setting("KIV_NBODSMAX", 32768)  # bodies a run may hold
NZ32_MAX = _build_setting("KIV_NZ32_MAX", 100)    # records of the output-redshift table kiv reads


def shares(n):
    """Bodies of each PE in a run of n: equal blocks, the rest (maybe negative) on the last."""
    q = -(-n // N_PES)
    return [q] * (N_PES - 1) + [n - (N_PES - 1) * q]


def needs(n_pes=None, nbodies=None):
    """pytest mark skipping a test written for n_pes PEs, or for a run of nbodies bodies,
    in a build of another PE count, of fewer body slots, or whose PEs cannot share them."""
    import pytest
    why = []
    if n_pes is not None and N_PES != n_pes:
        why.append(f"written for {n_pes} PEs, the build has {N_PES}")
    if nbodies is not None and NBODSMAX < nbodies:
        why.append(f"needs {nbodies} bodies, the build holds {NBODSMAX}")
    elif nbodies is not None and shares(nbodies)[-1] < 0:
        why.append(f"{nbodies} bodies cannot be divided among {N_PES} PEs")
    return pytest.mark.skipif(bool(why), reason="; ".join(why))


def mpirun_cmd(np_=N_PES):
    cmd = ["mpirun", "--oversubscribe", "-np", str(np_)]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.insert(1, "--allow-run-as-root")
    return cmd


# ---- parameter files -----------------------------------------------------------

STATIC_DEFAULTS = dict(
    headline="kiv test run", nsteps=2, max_time=0, dtime=0.001, dt_var=False, tol=0.5,
    eps=0.01, usequad=True, omega_cdm=1.0, omega_hdm=0.0, omega_l=0.0, hubble=1.0,
    nbodies=64, mass_read=1.0 / 64, ibodfile="bodies", inasc="B", f32="snap", ouasc="B",
    chk_file=1000)

DYNAMIC_DEFAULTS = dict(
    znow=49.0, tstep=0, tst_max=1000, ncrit=3, nbodcrit=8, pstat=0.5, gr_stat=0.5, l_end=0,
    rsize=1.0, rmin=(0.0, 0.0, 0.0))


def _L(v):
    return "T" if v else "F"


def static_text(**kw):
    p = dict(STATIC_DEFAULTS, **kw)
    lines = [
        "HEADER   =" + p["headline"],
        "NUM. STEP=" + f"{p['nsteps']:5d}",
        "MAX_TIME =" + f"{p['max_time']:20d}",
        "DELTA T. =" + f"{p['dtime']:20.15f}",
        "DT VAR.  =" + _L(p["dt_var"]),
        "OPEN PAR.=" + f"{p['tol']:5.2f}",
        "SOFT PAR.=" + f"{p['eps']:20.15f}",
        "QUADRUP. =" + _L(p["usequad"]),
        "OMEGA_CDM=" + f"{p['omega_cdm']:20.15f}",
        "OMEGA_HDM=" + f"{p['omega_hdm']:20.15f}",
        "OMEGA_LBD=" + f"{p['omega_l']:20.15f}",
        "HUB_CONST=" + f"{p['hubble']:10.6f}",
        "N. BODIES=" + f"{p['nbodies']:20d}",
        "MASS BODY=" + f"{p['mass_read']:20.15f}",
        "IBOD_FILE=" + p["ibodfile"],
        "IBOD_TYPE=" + p["inasc"],
        "OBOD_FILE=" + p["f32"],
        "OBOD_TYPE=" + p["ouasc"],
        "CHK_FILE =" + f"{p['chk_file']:4d}",
    ]
    return "\n".join(lines) + "\n"


def dynamic_text(**kw):
    p = dict(DYNAMIC_DEFAULTS, **kw)
    r = p["rmin"]
    lines = [
        "CURR.REDS=" + f"{p['znow']:20.15f}",
        "CURR.STEP=" + f"{p['tstep']:4d}",
        "MAX  STEP=" + f"{p['tst_max']:4d}",
        "LIV. GROU=" + f"{p['ncrit']:4d}",
        "BODY GRO.=" + f"{p['nbodcrit']:4d}",
        "BAL. PAR =" + f"{p['pstat']:5.2f}",
        "GR.  PAR =" + f"{p['gr_stat']:5.2f}",
        "SORT_LEV.=" + f"{p['l_end']:4d}",
        "BOX SIZE =" + f"{p['rsize']:9.4f}",
        "X MIN VER=" + f"{r[0]:10.6f}",
        "Y MIN VER=" + f"{r[1]:10.6f}",
        "Z MIN VER=" + f"{r[2]:10.6f}",
    ]
    return "\n".join(lines) + "\n"


def redshift_text(zs):
    return "".join(f"{z:7.3f}\n" for z in zs)


FNAMES = [("STAT_PARS  =", "params.stat"), ("DYN_PARS   =", "params.dyn"),
          ("EW_GRID    =", "ewald.grid"), ("EW_TAB     =", "ewald.tab"),
          ("OUT32_TAB  =", "redshifts"), ("QL_TAB     =", "ql.tab")]


def fnames_text():
    return "".join(label + name + "\n" for label, name in FNAMES)


def ewald_tables(rsize):
    """Path of a cached (grid, table) pair for box rsize, made with kiv-ewald."""
    cache = BUILD / "ewald-cache" / f"{rsize:.6f}"
    grid, tab = cache / "ewald.grid", cache / "ewald.tab"
    if not tab.exists():
        cache.mkdir(parents=True, exist_ok=True)
        subprocess.run([str(EWALD), "--box", repr(float(rsize)), "--grid", str(grid),
                        "--table", str(tab)], check=True, timeout=600)
    return grid, tab


def make_run_dir(path, static=None, dynamic=None, redshifts=(0.0,), ewald=True):
    """Write kiv_fnames, both parameter files, a redshift table and Ewald tables."""
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    static = static or {}
    dynamic = dynamic or {}
    (path / "kiv_fnames").write_text(fnames_text())
    (path / "params.stat").write_text(static_text(**static))
    (path / "params.dyn").write_text(dynamic_text(**dynamic))
    (path / "redshifts").write_text(redshift_text(redshifts))
    if ewald:
        grid, tab = ewald_tables(dict(DYNAMIC_DEFAULTS, **dynamic)["rsize"])
        shutil.copyfile(grid, path / "ewald.grid")
        os.symlink(tab, path / "ewald.tab")
    return path


def run_kiv(path, np_=N_PES, timeout=120, binary=None):
    """Run kiv in path under mpirun; returns the CompletedProcess (text output)."""
    cmd = mpirun_cmd(np_) + [str(binary or KIV)]
    return subprocess.run(cmd, cwd=path, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


# ---- body files --------------------------------------------------------------------

def write_bodies(path, pos, vel, binary=True):
    """Write a body file: all positions, then all velocities ((N, 3) arrays)."""
    import numpy as np
    pos, vel = np.asarray(pos, dtype="<f8"), np.asarray(vel, dtype="<f8")
    if binary:
        pathlib.Path(path).write_bytes(pos.tobytes() + vel.tobytes())
    else:
        rows = np.vstack([pos, vel])
        pathlib.Path(path).write_text("".join(" %20.10f %20.10f %20.10f\n" % tuple(r) for r in rows))


def read_bodies(path, binary=True):
    """Read a body file (binary or ASCII) into (pos, vel), each of shape (N, 3)."""
    import numpy as np
    if binary:
        a = np.frombuffer(pathlib.Path(path).read_bytes(), dtype="<f8").reshape(-1, 3)
    else:
        a = np.loadtxt(path, ndmin=2)
    n = len(a) // 2
    return a[:n].copy(), a[n:].copy()


def write_bodies_bin(path, pos, vel):
    """Write a binary body file: all positions, then all velocities, as float64."""
    import numpy as np
    pos = np.ascontiguousarray(pos, dtype="<f8").reshape(-1, 3)
    vel = np.ascontiguousarray(vel, dtype="<f8").reshape(-1, 3)
    assert pos.shape == vel.shape
    with open(path, "wb") as f:
        f.write(pos.tobytes())
        f.write(vel.tobytes())


def lattice_bodies(n_side, rsize=1.0, jitter=0.1, speed=0.05, seed=1):
    """n_side^3 bodies on a jittered cubic lattice with random velocities (fixed seed)."""
    import numpy as np
    rng = np.random.default_rng(seed)
    i = np.arange(n_side ** 3)
    lat = np.stack([i // (n_side * n_side), (i // n_side) % n_side, i % n_side], 1)
    pos = (lat + 0.5 + jitter * rng.uniform(-1, 1, lat.shape)) * (rsize / n_side)
    vel = speed * rng.uniform(-1, 1, lat.shape)
    return pos, vel


# ---- a job watched while it runs -------------------------------------------------------
import threading  # noqa: E402
import time  # noqa: E402


def rank_pids(launcher_pid):
    """pid of each rank among the descendants of the launcher."""
    children = {}
    for p in pathlib.Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                ppid = int((p / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(p.name))
    ranks, todo = {}, [launcher_pid]
    while todo:
        pid = todo.pop()
        for c in children.get(pid, []):
            todo.append(c)
            try:
                env = pathlib.Path(f"/proc/{c}/environ").read_bytes().split(b"\0")
                exe = os.readlink(f"/proc/{c}/exe")
            except OSError:
                continue
            if exe == str(KIV):
                for e in env:
                    if e.startswith(b"OMPI_COMM_WORLD_RANK="):
                        ranks[int(e.split(b"=")[1])] = c
    return ranks


def alive(pid):
    try:
        st = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return st.rsplit(")", 1)[1].split()[0] != "Z"


class LiveRun:
    """kiv under mpirun with its log read line by line as it is written."""

    def __init__(self, d):
        self.proc = subprocess.Popen(mpirun_cmd() + [str(KIV)], cwd=d, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self.lines = []
        self.err = []
        self._cv = threading.Condition()
        self._pumps = [threading.Thread(target=self._pump, args=(f, into), daemon=True)
                       for f, into in ((self.proc.stdout, self.lines), (self.proc.stderr, self.err))]
        for t in self._pumps:
            t.start()
        deadline = time.monotonic() + 60
        self.ranks = {}
        while len(self.ranks) < N_PES and time.monotonic() < deadline:
            self.ranks = rank_pids(self.proc.pid)
            time.sleep(0.01)
        if len(self.ranks) < N_PES:
            raise RuntimeError(f"ranks found: {self.ranks}")

    def _pump(self, stream, into):
        for line in stream:
            with self._cv:
                into.append(line)
                self._cv.notify_all()

    def wait_for(self, *texts, timeout=60):
        """Block until the log holds the texts in this order, each on a later line."""
        deadline = time.monotonic() + timeout
        with self._cv:
            i = 0
            for t in texts:
                while True:
                    hit = next((k for k in range(i, len(self.lines)) if t in self.lines[k]), None)
                    if hit is not None:
                        i = hit + 1
                        break
                    if self.proc.poll() is not None:
                        raise AssertionError("kiv ended before: " + t)
                    if not self._cv.wait(max(0.0, deadline - time.monotonic())):
                        raise AssertionError("waited in vain for: " + t)

    def check_alive(self, what=None):
        """Fails, with the end of the log and stderr, if the job has ended."""
        assert self.proc.poll() is None, (f"kiv ended before {what}\n" if what else "kiv ended\n") + \
            self.log[-3000:] + "".join(self.err)

    def poll_until(self, cond, what, timeout=120, pause=0.002):
        """Calls cond() until it is true; fails if the job ends first or after timeout s."""
        deadline = time.monotonic() + timeout
        while not cond():
            self.check_alive(what)
            assert time.monotonic() < deadline, "waited in vain for " + what
            time.sleep(pause)

    def finish(self, timeout=60):
        """Wait for the end of the job and of its log; returns the exit status."""
        self.proc.wait(timeout=timeout)
        for t in self._pumps:
            t.join(timeout)
        return self.proc.returncode

    @property
    def log(self):
        with self._cv:
            return "".join(self.lines)

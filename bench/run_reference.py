#!/usr/bin/python3
"""Whole runs of the reference problem, timed from kiv's own log.

A 32^3 jittered lattice (uniform jitter of +-1/8 spacing per axis, fixed seed, zero
velocities) in an Einstein-de Sitter box from z = 49 to z = 9 in 32 fixed steps of
p = a^0.5, softening 0.07 spacings, quadrupoles, 4 PEs, for several tol values; the
same for smaller N to show how the cost grows; optionally a clustered state (the
lattice evolved to z = 0) stepped a few times. Per step it reads from the log the
tree build, the local and remote passes, the output time and the whole step; the
rest of the step (time-step control, kick, drift, parameter reads) is the step minus
force and output. After each run, bench_ref_force measures on the z = 9 snapshot the
per-PE pass times, interactions, list lengths and the force error against an exact
Ewald sum (1000 targets). Peak memory per PE comes from /usr/bin/time.

kiv logs the tree build, the output and the step on pe0 only: the per-step figures
are pe0's. The slowest PE's tree and passes (fp_*_slowest) come from the one force
pass on the z = 9 state, not from every step. Every PE kicks and drifts its own
quarter of the bodies, and pe0 writes the snapshots and checkpoints, so for those
two phases pe0's figure stands for the slowest PE.

  bench/run_reference.py --build build [--tols 0.3,0.4,0.5,0.7] [--sizes 16,20,26,32]
                         [--repeats 3] [--clustered] [--out bench/results]

Prints a table and writes bench/results/reference.json and reference.csv.
"""
import argparse
import json
import math
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))


def lattice(n_side, seed=1):
    import numpy as np
    rng = np.random.default_rng(seed)
    i = np.arange(n_side ** 3)
    lat = np.stack([i // (n_side * n_side), (i // n_side) % n_side, i % n_side], 1)
    return (lat + 0.5 + rng.uniform(-0.125, 0.125, lat.shape)) / n_side


BIND = ["--bind-to", "core", "--map-by", "core"]


NPES = 4


def mpirun(np_=NPES):
    # Each PE stays on a core of its own: a process moved between cores by the
    # scheduler refills its caches and makes the timings wander.
    cmd = ["mpirun", "--oversubscribe"] + BIND + ["-np", str(np_)]
    if os.geteuid() == 0:
        cmd.insert(1, "--allow-run-as-root")
    return cmd


FLOAT = r"([-+0-9.Ee]+)"


def parse_log(text):
    """Per-step figures of pe0 and per-PE pass times, from kiv's standard output."""
    steps, cur = [], None
    pe_comp, pe_ex, section = {}, {}, None
    for line in text.splitlines():
        # The per-PE pass times follow the step's own line, in two blocks.
        if "---   Local_computation:" in line:
            section = pe_comp
            continue
        if "---   Remote_computation:" in line:
            section = pe_ex
            continue
        if section is not None and ": ACC" in line:
            m = re.match(r"\s*PE\s+(\d+)\s*:\s*ACC\w*\s+" + FLOAT + r"\s*$", line)
            if m:
                section.setdefault(int(m.group(1)), []).append(float(m.group(2)))
            continue
        if "TREE_BUILD TOTAL" in line:
            cur = {"tree": float(line.split("=")[-1]), "remote_stages": []}
            section = None
        elif cur is None:
            continue
        elif line.lstrip().startswith("GROUPING: PE="):
            cur["grouping"] = float(line.split("TIME=")[1])
        elif "Remote_local_computation" in line:
            cur["remote_stages"].append(float(line.split("=")[-1]))
        elif "TOTAL analyzed" in line:
            cur["acc_ex_pe0"] = float(line.split()[-1])
        elif "STEP_FORCE: executed" in line:
            cur["force"] = float(line.split("=")[-1])
        elif "Output: executed" in line:
            cur["output"] = float(line.split("=")[-1])
        elif re.search(r"step\s+\d+\s+executed sec =", line):
            cur["step"] = float(line.split("=")[-1])
            cur["acc_comp_pe0"] = cur["force"] - cur["tree"] - cur.get("acc_ex_pe0", 0.0)
            cur["kick_drift"] = cur["step"] - cur["force"] - cur.get("output", 0.0)
            steps.append(cur)
            cur = None
    # The passes as a whole (acc_comp_pe0, acc_ex_pe0) include pe0's waits for the
    # other PEs at their closing barriers; pe0's own work is its grouping section and
    # single-body section (ACCGRAV, logged after the step's line) and its three ring
    # stages.
    for k, st in enumerate(steps):
        single = pe_comp.get(0, [])
        st["local_own_pe0"] = st.get("grouping", 0.0) + (single[k] if k < len(single) else math.nan)
        st["remote_own_pe0"] = sum(st["remote_stages"])
    return steps, pe_comp, pe_ex


def run_case(build, n_side, tol, z0=49.0, z1=9.0, nsteps=32, bodies=None, ncrit=3, nbodcrit=8,
             keep=None):
    import kivrun
    kivrun.BUILD = pathlib.Path(build)
    kivrun.EWALD = kivrun.BUILD / "bin" / "kiv-ewald"
    d = pathlib.Path(tempfile.mkdtemp(prefix=f"kivref_{n_side}_{tol}_"))
    n = n_side ** 3
    p0, p1 = (1 / (1 + z0)) ** 0.5, (1 / (1 + z1)) ** 0.5
    static = dict(nsteps=nsteps, dtime=(p1 - p0) / nsteps * (1 + 1e-9), dt_var=False, tol=tol,
                  eps=0.07 / n_side, usequad=True, omega_cdm=1.0, nbodies=n, mass_read=1.0 / n,
                  ibodfile="bodies", inasc="B", f32="snap", ouasc="B", chk_file=1000)
    dynamic = dict(znow=z0, tstep=0, tst_max=10000, ncrit=ncrit, nbodcrit=nbodcrit, rsize=1.0)
    kivrun.make_run_dir(d, static, dynamic, redshifts=(z1,))
    import numpy as np
    pos = lattice(n_side) if bodies is None else bodies
    kivrun.write_bodies_bin(d / "bodies0", pos, np.zeros_like(pos))
    # Each PE's peak memory goes to a file of its own: GNU time writes its report a
    # character at a time, and the four reports on a shared standard error interleave.
    rss_cmd = 'exec /usr/bin/time -o "maxrss_kb.$OMPI_COMM_WORLD_RANK" -f %M "$0"'
    cmd = mpirun() + ["/bin/sh", "-c", rss_cmd, str(pathlib.Path(build) / "bin" / "kiv")]
    t = time.monotonic()
    r = subprocess.run(cmd, cwd=d, capture_output=True, text=True, timeout=3600)
    wall = time.monotonic() - t
    if r.returncode != 0:
        raise RuntimeError(f"kiv failed in {d}:\n{r.stdout[-2000:]}\n{r.stderr[-2000:]}")
    steps, pe_comp, pe_ex = parse_log(r.stdout)
    rss = [int((d / f"maxrss_kb.{pe}").read_text().split()[-1]) for pe in range(NPES)]
    snap = d / f"snap{z1:.4f}"
    out = dict(n=n, tol=tol, z0=z0, z1=z1, steps=steps, wall=wall, maxrss_kb=rss,
               acc_comp_pe=pe_comp, acc_ex_pe=pe_ex, dir=str(d))
    if keep is not None and snap.exists():
        shutil.copyfile(snap, keep)
    out["snapshot"] = str(snap) if snap.exists() else None
    return out


def force_pass(build, bodies_file, tol, nref=1000, reps=5, ncrit=3, nbodcrit=8):
    cmd = mpirun() + [str(pathlib.Path(build) / "bin" / "bench_ref_force"), "--bodies",
                      str(bodies_file), "--tol", str(tol), "--reps", str(reps), "--ref", str(nref),
                      "--ncrit", str(ncrit), "--nbodcrit", str(nbodcrit)]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
    if r.returncode != 0:
        raise RuntimeError(f"bench_ref_force failed (status {r.returncode}):\n{r.stderr[-2000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def merge(cases):
    """The repeats of a case as one: their steps and per-PE pass times together."""
    merged = dict(cases[0])
    merged["steps"] = [st for c in cases for st in c["steps"]]
    merged["maxrss_kb"] = [kb for c in cases for kb in c["maxrss_kb"]]
    for key in ("acc_comp_pe", "acc_ex_pe"):
        merged[key] = {}
        for c in cases:
            for pe, v in c[key].items():
                merged[key].setdefault(int(pe), []).extend(v)
    return merged


def med(v):
    return statistics.median(v) if v else float("nan")


def summary(case, fp=None):
    s = case["steps"]
    row = dict(n=case["n"], tol=case["tol"], nsteps=len(s),
               step=med([x["step"] for x in s]), force=med([x["force"] for x in s]),
               tree=med([x["tree"] for x in s]), acc_comp_pe0=med([x["acc_comp_pe0"] for x in s]),
               acc_ex_pe0=med([x.get("acc_ex_pe0", 0.0) for x in s]),
               local_own_pe0=med([x.get("local_own_pe0", math.nan) for x in s]),
               remote_own_pe0=med([x.get("remote_own_pe0", math.nan) for x in s]),
               output=med([x.get("output", 0.0) for x in s]),
               output_max=max([x.get("output", 0.0) for x in s] or [0.0]),
               kick_drift=med([x["kick_drift"] for x in s]),
               maxrss_kb=max(case["maxrss_kb"] or [0]))
    # The log's ACCGRAV figure of each PE is its single-body section (its ACC_EX, the
    # ring as a whole, ends at the same barrier on every PE and is acc_ex_pe0). The
    # own times of every PE's passes come from bench_ref_force (fp_*_slowest).
    row["accgrav_single_slowest"] = max((med(v) for v in case["acc_comp_pe"].values()),
                                        default=float("nan"))
    if fp:
        pes = fp["pes"]
        row.update(err_median=fp["err_median"], err_p99=fp["err_p99"], err_max=fp["err_max"],
                   fp_tree_slowest=max(p["tree"] for p in pes),
                   fp_comp_slowest=max(p["acc_comp"] for p in pes),
                   fp_ex_slowest=max(p["acc_ex"] for p in pes),
                   int_per_s_pe=statistics.mean(p["int_per_s"] for p in pes),
                   list_local=statistics.mean(p["list_local"] for p in pes),
                   list_remote=statistics.mean(p["list_remote"] for p in pes))
    return row


COLUMNS = [("case", "%-9s"), ("n", "%6d"), ("tol", "%4.2f"), ("step", "%7.4f"), ("tree", "%7.4f"),
           ("acc_comp_pe0", "%7.4f"), ("acc_ex_pe0", "%7.4f"), ("local_own_pe0", "%7.4f"),
           ("remote_own_pe0", "%7.4f"), ("kick_drift", "%7.4f"),
           ("output_max", "%7.4f"), ("fp_tree_slowest", "%7.4f"), ("fp_comp_slowest", "%7.4f"),
           ("fp_ex_slowest", "%7.4f"),
           ("int_per_s_pe", "%8.3g"), ("list_local", "%6.0f"), ("list_remote", "%6.0f"),
           ("err_median", "%8.2e"), ("err_p99", "%8.2e"), ("maxrss_kb", "%7d")]


def print_table(rows):
    """Medians over the steps of every run of a case; fp_* and err_* from the z_end state.
    acc_comp_pe0 and acc_ex_pe0 are pe0's passes as a whole, *_own_pe0 pe0's own work in
    them, fp_*_slowest the own work of the slowest PE."""
    print(" ".join(k for k, _ in COLUMNS))
    for r in rows:
        cells = []
        for k, f in COLUMNS:
            v = r.get(k)
            cells.append("-" if v is None or (isinstance(v, float) and math.isnan(v)) else f % v)
        print(" ".join(cells))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--tols", default="0.3,0.4,0.5,0.7")
    ap.add_argument("--sizes", default="16,20,26,32", help="lattice sides for the scaling runs")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--clustered", action="store_true")
    ap.add_argument("--ncrit", type=int, default=100,
                    help="grouping level (100: no grouping cells, every body walks alone)")
    ap.add_argument("--nbodcrit", type=int, default=8)
    ap.add_argument("--grouped-tol", type=float, default=0.5,
                    help="also run this tol with grouping (ncrit 3, nbodcrit 8); 0 to skip")
    ap.add_argument("--out", default=str(ROOT / "bench" / "results"))
    ap.add_argument("--show", action="store_true", help="print the table of the last results")
    ap.add_argument("--no-bind", action="store_true",
                    help="let the scheduler move the PEs between cores")
    a = ap.parse_args()
    if a.no_bind:
        # Without a binding of its own, mpirun binds each process to a socket, which
        # also overrides a taskset of the whole run.
        BIND[:] = ["--bind-to", "none"]
    if a.show:
        d = json.loads((pathlib.Path(a.out) / "reference.json").read_text())
        rows = []
        for item in d["raw"]:
            cases = item["cases"]
            row = summary(merge(cases), item["force_pass"])
            row["case"] = item["label"]
            rows.append(row)
        print_table(rows)
        print("load average", d["meta"])
        return
    a.build = str(pathlib.Path(a.build).resolve())
    out = pathlib.Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    load = os.getloadavg()
    rows, raw = [], []

    g = (a.ncrit, a.nbodcrit)

    def record(label, cases, fp):
        row = summary(merge(cases), fp)
        row["case"] = label
        row["ncrit"], row["nbodcrit"] = g
        row["threads"] = fp["threads"] if fp else None
        rows.append(row)
        raw.append(dict(label=label, cases=cases, force_pass=fp))
        for c in cases:
            shutil.rmtree(c["dir"], ignore_errors=True)
        print(f"{label:>10} N={row['n']:6d} tol={row['tol']:.2f} step {row['step']:.4f} s "
              f"(tree {row['tree']:.4f}, local {row['acc_comp_pe0']:.4f}, remote {row['acc_ex_pe0']:.4f},"
              f" kick/drift {row['kick_drift']:.4f}, output {row['output']:.4f})"
              + (f" err median {row['err_median']:.2e} p99 {row['err_p99']:.2e}" if fp else ""),
              flush=True)

    for tol in [float(t) for t in a.tols.split(",")]:
        cases = [run_case(a.build, 32, tol, ncrit=g[0], nbodcrit=g[1]) for _ in range(a.repeats)]
        fp = force_pass(a.build, cases[0]["snapshot"], tol, ncrit=g[0], nbodcrit=g[1]) \
            if cases[0]["snapshot"] else None
        record("lattice", cases, fp)
    if a.grouped_tol > 0:
        g = (3, 8)
        tol = a.grouped_tol
        cases = [run_case(a.build, 32, tol, ncrit=3, nbodcrit=8) for _ in range(a.repeats)]
        fp = force_pass(a.build, cases[0]["snapshot"], tol, ncrit=3, nbodcrit=8)
        record("grouped", cases, fp)
        g = (a.ncrit, a.nbodcrit)
    for n_side in [int(x) for x in a.sizes.split(",")]:
        if n_side == 32 and any(r["tol"] == 0.5 and r["case"] == "lattice" for r in rows):
            rows.append(dict(next(r for r in rows if r["tol"] == 0.5 and r["case"] == "lattice"),
                             case="scaling"))
            continue
        cases = [run_case(a.build, n_side, 0.5, ncrit=g[0], nbodcrit=g[1]) for _ in range(a.repeats)]
        record("scaling", cases, None)
    if a.clustered:
        try:
            snap = out / "clustered_z0.bin"
            if not snap.exists():
                run_case(a.build, 32, 0.7, z0=49.0, z1=0.0, nsteps=64, ncrit=g[0],
                         nbodcrit=g[1], keep=snap)
            import kivrun
            pos, _ = kivrun.read_bodies(snap)
            pos = pos % 1.0
            cases = [run_case(a.build, 32, 0.5, z0=1.0, z1=0.8, nsteps=4, bodies=pos,
                              ncrit=g[0], nbodcrit=g[1]) for _ in range(a.repeats)]
            fp = force_pass(a.build, snap, 0.5, nref=1000, ncrit=g[0], nbodcrit=g[1])
            record("clustered", cases, fp)
        except (RuntimeError, subprocess.CalledProcessError) as e:
            print("clustered case failed:", str(e)[-600:])

    meta = dict(load_before=load, load_after=os.getloadavg(), time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
    (out / "reference.json").write_text(json.dumps(dict(meta=meta, rows=rows, raw=raw), indent=1))
    keys = sorted({k for r in rows for k in r})
    with open(out / "reference.csv", "w") as f:
        f.write(",".join(keys) + "\n")
        for r in rows:
            f.write(",".join(str(r.get(k, "")) for k in keys) + "\n")
    print_table(rows)
    # N log N check: cost per body over log2 N, relative to the smallest N.
    sc = sorted((r for r in rows if r["tol"] == 0.5 and r["case"] == "scaling"),
                key=lambda r: r["n"])
    if len(sc) > 1:
        base = sc[0]["force"] / (sc[0]["n"] * math.log2(sc[0]["n"]))
        print("force time / (N log2 N), relative to N =", sc[0]["n"], ":",
              ", ".join(f"{r['n']}: {r['force'] / (r['n'] * math.log2(r['n'])) / base:.2f}" for r in sc))
    print("load average before", " ".join(f"{x:.1f}" for x in load), "after",
          " ".join(f"{x:.1f}" for x in meta["load_after"]))


if __name__ == "__main__":
    main()

"""A run restarted from its binary checkpoint continues as if it had never stopped."""
import re

import numpy as np

import kivrun

N_SIDE = 8
N = N_SIDE ** 3
K = 3


def make_run(path, nsteps):
    pos, vel = kivrun.lattice_bodies(N_SIDE, seed=7)
    # An output in the second half: the restarted run must synchronise it by the lead
    # of the first run.
    d = kivrun.make_run_dir(
        path, static=dict(nsteps=nsteps, dtime=0.01, dt_var=False, nbodies=N, mass_read=0.1 / N, eps=0.005),
        dynamic=dict(znow=49.0), redshifts=(28.0, 0.0))
    kivrun.write_bodies(d / "bodies0", pos, vel)
    return d


def run(d):
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return r.stdout


def test_k_steps_and_a_restart_equal_2k_steps(tmp_path):
    whole = make_run(tmp_path / "whole", 2 * K)
    out_whole = run(whole)

    split = make_run(tmp_path / "split", K)
    out_first = run(split)
    assert (split / f"bodies{K}").exists() and (split / "ckstop").exists()
    assert re.search(r"CURR.STEP=\s*%d\b" % K, (split / "params.dyn").read_text())
    out_second = run(split)

    # The restart reads the checkpoint and neither drifts half a step nor resets.
    assert "Executing Reset Pos" in out_first and "Executing Reset Pos" not in out_second
    assert re.search(r"LEAD =\s*0?\.005", out_second), out_second[:3000]
    assert re.search(r"T-step =\s*%d\b" % (K + 1), out_second)

    x_w, v_w = kivrun.read_bodies(whole / f"bodies{2 * K}")
    x_s, v_s = kivrun.read_bodies(split / f"bodies{2 * K}")
    # Round-off only: the restart takes its redshift from a 15-decimal record.
    print("restart: max |dx| =", np.max(np.abs(x_w - x_s)), " max |dv| =", np.max(np.abs(v_w - v_s)))
    assert np.max(np.abs(x_w - x_s)) < 1e-12
    assert np.max(np.abs(v_w - v_s)) < 1e-12
    assert not np.array_equal(x_w, kivrun.read_bodies(split / f"bodies{K}")[0])

    snap = sorted(p.name for p in whole.glob("snap*"))
    assert snap == ["snap28.0000"] and sorted(p.name for p in split.glob("snap*")) == snap
    xs_w, _ = kivrun.read_bodies(whole / snap[0])
    xs_s, _ = kivrun.read_bodies(split / snap[0])
    assert np.max(np.abs(xs_w - xs_s)) < 1e-12
    assert out_second.count("Output Leafrog Correction znow=") == 1

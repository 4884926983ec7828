"""Checkpoints through the whole program on the build's PEs (4 by default): when they
are written, and a checkpoint that dies part-way never spoils the restart point."""
import numpy as np
import pytest

import kivrun


def body_run(path, nbodies=64, **static):
    d = kivrun.make_run_dir(path, static=dict(nbodies=nbodies, **static))
    rng = np.random.default_rng(11)
    kivrun.write_bodies_bin(d / "bodies0", rng.uniform(0, 1, (nbodies, 3)),
                            rng.uniform(-1, 1, (nbodies, 3)))
    return d


def checkpoint_steps(d):
    return sorted(int(p.name[len("bodies"):]) for p in d.glob("bodies*")
                  if p.name[len("bodies"):].isdigit() and p.name != "bodies0")


@pytest.mark.parametrize("chk_file,nsteps,steps", [
    (2, 5, [2, 4, 5]),
    (0, 3, [3]),     # 0: none by count, still the last step
    (-1, 3, [3]),
])
def test_checkpoints_fall_on_the_interval_and_the_last_step(tmp_path, chk_file, nsteps, steps):
    d = body_run(tmp_path, chk_file=chk_file, nsteps=nsteps)
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stderr
    assert checkpoint_steps(d) == steps
    assert r.stdout.count("BINARY DATA OUTPUT") == len(steps)
    assert (d / "params.dyn").read_text().splitlines()[1] == f"CURR.STEP={nsteps:4d}"


def test_no_restart_marker_at_the_final_step(tmp_path):
    d = kivrun.make_run_dir(tmp_path, static=dict(nbodies=64, nsteps=5, chk_file=1),
                            dynamic=dict(tst_max=2))
    rng = np.random.default_rng(3)
    kivrun.write_bodies_bin(d / "bodies0", rng.uniform(0, 1, (64, 3)), np.zeros((64, 3)))
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stderr
    assert checkpoint_steps(d) == [1, 2]
    # Written at step 1, not again at the final step 2.
    assert (d / "ckstop").read_text().splitlines()[1] == "CURR.STEP=   1"


@kivrun.needs(nbodies=4)
def test_checkpoint_dying_while_rewriting_the_parameter_file_keeps_the_restart_point(tmp_path):
    # Four bodies: the body file (192 bytes) and its header fit below a file-size
    # limit of 200 bytes, the dynamic parameter file (221 bytes) does not, so the
    # checkpoint of step 3 dies exactly while rewriting it, as on a full disk.
    d = body_run(tmp_path, nbodies=4, nsteps=2, chk_file=1)
    assert kivrun.run_kiv(d).returncode == 0
    good = (d / "params.dyn").read_text()
    assert good.splitlines()[1] == "CURR.STEP=   2"

    limited = "trap '' XFSZ; exec prlimit --fsize=200 " + str(kivrun.KIV)
    cmd = kivrun.mpirun_cmd() + ["--mca", "btl", "self,tcp", "sh", "-c", limited]
    r = kivrun.subprocess.run(cmd, cwd=d, capture_output=True, text=True, timeout=120,
                              stdin=kivrun.subprocess.DEVNULL)
    assert r.returncode != 0
    assert "params.dyn" in r.stderr
    assert (d / "params.dyn").read_text() == good
    assert (d / "bodies3").stat().st_size == 4 * 48
    assert not list(d.glob("*.tmp-*"))

    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stderr
    assert "CURR.STEP=   2" in r.stdout  # restarted from the step-2 checkpoint
    assert (d / "params.dyn").read_text().splitlines()[1] == "CURR.STEP=   4"

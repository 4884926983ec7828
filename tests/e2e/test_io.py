"""Body input and generated input through the whole program on the build's PEs (4 by default)."""
import numpy as np
import pytest

import kivrun

# Side of the simulated lattice, one point per possible body: 32 in the default build.
L = next(n for n in range(1, kivrun.NBODSMAX + 1) if n ** 3 >= kivrun.NBODSMAX)


def generated(tmp_path, kind, nbodies=64):
    d = kivrun.make_run_dir(tmp_path / kind, static=dict(inasc=kind, nbodies=nbodies),
                            dynamic=dict(znow=30.0, tst_max=40))
    # Write the dynamic file with its own spacing, so a rewrite shows.
    (d / "params.dyn").write_text((d / "params.dyn").read_text().replace("CURR.STEP=   0",
                                                                         "CURR.STEP=0"))
    return d, kivrun.run_kiv(d)


@pytest.mark.parametrize("kind", ["R", "T"])
def test_generated_input_is_written_as_a_checkpoint_and_the_run_ends(tmp_path, kind):
    d, r = generated(tmp_path, kind)
    assert r.returncode == 0, r.stderr
    assert "Simulated output file created and stop" in r.stdout
    assert "Step completed" not in r.stdout
    pos, vel = kivrun.read_bodies(d / "bodies0", binary=(kind == "R"))
    assert pos.shape == (64, 3)
    assert (pos >= 0).all() and (pos <= 1.0).all()
    assert (vel >= -100).all() and (vel < 100).all()
    # Two lattice rows of 32 along x (default build), one jitter per body along the diagonal.
    step = 1.0 / L
    i = np.arange(64)
    lattice = np.stack([i % L, i // L % L, i // (L * L)], axis=1) * step
    assert np.abs(pos - lattice).max() <= step / 8 + 1e-9
    assert (d / "bodies0_head").read_text().splitlines()[1] == "CURR.STEP=   0"
    assert (d / "ckstop").read_text().splitlines() == [
        "CURR.REDS=  30.000000000000000", "CURR.STEP=   0", "MAX  STEP=  40"]
    dyn = (d / "params.dyn").read_text().splitlines()
    if kind == "T":
        assert dyn[1] == "CURR.STEP=0", "an ASCII checkpoint leaves the dynamic file alone"
        assert all(len(line) == 63 for line in (d / "bodies0").read_text().splitlines())
    else:
        assert dyn[1] == "CURR.STEP=   0"


def test_ascii_and_binary_generation_give_the_same_bodies(tmp_path):
    dr, rr = generated(tmp_path, "R")
    dt, rt = generated(tmp_path, "T")
    assert rr.returncode == 0 and rt.returncode == 0
    pb, vb = kivrun.read_bodies(dr / "bodies0", binary=True)
    pa, va = kivrun.read_bodies(dt / "bodies0", binary=False)
    np.testing.assert_allclose(pa, pb, rtol=0, atol=1e-10)
    np.testing.assert_allclose(va, vb, rtol=0, atol=1e-10)


def test_generated_input_S_goes_on_into_the_run(tmp_path):
    d = kivrun.make_run_dir(tmp_path, static=dict(inasc="S", nbodies=64, nsteps=1, chk_file=1))
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stderr
    assert "Step completed:  1" in r.stdout
    assert "WARNING: IBOD_TYPE wrong type. Forced to B (BINARY)" in r.stdout
    assert not (d / "bodies0").exists()
    assert (d / "bodies1").stat().st_size == 64 * 48
    assert "WARNING: IBOD_TYPE=S at step" not in r.stdout


@pytest.mark.parametrize("kind,name,warning", [
    ("S", "bodies", "WARNING: IBOD_TYPE=S at step 1: the bodies are generated, not read from the body"
                    " file bodies1; set IBOD_TYPE=B to restart from it"),
    ("R", "bodies", "WARNING: IBOD_TYPE=R at step 1: the generated bodies replace the body file bodies1"),
    # The binary layer takes a name to its first blank: the file it wrote is "bodies".
    ("S", "bodies x", "not read from the body file bodies; set IBOD_TYPE=B"),
])
def test_generated_input_at_a_restart_says_it_leaves_the_checkpoint(tmp_path, kind, name, warning):
    # Run kiv again in the directory of a run started from generated bodies: its
    # checkpoint rewrote the dynamic file to step 1, but the bodies are generated
    # again (S) or written over the checkpoint's (R), which the operator must be told.
    d = kivrun.make_run_dir(tmp_path, static=dict(inasc="S", ibodfile=name, nbodies=64, nsteps=1, chk_file=1))
    assert kivrun.run_kiv(d).returncode == 0
    assert "CURR.STEP=   1" in (d / "params.dyn").read_text()
    stat = d / "params.stat"
    stat.write_text(stat.read_text().replace("IBOD_TYPE=S", "IBOD_TYPE=" + kind))
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count(warning) == 1


def test_restart_from_a_binary_checkpoint_continues_the_unbroken_run(tmp_path):
    rng = np.random.default_rng(5)
    pos, vel = rng.uniform(0, 1, (64, 3)), rng.uniform(-1, 1, (64, 3))

    def start(name, nsteps):
        d = kivrun.make_run_dir(tmp_path / name, static=dict(nsteps=nsteps, chk_file=1))
        kivrun.write_bodies_bin(d / "bodies0", pos, vel)
        return d

    whole = start("whole", 3)
    assert kivrun.run_kiv(whole).returncode == 0
    split = start("split", 2)
    assert kivrun.run_kiv(split).returncode == 0
    assert "CURR.STEP=   2" in (split / "params.dyn").read_text()
    r = kivrun.run_kiv(split)  # nsteps 2 again, from step 2
    assert r.returncode == 0, r.stderr
    assert "CURR.STEP=   4" in (split / "params.dyn").read_text()
    a = (whole / "bodies3").read_bytes()
    b = (split / "bodies3").read_bytes()
    assert a == b, "restart from the step-2 checkpoint drifted from the unbroken run"


@pytest.mark.parametrize("content,message", [
    (None, "Error opening file bodies0"),
    (b"\0" * (48 * 64 - 8), "bodies0 holds 3064 bytes"),
])
def test_bad_body_file_ends_the_whole_job(tmp_path, content, message):
    d = kivrun.make_run_dir(tmp_path, static=dict(nbodies=64))
    if content is not None:
        (d / "bodies0").write_bytes(content)
    r = kivrun.run_kiv(d, timeout=60)
    assert r.returncode != 0
    assert message in r.stderr
    assert "Step completed" not in r.stdout

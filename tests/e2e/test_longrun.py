"""Long runs with a body that leaves the box: one body is given a speed of 2.5 box
lengths per step, so the single wrap of the drift leaves it further outside the box
at every step. The run must log the escape, never read outside the Ewald table
(run with the sanitized program: scripts/sanitize.sh sets KIV_TEST_KIV), and keep
the other bodies' physics sane."""
import os
import re

import numpy as np
import pytest

import kivrun

NB = 64
# Global body 11, local body 11 of PE 0 (16 bodies per PE on 4 PEs); with more PEs the
# last body of PE 0: other PEs' log lines can come broken up by the lines of the rest.
FAST = min(10, kivrun.shares(NB)[0] - 1)
KIV = os.environ.get("KIV_TEST_KIV") or str(kivrun.KIV)
SANITIZER_WORDS = ("AddressSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")


def escape_run(path, nsteps):
    d = kivrun.make_run_dir(path, static=dict(nbodies=NB, mass_read=1.0 / NB, nsteps=nsteps,
                                              chk_file=1000, dtime=1e-4))
    rng = np.random.default_rng(3)
    pos, vel = rng.uniform(0, 1, (NB, 3)), rng.uniform(-0.5, 0.5, (NB, 3))
    vel[FAST] = [2.5e4, 10.0, -10.0]
    kivrun.write_bodies_bin(d / "bodies0", pos, vel)
    r = kivrun.run_kiv(d, timeout=600, binary=KIV)
    for w in SANITIZER_WORDS:
        assert w not in r.stderr and w not in r.stdout, r.stderr[-3000:]
    return d, r


def test_escaping_body_is_logged_and_the_run_goes_on(tmp_path):
    steps = 30
    d, r = escape_run(tmp_path, steps)
    assert r.returncode == 0, r.stderr[-2000:]
    # One instability warning per step for the fast axis of that body, with the
    # coordinate before the move: it grows by about 1.5 box lengths per step.
    xs = [float(x) for x in re.findall(
        rf"^ SEVERE WARNING Delta_step = \S+ +Possible numerical instability pos\( 1 , {FAST + 1} \)"
        r" = (\S+)$", r.stdout, re.M)]
    assert len(xs) == steps
    assert xs[-1] > 40
    pos, vel = kivrun.read_bodies(d / f"bodies{steps}")
    assert np.isfinite(pos).all() and np.isfinite(vel).all()
    assert pos[FAST, 0] > 40  # still outside: the drift wraps once only
    others = np.delete(pos, FAST, 0)
    assert ((others >= 0) & (others < 1)).all()


def test_escaping_body_leaves_the_others_physics_sane(tmp_path):
    steps = 300
    d, r = escape_run(tmp_path, steps)
    assert r.returncode == 0, r.stderr[-2000:]
    pos, vel = kivrun.read_bodies(d / f"bodies{steps}")
    assert np.isfinite(pos).all() and np.isfinite(vel).all()
    # Without the escape the other bodies stay below |v| = 25 over these steps; the
    # escaped body's spurious pull must not multiply that.
    assert np.abs(np.delete(vel, FAST, 0)).max() < 500

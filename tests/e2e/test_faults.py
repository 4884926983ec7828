"""One PE of a running 4-PE job (or of the build's PE count) is killed (SIGKILL):
during a force phase, and during a checkpoint (while the body file is written, and
between the body file and the rewrite of the dynamic parameter file). The job must
end with no PE left behind, the previous checkpoint and the dynamic parameter file
must be intact, and a restart from them must end with the bodies of an
uninterrupted run."""
import os
import pathlib
import signal
import subprocess
import time

import numpy as np
import pytest

import kivrun

N = 8192        # about 0.2 s of force computation per step: a wide window for the kill
STEPS = 5
END_LIMIT = 30  # seconds from the kill to the end of the whole job
pytestmark = kivrun.needs(nbodies=N)


def run_dir(path):
    d = kivrun.make_run_dir(path, static=dict(nbodies=N, mass_read=1.0 / N, nsteps=STEPS,
                                              chk_file=1),
                            dynamic=dict(tst_max=STEPS))
    rng = np.random.default_rng(17)
    pos = np.concatenate([rng.uniform(0, 1, (N // 2, 3)),
                          (0.3 + 0.05 * rng.standard_normal((N // 2, 3))) % 1.0])
    kivrun.write_bodies_bin(d / "bodies0", pos, rng.uniform(-0.2, 0.2, (N, 3)))
    return d


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The uninterrupted run; its checkpoint files of every step are kept."""
    d = run_dir(tmp_path_factory.mktemp("faults") / "whole")
    r = kivrun.run_kiv(d, timeout=300)
    assert r.returncode == 0, r.stderr
    return d


class Job(kivrun.LiveRun):
    """kiv under mpirun, watched through its log, with one PE to be killed."""

    def kill_rank(self, rank):
        os.kill(self.ranks[rank], signal.SIGKILL)
        t0 = time.monotonic()
        try:
            self.finish(timeout=END_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail("the job did not end after one PE was killed")
        ended = time.monotonic() - t0
        time.sleep(0.2)
        left = [r for r, pid in self.ranks.items() if kivrun.alive(pid)]
        for r in left:
            os.kill(self.ranks[r], signal.SIGKILL)
        assert not left, f"PEs {left} still running after the job ended"
        assert self.proc.returncode != 0
        return ended


def record(d, name, label):
    return next(l for l in (d / name).read_text().splitlines() if l.startswith(label))


def check_previous_checkpoint_intact(d, reference, step):
    assert (d / f"bodies{step}").read_bytes() == (reference / f"bodies{step}").read_bytes()
    assert (d / f"bodies{step}_head").read_text() == (reference / f"bodies{step}_head").read_text()
    assert record(d, "params.dyn", "CURR.STEP=") == f"CURR.STEP={step:4d}"
    assert record(d, "params.dyn", "CURR.REDS=") == record(d, f"bodies{step}_head", "CURR.REDS=")
    assert len((d / "params.dyn").read_text().splitlines()) == 12


def check_restart_matches(d, reference):
    r = kivrun.run_kiv(d, timeout=300)
    assert r.returncode == 0, r.stderr
    got_pos, got_vel = kivrun.read_bodies(d / f"bodies{STEPS}")
    want_pos, want_vel = kivrun.read_bodies(reference / f"bodies{STEPS}")
    np.testing.assert_allclose(got_pos, want_pos, rtol=0, atol=1e-12)
    np.testing.assert_allclose(got_vel, want_vel, rtol=0, atol=1e-12)


def test_kill_during_a_force_phase(tmp_path, reference):
    d = run_dir(tmp_path)
    job = Job(d)
    job.wait_for("T-step =  3 ", "TREE_BUILD TOTAL")
    job.kill_rank(min(2, kivrun.N_PES - 1))
    # The kill fell inside the force phase of step 3.
    assert job.log.count("STEP_FORCE: executed") == 2, job.log[-2000:]
    check_previous_checkpoint_intact(d, reference, 2)
    check_restart_matches(d, reference)


@pytest.mark.parametrize("blocked,victim", [
    ("bodies3", 0),      # the writer, while it writes the body file of step 3
    pytest.param("params.dyn", 1,  # another PE, once body file and header of step 3 are in place
                 marks=pytest.mark.skipif(kivrun.N_PES == 1, reason="a one-PE build has no other PE")),
])
def test_kill_during_a_checkpoint(tmp_path, reference, blocked, victim):
    d = run_dir(tmp_path)
    job = Job(d)
    # pe0 writes every file under "<name>.tmp-<pid>": a FIFO of that name holds it
    # inside the open until the kill. Pass 3 starts after the checkpoint of step 2.
    job.wait_for("T-step =  3 ")
    os.mkfifo(d / f"{blocked}.tmp-{job.ranks[0]}")
    job.wait_for("Step completed:  3", "BINARY DATA OUTPUT")
    if blocked == "params.dyn":
        # The log line comes before the body file is gathered; on a loaded machine its
        # writing can take longer than any fixed pause. pe0 renames each file into place
        # when it is complete and writes the header last before the parameter file.
        job.poll_until((d / "bodies3_head").exists, "bodies3_head", pause=0.02)
    time.sleep(0.3)
    job.kill_rank(victim)
    check_previous_checkpoint_intact(d, reference, 2)
    if blocked == "params.dyn":
        # The body file of step 3 was complete before the parameter file was touched.
        assert (d / "bodies3").read_bytes() == (reference / "bodies3").read_bytes()
    else:
        assert not (d / "bodies3").exists()
    check_restart_matches(d, reference)

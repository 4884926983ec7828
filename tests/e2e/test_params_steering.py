"""Steering a running simulation through its parameter files."""
import os
import re
import subprocess

import numpy as np

import kivrun

N = 64


def replace_file(path, text):
    tmp = path.with_suffix(".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def test_half_written_file_then_lowered_budget(tmp_path):
    static = dict(nsteps=9999, max_time=0, dtime=1e-7)
    d = kivrun.make_run_dir(tmp_path / "run", static=static, dynamic=dict(tst_max=9999))
    rng = np.random.default_rng(3)
    kivrun.write_bodies_bin(d / "bodies0", rng.random((N, 3)), np.zeros((N, 3)))
    stat = d / "params.stat"
    good = kivrun.static_text(**static)

    proc = subprocess.Popen(kivrun.mpirun_cmd() + [str(kivrun.KIV)], cwd=d, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    out = []
    stage = 0
    try:
        for line in proc.stdout:
            out.append(line)
            if stage == 0 and re.match(r" -+ step +3 +executed", line):
                # The operator's editor has written only the first 8 records so far.
                replace_file(stat, "".join(good.splitlines(True)[:8]))
                stage = 1
            elif stage == 1 and "WARNING: cannot re-read" in line:
                replace_file(stat, kivrun.static_text(**dict(static, max_time=1)))
                stage = 2
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    log = "".join(out)
    assert proc.returncode == 0, proc.stderr.read()
    assert stage == 2, log[-3000:]

    # The pass that met the broken file ran with the previous values.
    warn = log.index("WARNING: cannot re-read")
    assert re.match(r"WARNING: cannot re-read params\.stat: params\.stat: record 9: .*"
                    r"; keeping the previous values\n", log[warn:])
    passes = log.split(" T-step = ")[1:]
    bad = next(i for i, p in enumerate(passes) if "WARNING: cannot re-read" in p)
    assert "\nMAX_TIME =                   0\n" in passes[bad]
    assert re.search(r"^ -+ step +\d+ +executed", passes[bad], re.M)

    # The lowered budget stops the run cleanly: one more step after the decision.
    reached = "     CPU TIME LIMIT REACHED NEXT STEP       "
    hit = next(i for i, p in enumerate(passes) if reached in p)
    assert hit > bad and "\nMAX_TIME =                   1\n" in passes[hit]
    assert len(passes) == hit + 2
    assert "SIMULATION STOPED: reached maximum cpu limit" in passes[-1]
    last = int(re.findall(r"^ -+ step +(\d+) +executed", log, re.M)[-1])
    # That last step wrote a checkpoint to restart from.
    assert (d / f"bodies{last}").exists()

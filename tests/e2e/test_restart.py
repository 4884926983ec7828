"""A run restarted from its binary checkpoint continues as if it had never stopped."""
import re
import shutil

import kivrun

N_SIDE = 8
N = N_SIDE ** 3
K = 3


def make_run(path, nsteps, redshifts=(28.0, 0.0), dtime=0.0123456789012345, **static):
    pos, vel = kivrun.lattice_bodies(N_SIDE, seed=7)
    # By default an output in the second half: the restarted run must synchronise it
    # by the lead of the first run. The step has all its digits, so that a restart
    # that took its time or lead from a rounded record would show.
    static = dict(dict(nsteps=nsteps, dtime=dtime, dt_var=False, nbodies=N, mass_read=0.1 / N, eps=0.005),
                  **static)
    d = kivrun.make_run_dir(path, static=static, dynamic=dict(znow=49.0), redshifts=redshifts)
    kivrun.write_bodies(d / "bodies0", pos, vel)
    return d


def run(d):
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return r.stdout


def head_value(body, label):
    line = next(l for l in (body.parent / (body.name + "_head")).read_text().splitlines() if l.startswith(label))
    return float(line[10:])


def set_head_line(body, label, value):
    head = body.parent / (body.name + "_head")
    lines = head.read_text().splitlines()
    i = next(k for k, l in enumerate(lines) if l.startswith(label))
    lines[i] = label + value
    head.write_text("\n".join(lines) + "\n")


def set_dynamic(d, znow, tstep):
    dyn = d / "params.dyn"
    text = re.sub(r"(?m)^CURR\.REDS=.*$", "CURR.REDS=%20.15f" % znow, dyn.read_text())
    dyn.write_text(re.sub(r"(?m)^CURR\.STEP=.*$", "CURR.STEP=%4d" % tstep, text))


def first_redshift(out):
    """The redshift after the first step of a run, as the dynamic file records it."""
    return float(re.search(r"CURR\.REDS=\s*(\S+)", out[out.index("Computed DTIME:"):]).group(1))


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
    assert re.search(r"LEAD =\s*0?\.00617283945", out_second), out_second[:3000]
    assert re.search(r"T-step =\s*%d\b" % (K + 1), out_second)

    # Bit for bit: the checkpoint keeps the time and the lead in full precision.
    assert (whole / f"bodies{2 * K}").read_bytes() == (split / f"bodies{2 * K}").read_bytes()
    assert (whole / f"bodies{2 * K}").read_bytes() != (split / f"bodies{K}").read_bytes()

    snap = sorted(p.name for p in whole.glob("snap*"))
    assert snap == ["snap28.0000"] and sorted(p.name for p in split.glob("snap*")) == snap
    assert (whole / snap[0]).read_bytes() == (split / snap[0]).read_bytes()
    assert out_second.count("Output Leafrog Correction znow=") == 1


def test_a_restart_on_an_output_step_goes_on_to_the_next_output(tmp_path):
    # With steps of 0.005 from z = 49 the third step is cut onto z = 40 and the eighth
    # onto z = 30, the last output; both land a rounding error above their redshift.
    whole = make_run(tmp_path / "whole", 8, redshifts=(40.0, 30.0), dtime=0.005)
    out_whole = run(whole)
    assert "SIMULATION STOPED: reached final readshift value" in out_whole

    split = make_run(tmp_path / "split", 3, redshifts=(40.0, 30.0), dtime=0.005)
    run(split)
    assert sorted(p.name for p in split.glob("snap*")) == ["snap40.0000"]
    stat = split / "params.stat"
    stat.write_text(re.sub(r"(?m)^NUM\. STEP=.*$", "NUM. STEP=    5", stat.read_text()))
    out_second = run(split)
    # The output just written is not taken again: no second snapshot of z = 40, no
    # zero-length step and no snapshot at a redshift nobody asked for.
    assert out_second.count("Output Leafrog Correction znow=") == 1
    files = sorted(p.name for p in whole.glob("snap*"))
    assert files == ["snap30.0000", "snap40.0000"]
    assert sorted(p.name for p in split.glob("snap*")) == files
    for name in files + ["bodies8"]:
        assert (whole / name).read_bytes() == (split / name).read_bytes(), name

    # The finished run started again stops before its first step and writes nothing.
    before = {p.name: p.read_bytes() for p in whole.iterdir() if p.name.startswith(("snap", "bodies"))}
    out_again = run(whole)
    assert "SET STOP SIMULATION: Already reached final redshift" in out_again
    assert "Computed DTIME:" not in out_again
    after = {p.name: p.read_bytes() for p in whole.iterdir() if p.name.startswith(("snap", "bodies"))}
    assert after == before


def test_a_restart_with_the_variable_step_takes_the_same_steps(tmp_path):
    # The first restarted step is chosen at the midpoint of the step before the
    # checkpoint, as in the run without the stop. With this softening the third step
    # is not cut onto an output, and the choice of the fourth one is sensitive to the
    # last bits of that midpoint.
    runs = {name: make_run(tmp_path / name, nsteps, dtime=0.01, dt_var=True, eps=0.001)
            for name, nsteps in (("whole", 2 * K), ("split", K))}
    steps_whole = [float(x) for x in re.findall(r"Computed DTIME:\s*(\S+)", run(runs["whole"]))]
    out = run(runs["split"]) + run(runs["split"])
    steps_split = [float(x) for x in re.findall(r"Computed DTIME:\s*(\S+)", out)]
    assert len(steps_whole) == 2 * K and len(set(steps_whole)) == 2 * K
    # The checkpoint's 15-decimal step record does not give its step back, so the
    # half step of the restart must come from the full-precision one.
    assert head_value(runs["split"] / f"bodies{K}", "DTIME    =") != steps_whole[K - 1]
    assert head_value(runs["split"] / f"bodies{K}", "DTLAST   =") == steps_whole[K - 1]
    assert steps_split == steps_whole
    assert (runs["whole"] / f"bodies{2 * K}").read_bytes() == (runs["split"] / f"bodies{2 * K}").read_bytes()


def test_a_stale_header_is_not_taken_for_the_checkpoints_time(tmp_path):
    # A two-step run leaves bodies2 and its header at z = 42.6. A new leg is started
    # from that body file at z = 25, with the old header still in the directory: the
    # run starts at z = 25 and writes the output z = 20 on its fifth step, as it does
    # with no header at all (from z = 42.6 it would take 14 steps).
    runs = {}
    for name in ("stale", "no_header"):
        d = make_run(tmp_path / name, 2, redshifts=(20.0, 5.0), dtime=0.005)
        run(d)
        assert 42 < head_value(d / "bodies2", "CURR.REDS=") < 43
        set_dynamic(d, 25.0, 2)
        stat = d / "params.stat"
        stat.write_text(re.sub(r"(?m)^NUM\. STEP=.*$", "NUM. STEP=    6", stat.read_text()))
        runs[name] = d
    (runs["no_header"] / "bodies2_head").unlink()
    outs = {name: run(d) for name, d in runs.items()}

    out = outs["stale"]
    warning = [l for l in out.splitlines() if "WARNING" in l and "bodies2_head" in l]
    assert len(warning) == 1 and "CURR.REDS=" in warning[0], out[:4000]
    assert 20 < first_redshift(out) < 25
    assert "TNOW =" not in out
    for name, d in runs.items():
        assert sorted(p.name for p in d.glob("snap*")) == ["snap20.0000"], name
    for f in ("snap20.0000", "bodies8"):
        assert (runs["stale"] / f).read_bytes() == (runs["no_header"] / f).read_bytes(), f


def test_a_header_that_does_not_fit_its_checkpoint_is_passed_over(tmp_path):
    # A header whose time is not a time, or that names another step, gives a warning
    # naming it, and the restart runs as from a checkpoint without a header.
    split = make_run(tmp_path / "split", K)
    run(split)
    body = f"bodies{K}"
    reference = tmp_path / "reference"
    shutil.copytree(split, reference)
    (reference / (body + "_head")).unlink()
    run(reference)
    cases = [("TNOW     =", "%25.17E" % 0.0, "TNOW"), ("TNOW     =", "%25.17E" % -0.2, "TNOW"),
             ("TNOW     =", "%25s" % "NaN", "TNOW"), ("CURR.STEP=", "%4d" % (K + 4), "CURR.STEP=")]
    for i, (label, value, named) in enumerate(cases):
        d = tmp_path / ("case%d" % i)
        shutil.copytree(split, d)
        set_head_line(d / body, label, value)
        out = run(d)
        warning = [l for l in out.splitlines() if "WARNING" in l and body + "_head" in l]
        assert len(warning) == 1 and named in warning[0], (value, out[:4000])
        assert (d / f"bodies{2 * K}").read_bytes() == (reference / f"bodies{2 * K}").read_bytes(), value


def test_a_start_from_z_10000_on_writes_restart_records_that_read_back(tmp_path):
    # F20.15 has room for redshifts below 10000 only; the checkpoint must not write
    # asterisks into the records the next pass and the restart read.
    d = make_run(tmp_path / "run", 2, redshifts=(1000.0,), dtime=1e-5, chk_file=1)
    set_dynamic(d, 0.0, 0)
    dyn = d / "params.dyn"
    dyn.write_text(re.sub(r"(?m)^CURR\.REDS=.*$", "CURR.REDS=             2.0E+04", dyn.read_text()))
    outs = [run(d), run(d)]
    for out in outs:
        assert "WARNING" not in out, out[-3000:]
    for f in ("params.dyn", "bodies4_head", "ckstop"):
        z = float(next(l for l in (d / f).read_text().splitlines() if l.startswith("CURR.REDS="))[10:30])
        assert 1000.0 < z < 2e4, f
    assert "CURR.STEP=   4" in dyn.read_text()
    # and the restart still tells a header of another redshift from its own
    set_head_line(d / "bodies4", "CURR.REDS=", "%20s" % "0.1999000000000E+05")
    assert "WARNING: passing over bodies4_head: its CURR.REDS=" in run(d)


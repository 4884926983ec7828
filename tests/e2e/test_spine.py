"""The run driver end to end: start-up log, the main loop over steps, every way a run
ends, and the failures that must bring the whole job down."""
import os
import re

import numpy as np
import pytest

import kivrun

N = 64


def run_dir(tmp_path, static=None, dynamic=None, redshifts=(0.0,), bodies=True):
    d = kivrun.make_run_dir(tmp_path / "run", static=dict(dict(dtime=1e-5), **(static or {})),
                            dynamic=dynamic, redshifts=redshifts)
    if bodies:
        rng = np.random.default_rng(7)
        kivrun.write_bodies_bin(d / "bodies0", rng.random((N, 3)), np.zeros((N, 3)))
    return d


def steps_done(out):
    return [int(m) for m in re.findall(r"^ -+ step +(\d+) +executed sec =", out, re.M)]


def g_field(w, d):
    """A Gw.d field: d significant digits, as 0.dddE+xx or, from 0.1 up to 10^d, as a
    fixed-point number with four trailing blanks; w columns in all."""
    fixed = []
    for e in range(d + 1):  # digits before the point
        whole = "0" if e == 0 else "[1-9]" + r"\d" * (e - 1)
        fixed.append(whole + r"\." + r"\d" * (d - e) + "    ")
    return "(?=.{%d}$) *(?:0\\.\\d{%d}E[-+]\\d\\d|%s)$" % (w, d, "|".join(fixed))


STOP_MAX = "SIMULATION STOPED: reached MAX STEP value"
STOP_Z = "SIMULATION STOPED: reached final readshift value"
STOP_CPU = "SIMULATION STOPED: reached maximum cpu limit"


def test_two_steps_log_the_spine(tmp_path):
    r = kivrun.run_kiv(run_dir(tmp_path, static=dict(nsteps=2)))
    out = r.stdout
    assert r.returncode == 0, r.stderr
    npes = kivrun.N_PES  # 4 in the default build: 16 bodies each
    for pe in range(npes):
        assert re.search(rf"^ KIV - RUN\. PE= +{pe} +HOSTNAME: *\S+ +npes= +{npes}$", out, re.M)
    pow2 = npes > 1 and npes & (npes - 1) == 0
    assert ("\n Power of two enabled\n" if pow2 else "\n Power of two not enabled\n") in out
    assert "\nSTAT_PARS  =params.stat\nDYN_PARS   =params.dyn\n" in out
    assert "\n INPUT DATA\n" in out
    for pe, n in enumerate(kivrun.shares(N)):
        assert f"\nPE={pe:4d} Number of Bodies ={n:9d}\n" in out
    assert re.search(rf"^ Running with +{npes} +processors and tol= +0\.5$", out, re.M)
    assert re.search(r"^ GROUPING LEVEL= +3 +Body in cell group= +8$", out, re.M)
    assert re.search(r"^ INIT: executed = +\S+ +sec\.$", out, re.M)

    assert steps_done(out) == [1, 2]
    assert re.findall(r"^ T-step = +(\d+) +INPUT DATA$", out, re.M) == ["1", "2"]
    for what in ("ACCGRAV", "ACC_EX"):
        pes = re.findall(rf"^ PE +(\d) +: {what} +\S+ *$", out, re.M)
        assert pes == [str(pe) for pe in range(npes)] * 2
    assert len(re.findall(r"^ PARTICLE/seconds = +\S+$", out, re.M)) == 2
    # pe0's timing of its grouping section (two records) and of each remote pass
    assert len(re.findall(r"^GROUPING: PE=  0 TIME=" + g_field(15, 4), out, re.M)) == 2
    assert len(re.findall(r"^ Tot gr-cells= {14}0$", out, re.M)) == 2
    remote = re.findall(r"^ Remote_local_computation: PE  0   FROM PE +\d+   acc_ex sec =" + g_field(18, 8),
                        out, re.M)
    assert len(remote) == 2 * (npes - 1)
    assert len(re.findall(r"^ TREE_BUILD TOTAL: time in sec = ", out, re.M)) == 2
    assert len(re.findall(r"^ Output: executed - time= ", out, re.M)) == 2
    # pe0's lines come in the order of the start-up and of one pass.
    order = [" INPUT PARAMETER FILENAMES\n", " INPUT DATA\n", " PROGRAMMED OUTPUT  FILES \n",
             " --------- Number of local bodies in each PE ---------\n", " BINARY DATA INPUT\n",
             " TIME TO READ BODIES =", " TIME TO READ EWALD=", " TIME TO INITIALIZE SYSTEM=",
             " Running with ", " INIT: executed =", "  INPUT DATA\n", " PROGRAMMED OUTPUT  FILES \n",
             " TREE_BUILD TOTAL: time in sec =", " STEP_FORCE: executed - time=",
             " Output: executed - time=", " executed sec =", "   Local_computation:   ",
             "   Remote_computation:   ", " PARTICLE/seconds =", "  INPUT DATA\n"]
    at = 0
    for text in order:
        nxt = out.find(text, at)
        assert nxt >= 0, f"{text!r} missing after position {at}"
        at = nxt + len(text)
    # The step count, not a stop condition, ended this run.
    assert re.search(r"^ TOTAL: executed = +\S+ +sec\.$", out, re.M)
    assert "SIMULATION STOPED" not in out
    assert "CPU TIME LIMIT" not in out


@pytest.mark.parametrize("case,static,dynamic,redshifts,steps,stops", [
    ("no steps left", {}, dict(tst_max=0), (0.0,), [], [STOP_MAX, STOP_CPU]),
    ("last step reached", dict(nsteps=5), dict(tst_max=2), (0.0,), [1, 2], [STOP_MAX, STOP_CPU]),
    ("no passes", dict(nsteps=0), {}, (0.0,), [], []),
    ("final redshift passed", {}, dict(znow=0.5), (1.0, 2.0), [], [STOP_Z]),
    ("empty redshift table", {}, {}, (), [], [STOP_Z]),
])
def test_end_of_run(tmp_path, case, static, dynamic, redshifts, steps, stops):
    r = kivrun.run_kiv(run_dir(tmp_path, static=dict(dict(nsteps=3), **static), dynamic=dynamic,
                               redshifts=redshifts))
    assert r.returncode == 0, r.stderr
    assert steps_done(r.stdout) == steps
    tail = r.stdout[r.stdout.index(" TOTAL: executed ="):].splitlines()[1:]
    # Lines of the other PEs may arrive late; keep pe0's stop messages.
    assert [line.strip() for line in tail if "SIMULATION STOPED" in line] == stops
    if case == "final redshift passed":
        assert " SET STOP SIMULATION: Already reached final redshift\n" in r.stdout


def test_a_table_edit_that_ends_the_run_keeps_the_steps_since_the_last_checkpoint(tmp_path):
    # Checkpoints every 100 steps; after a few steps the operator's new table holds only
    # an output already passed, and the run stops at the top of the next pass. With the
    # variable step the re-read at that pass sets the step back to DELTA T., while the
    # checkpoint must keep the step last taken for the restart's first half step.
    d = run_dir(tmp_path, static=dict(nsteps=9999, chk_file=100, dt_var=True, dtime=1e-7),
                dynamic=dict(tst_max=9999))
    run = kivrun.LiveRun(d)
    try:
        run.wait_for("--------------- step  2  executed")
        (d / "redshifts.new").write_text(kivrun.redshift_text([5000.0]))
        os.replace(d / "redshifts.new", d / "redshifts")
        assert run.finish(timeout=120) == 0, "".join(run.err)
    finally:
        if run.proc.poll() is None:
            run.proc.kill()
    out = run.log
    assert STOP_Z in out
    last = steps_done(out)[-1]
    assert last >= 2
    assert (d / f"bodies{last}").stat().st_size == 48 * N and (d / f"bodies{last}_head").exists()
    assert f"CURR.STEP={last:4d}\n" in (d / "params.dyn").read_text()
    taken = float(re.findall(r"^ Computed DTIME: +(\S+)$", out, re.M)[-1])
    head = (d / f"bodies{last}_head").read_text()
    assert taken != 1e-7
    assert float(re.search(r"^DTLAST   = *(\S+)$", head, re.M)[1]) == taken, head


def test_wall_clock_budget_allows_one_more_step(tmp_path):
    r = kivrun.run_kiv(run_dir(tmp_path, static=dict(nsteps=9999, max_time=1, dtime=1e-7),
                               dynamic=dict(tst_max=9999)), timeout=300)
    out = r.stdout
    assert r.returncode == 0, r.stderr
    reached = "     CPU TIME LIMIT REACHED NEXT STEP       "
    assert out.count(reached) == 1
    # Passes before the decision print the counting block; on a loaded machine the
    # first pass can already take the forecast past the budget.
    if len(steps_done(out)) > 2:
        assert "     CPU TIME LIMIT COUNTING                " in out
    m = re.search(r"^ +\n -{44}\n " + reached + r"\n -{44}\n Actual cpu time   = +\S+\n"
                  r" Forecast cpu time = +\S+\n Maximum  cpu time = +1\n -{44}\n +\n", out, re.M)
    assert m, out[out.index(reached) - 200:]
    block = out[m.start():]
    forecast = float(re.search(r"Forecast cpu time = +(\S+)", block).group(1))
    assert forecast >= 1.0
    # the forecast is the time used so far and two more passes of the last one's length,
    # with a margin of 1.2 (held in single precision); the time used adds up the passes
    actual = float(re.search(r"Actual cpu time   = +(\S+)", block).group(1))
    passes = [float(t) for t in re.findall(r"^ -+ step +\d+ +executed sec = +(\S+)$", out[:m.start()], re.M)]
    assert actual == pytest.approx(sum(passes), rel=1e-7)
    assert forecast - actual == pytest.approx(2 * 1.2000000476837158 * passes[-1], rel=1e-7)
    steps = steps_done(out)
    assert steps == list(range(1, len(steps) + 1))
    assert steps_done(block) == [steps[-1]]  # exactly one step after the decision
    assert out[out.index(" TOTAL: executed ="):].count("SIMULATION STOPED") == 1
    assert STOP_CPU in out[out.index(" TOTAL: executed ="):]


def test_wrong_number_of_pes(tmp_path):
    wrong = 3 if kivrun.N_PES != 3 else 2
    r = kivrun.run_kiv(run_dir(tmp_path), np_=wrong, timeout=60)
    assert r.returncode != 0
    lines = re.findall(rf"^ Error: N_PES= +{kivrun.N_PES} +and number of PEs= +{wrong} +DOES NOT match"
                       r" +me= +(\d)$", r.stdout, re.M)
    assert sorted(lines) == [str(pe) for pe in range(wrong)]
    assert "INPUT PARAMETER FILENAMES" not in r.stdout


def _missing(name):
    return lambda d: (d / name).unlink()


def _rewrite(name, old, new):
    def edit(d):
        p = d / name
        p.write_text(p.read_text().replace(old, new, 1))
    return edit


@pytest.mark.parametrize("case,edit,named", [
    ("no file-name table", _missing("kiv_fnames"), "kiv_fnames"),
    ("no static parameters", _missing("params.stat"), "params.stat"),
    ("bad static field", _rewrite("params.stat", "N. BODIES=", "N. BODIES=x"), "params.stat: record 13"),
    ("no dynamic parameters", _missing("params.dyn"), "params.dyn"),
    ("bad dynamic field", _rewrite("params.dyn", "CURR.STEP=   0", "CURR.STEP= 0.5"), "params.dyn: record 2"),
    ("no redshift table", _missing("redshifts"), "redshifts"),
    ("bad redshift", _rewrite("redshifts", "  0.000", "  zero"), "redshifts: record 1"),
])
def test_unreadable_input_ends_the_job(tmp_path, case, edit, named):
    d = run_dir(tmp_path)
    edit(d)
    r = kivrun.run_kiv(d, timeout=30)
    assert r.returncode != 0
    assert named in r.stderr
    assert "TOTAL: executed" not in r.stdout


def test_simulated_input_is_steered_back_to_binary(tmp_path):
    r = kivrun.run_kiv(run_dir(tmp_path, static=dict(inasc="S", nsteps=2), bodies=False))
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "\n SIMULATED DATA INPUT\n" in out
    assert "\nIBOD_TYPE=S\n" in out
    # Every re-read before a step forces the input type back to B.
    assert out.count(" WARNING: IBOD_TYPE wrong type. Forced to B (BINARY)\n") == 2
    assert steps_done(out) == [1, 2]


@kivrun.needs(n_pes=4)
def test_too_few_bodies_to_divide_is_refused(tmp_path):
    # 5 bodies on 4 PEs would leave the last PE -1 bodies.
    r = kivrun.run_kiv(run_dir(tmp_path, static=dict(nbodies=5), bodies=False), timeout=30)
    assert r.returncode != 0
    assert "5 bodies cannot be divided among 4 PEs" in r.stderr
    assert "DATA INPUT" not in r.stdout

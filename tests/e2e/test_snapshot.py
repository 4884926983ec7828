"""Snapshots at the programmed output redshifts, and the halt after the last one."""
import math
import re
import types

import numpy as np
import pytest

import kivrun

N_SIDE = 8
N = N_SIDE ** 3


def floats_after(label, text):
    return [float(m) for m in re.findall(re.escape(label) + r"\s*(\S+)", text)]


def make_run(path, redshifts, znow=49.0, **static):
    pos, vel = kivrun.lattice_bodies(N_SIDE)
    st = dict(nsteps=100, dtime=0.01, dt_var=False, nbodies=N, mass_read=0.1 / N, eps=0.005)
    st.update(static)
    d = kivrun.make_run_dir(path, static=st, dynamic=dict(znow=znow), redshifts=redshifts)
    kivrun.write_bodies(d / "bodies0", pos, vel)
    return d


def test_steps_land_on_each_output_and_the_run_halts_with_a_checkpoint(tmp_path):
    d = make_run(tmp_path / "run", (30.0, 20.0, 10.0))
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    out = r.stdout

    snaps = sorted(p.name for p in d.glob("snap*"))
    assert snaps == ["snap10.0000", "snap20.0000", "snap30.0000"]
    for name in snaps:
        assert (d / name).stat().st_size == 48 * N

    # Each output step is cut so that it ends on the single-precision output time.
    z_out = floats_after("Output Leafrog Correction znow=", out)
    assert z_out == pytest.approx([30.0, 20.0, 10.0], abs=1e-5)
    steps = floats_after("Computed DTIME:", out)
    p0 = 1 / math.sqrt(50.0)
    p_out = [float(np.float32(1) / (np.float32(1) + np.float32(z))) ** 0.5 for z in (30, 20, 10)]
    cum = p0 + np.cumsum(steps)
    cut = [int(np.argmin(np.abs(cum - p))) for p in p_out]
    assert cum[cut] == pytest.approx(p_out, abs=1e-13)
    assert cut[-1] == len(steps) - 1
    assert all(steps[k] <= 0.01 for k in cut)
    assert all(s == 0.01 for k, s in enumerate(steps) if k not in cut)

    # Halt after the last output, with a checkpoint of that step and no restart marker;
    # the loop ends with that step, before another pass re-reads the files.
    assert out.count("SET STOP SIMULATION: at the end of the current time-step") == 1
    assert re.search(r"PARTICLE/seconds = +\S+\n TOTAL: executed =", out)
    assert "SIMULATION STOPED: reached final readshift value" in out
    last = len(steps)
    # the output step writes its snapshot before its checkpoint
    assert re.search(rf"Step completed:\s*{last}\b", out[out.rindex("END Output Leafrog Correction"):])
    ck = d / f"bodies{last}"
    assert ck.exists() and not (d / "ckstop").exists()
    head = (d / f"bodies{last}_head").read_text().splitlines()
    assert head[3].startswith("LEAD     =") and float(head[3][10:]) == pytest.approx(0.005, abs=1e-15)

    # The snapshot holds the positions of the velocity time; the checkpoint the
    # leapfrog state, half a first step ahead.
    x_s, v_s = kivrun.read_bodies(d / "snap10.0000")
    x_c, v_c = kivrun.read_bodies(ck)
    assert np.array_equal(v_s, v_c)
    ahead = (x_c - x_s + 0.5) % 1.0 - 0.5
    assert np.max(np.abs(ahead - 0.005 * v_c)) < 0.05 * np.max(np.abs(0.005 * v_c))


def test_ascii_snapshots_are_named_by_the_printed_redshift(tmp_path):
    # Long steps cut onto the outputs (nearly massless bodies keep them harmless). The
    # computed redshifts of the outputs 100 and 10 lie a rounding error off and must still
    # name 100.0000 and 10.0000; the programmed 0 is held as 0.00001 and names 0.0000;
    # an output below 0 takes seven columns, its leading zero kept.
    d = make_run(tmp_path / "run", (100.0, 10.0, 0.0, -0.5), znow=150.0, dtime=0.25, ouasc="A",
                 mass_read=1e-9)
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert sorted(p.name for p in d.glob("snap*")) == ["snap-0.5000", "snap0.0000", "snap10.0000",
                                                        "snap100.0000"]

    # Body-file text: 2N lines of three (1X,F20.10) fields; velocities as in the checkpoint.
    lines = (d / "snap0.0000").read_text().splitlines()
    assert len(lines) == 2 * N
    for line in lines:
        assert len(line) == 63
        assert all(line[21 * i] == " " and line[21 * i + 10] == "." for i in range(3)), line
    _, v_s = kivrun.read_bodies(d / "snap-0.5000", binary=False)  # the last step's
    last = int(re.findall(r"Step completed:\s*(\d+)", r.stdout)[-1])
    _, v_c = kivrun.read_bodies(d / f"bodies{last}")
    assert np.max(np.abs(v_s - v_c)) <= 5.01e-11


def test_every_output_keeps_its_own_snapshot_file(tmp_path):
    # Outputs from z = 1000 on are named with the digits they need; outputs closer than
    # the four decimals of the name (the table holds five) keep the name for the first
    # and take _2, _3 after it, with a warning, instead of replacing it.
    def run_with_close_outputs(path, **static):
        d = make_run(path, (0.0,), znow=2000.0, dtime=0.25, mass_read=1e-9, **static)
        (d / "redshifts").write_text("1500.00\n1200.00\n0.50004\n0.50001\n0.50000\n")
        return d

    def snapshots(d):
        r = kivrun.run_kiv(d)
        assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
        return r.stdout, sorted(p.name for p in d.glob("snap*"))

    d = run_with_close_outputs(tmp_path / "run")
    out, names = snapshots(d)
    assert names == ["snap0.5000", "snap0.5000_2", "snap0.5000_3", "snap1200.0000", "snap1500.0000"]
    r = types.SimpleNamespace(stdout=out)
    warnings = re.findall(r"WARNING: output redshift\s*(\S+)\s+has the snapshot name (\S+) of the "
                          r"output before it; written as (\S+)", r.stdout)
    assert [(round(float(z), 5), old, new) for z, old, new in warnings] == [
        (0.50001, "snap0.5000", "snap0.5000_2"), (0.5, "snap0.5000", "snap0.5000_3")]
    # each holds the bodies of its own output step
    first, second = (kivrun.read_bodies(d / n)[0] for n in ("snap0.5000", "snap0.5000_2"))
    assert not np.array_equal(first, second)

    # Stopped right after the first of them and restarted, the run names them alike.
    at = out.index("Output Leafrog Correction znow= 0.50004")
    k = int(re.search(r"Step completed:\s*(\d+)", out[at:]).group(1))
    split = run_with_close_outputs(tmp_path / "split", nsteps=k)
    assert snapshots(split)[1] == ["snap0.5000", "snap1200.0000", "snap1500.0000"]
    assert snapshots(split)[1] == names
    for n in names:
        assert (split / n).read_bytes() == (d / n).read_bytes(), n


@pytest.mark.parametrize("kind", ["A", "B"])
def test_a_snapshot_that_cannot_be_written_stops_the_run(tmp_path, kind):
    d = make_run(tmp_path / "run", (48.9, 10.0), nsteps=5, f32="no/such/dir/snap", ouasc=kind)
    r = kivrun.run_kiv(d)
    assert r.returncode != 0
    assert "no/such/dir/snap48.9000" in r.stderr
    assert "Step completed:  2" not in r.stdout


def test_variable_steps_are_cut_onto_the_outputs_too(tmp_path):
    d = make_run(tmp_path / "run", (30.0, 20.0), dt_var=True, eps=2e-5)
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert sorted(p.name for p in d.glob("snap*")) == ["snap20.0000", "snap30.0000"]
    steps = floats_after("Computed DTIME:", r.stdout)
    assert len(steps) > 10 and len(set(steps)) == len(steps) and all(0 < s < 0.01 for s in steps)
    p_last = float(np.float32(1) / (np.float32(1) + np.float32(20.0))) ** 0.5
    assert 1 / math.sqrt(50.0) + sum(steps) == pytest.approx(p_last, abs=1e-13)


def test_outputs_when_every_re_read_of_the_static_file_fails(tmp_path):
    # "   +4" reads as 4 under the start-up I5 but not under the I4 of the re-reads: every
    # pass keeps the values of the start-up read. The step after a cut one starts again
    # from the file's step, and the second snapshot is named from the base name.
    d = make_run(tmp_path / "run", (48.9, 48.7, 0.0), nsteps=4)
    stat = d / "params.stat"
    stat.write_text(re.sub(r"(?m)^NUM\. STEP=.*$", "NUM. STEP=   +4", stat.read_text()))
    r = kivrun.run_kiv(d)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stdout.count("WARNING: cannot re-read params.stat") == 4
    assert sorted(p.name for p in d.glob("snap*")) == ["snap48.7000", "snap48.9000"]
    p_out = [float(np.float32(1) / (np.float32(1) + np.float32(z))) ** 0.5 for z in (48.9, 48.7)]
    steps = floats_after("Computed DTIME:", r.stdout)
    assert steps[:2] == pytest.approx([p_out[0] - 1 / math.sqrt(50.0), p_out[1] - p_out[0]], abs=1e-13)
    assert steps[2:] == [0.01, 0.01]

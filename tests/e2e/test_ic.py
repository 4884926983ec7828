"""kiv-ic: spectrum, growth, velocities and parameter files of generated initial conditions."""
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
import kivpy  # noqa: E402
import kivrun  # noqa: E402

IC = kivrun.BIN / "kiv-ic"
# The fewest bodies per axis whose cube the build does not hold (33 for 32768).
N_OVER = next(n for n in range(2, 10 ** 4) if n ** 3 > kivrun.NBODSMAX)


def make_ic(path, *args):
    out = subprocess.run([str(IC), "--out", str(path), "--no-ewald", *map(str, args)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return path


def lattice(n, box):
    i = np.arange(n ** 3)
    idx = np.stack([i // (n * n), (i // n) % n, i % n], axis=1)
    return (idx + 0.5) * box / n


def displacement(pos, n, box):
    """x - q wrapped into [-L/2, L/2), for bodies stored in lattice order."""
    d = pos - lattice(n, box)
    return d - box * np.round(d / box)


# ---- independent linear theory: Heath (1977) integral for matter + curvature + Lambda ----

def heath_growth(a, om, ol):
    """D(a) ~ E(a) int_0^a da' / (a' E(a'))^3, normalised to D(1) = 1, and f = dlnD/dlna."""
    ok = 1 - om - ol

    def e(x):
        return np.sqrt(om / x ** 3 + ok / x ** 2 + ol)

    def integral(x):
        # substitute a' = x u^2 to remove the a'^(3/2) behaviour at 0
        u = np.linspace(0, 1, 20001)[1:]
        ap = x * u * u
        f = 2 * x * u / (ap * e(ap)) ** 3
        return np.trapz(np.concatenate([[0.0], f]), np.concatenate([[0.0], u]))

    def d_raw(x):
        return e(x) * integral(x)

    d = d_raw(a) / d_raw(1.0)
    dlne = -(1.5 * om / a ** 3 + ok / a ** 2) / e(a) ** 2
    f = dlne + 1.0 / (a ** 2 * e(a) ** 3 * integral(a))
    return d, f


@kivrun.needs(nbodies=32 ** 3)
def test_displacement_spectrum_matches_input_within_cosmic_variance(tmp_path):
    n, box = 32, 200.0
    run = kivpy.Run(make_ic(tmp_path / "ic", "--n", n, "--box", box, "--seed", 4242))
    pos, _ = run.read_bodies("bodies0")
    psi = displacement(pos, n, box) / run.ic["d_start"]
    # delta = -div psi, measured on the lattice itself
    k1 = 2 * np.pi * np.fft.fftfreq(n, d=box / n)
    kv = np.meshgrid(k1, k1, k1, indexing="ij")
    dk = sum(-1j * kv[c] * np.fft.fftn(psi[:, c].reshape(n, n, n)) for c in range(3)) / n ** 3
    p3 = (np.abs(dk) ** 2 * box ** 3).ravel()
    kmag = np.sqrt(sum(k ** 2 for k in kv)).ravel()
    lin = run.linear_theory()
    kf, knyq = 2 * np.pi / box, np.pi * n / box
    edges = np.arange(0.5, n // 2, 1.0) * kf
    chi = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        sel = (kmag >= lo) & (kmag < hi) & (kmag < knyq)
        m = sel.sum()
        expected = lin(kmag[sel]).mean()           # theory averaged over the same modes
        sigma = np.sqrt(2.0 / m)                   # k and -k are one independent mode
        dev = (p3[sel].mean() / expected - 1) / sigma
        assert abs(dev) < 4.5, f"shell k={lo:.3f}..{hi:.3f}: {m} modes, deviation {dev:.1f} sigma"
        chi.append(dev ** 2)
    assert np.mean(chi) < 2.0, f"chi^2 per shell {np.mean(chi):.2f}"


@pytest.mark.parametrize("n", [pytest.param(n, marks=kivrun.needs(nbodies=n ** 3)) for n in (9, 10)])
def test_every_mode_but_the_mean_and_nyquist_planes_is_displaced(tmp_path, n):
    # the Nyquist planes of an even n, whose i k factor a real field cannot hold, carry
    # no displacement; an odd n has none, so all its outermost modes (+-(n-1)/2) do
    box = 10.0 * n
    pos, _ = kivpy.Run(make_ic(tmp_path / "ic", "--n", n, "--box", box)).read_bodies("bodies0")
    psi = displacement(pos, n, box)
    power = sum(abs(np.fft.fftn(psi[:, c].reshape(n, n, n))) ** 2 for c in range(3))
    index = np.abs(np.round(np.fft.fftfreq(n) * n))
    i, j, k = np.meshgrid(index, index, index, indexing="ij")
    empty = (i + j + k == 0) | (n % 2 == 0) & ((i == n // 2) | (j == n // 2) | (k == n // 2))
    assert np.array_equal(power < 1e-12 * power.max(), empty)


def test_sigma8_of_the_written_spectrum(tmp_path):
    run = kivpy.Run(make_ic(tmp_path / "ic", "--n", 8, "--sigma8", 0.9))
    k, pk = np.loadtxt(run.path / "linear_power.txt", unpack=True)
    x = k * 8.0
    w = 3 * (np.sin(x) - x * np.cos(x)) / x ** 3
    lnk = np.log(k)
    sigma2 = np.trapz(k ** 3 * pk * w ** 2 / (2 * np.pi ** 2), lnk)
    assert np.sqrt(sigma2) == pytest.approx(0.9, rel=5e-3)
    # a CDM-like shape: P grows as k^n_s on large scales and turns over near k ~ 0.02 h/Mpc
    assert 0.008 < k[np.argmax(pk)] < 0.04
    small = k < 2e-4
    slope = np.polyfit(np.log(k[small]), np.log(pk[small]), 1)[0]
    assert slope == pytest.approx(0.96, abs=0.02)


@pytest.mark.parametrize("om,ol", [(1.0, 0.0), (0.3, 0.7), (0.3, 0.0), (0.5, 0.9)])
def test_growth_and_velocities_follow_the_growing_mode(tmp_path, om, ol):
    z0, n, box = 24.0, 8, 50.0
    run = kivpy.Run(make_ic(tmp_path / "ic", "--n", n, "--box", box, "--z", z0,
                            "--omega-m", om, "--omega-l", ol, "--outputs", "0"))
    a, d, dd_da = np.loadtxt(run.path / "growth.txt", unpack=True)
    for target in (0.01, 0.1, 0.5, 1.0):
        j = np.argmin(abs(a - target))
        ai = a[j]
        dh, fh = heath_growth(ai, om, ol)
        assert d[j] == pytest.approx(dh, rel=2e-4), f"D({ai})"
        assert a[j] * dd_da[j] / d[j] == pytest.approx(fh, rel=2e-4), f"f({ai})"
    # bodies: x = q + D psi and v = dx/dp = psi dD/dp, with dD/dp / D = 2 f / p
    a0 = 1 / (1 + z0)
    p0 = np.sqrt(a0)
    d0, f0 = heath_growth(a0, om, ol)
    pos, vel = run.read_bodies("bodies0")
    disp = displacement(pos, n, box)
    assert np.all((pos >= 0) & (pos < box))
    assert np.allclose(vel, disp * 2 * f0 / p0, rtol=1e-3, atol=1e-12 * box)
    assert run.ic["d_start"] == pytest.approx(d0, rel=2e-4)
    # units: G = 1, H0 = 1, mean comoving density Omega_m 3 H0^2 / (8 pi)
    s, dy = run.static, run.dynamic
    assert s["hubble"] == 1.0 and s["nbodies"] == n ** 3
    assert s["mass_read"] * n ** 3 / box ** 3 == pytest.approx(om * 3 / (8 * np.pi), rel=1e-12)
    assert (s["omega_cdm"], s["omega_hdm"], s["omega_l"]) == (om, 0.0, ol)
    assert dy["rsize"] == box and dy["znow"] == z0 and dy["tstep"] == 0
    assert s["inasc"] == "B" and s["ibodfile"] == "bodies"
    assert 1 / 30 <= s["eps"] / (box / n) <= 1 / 20
    assert run.redshifts() == [0.0]
    # the title names the model; the analysis's growth at the start is the bodies' own
    model = {(1.0, 0.0): "EdS", (0.3, 0.0): "CDM Om=0.3"}.get((om, ol), "LCDM")
    title = (run.path / "params.stat").read_text().splitlines()[0]
    assert title.startswith(f"HEADER   ={model} {n}^3 L=50 seed ")
    assert run.linear_theory().growth(z0) == pytest.approx(run.ic["d_start"], rel=1e-5)


@pytest.mark.parametrize("z0", [1500, 9000])
def test_growth_table_reaches_an_early_start(tmp_path, z0):
    run = kivpy.Run(make_ic(tmp_path / "ic", "--n", 4, "--z", z0, "--outputs", "0"))
    assert run.linear_theory().growth(z0) == pytest.approx(run.ic["d_start"], rel=1e-5)
    # its earliest rows, from half the start on, are the growing mode D ~ a of matter domination
    a, d, dd_da = np.loadtxt(run.path / "growth.txt", unpack=True)
    early = a < 2e-3
    assert a[0] == pytest.approx(0.5 / (1 + z0), rel=1e-9) and early.sum() > 10
    assert d[early] / a[early] == pytest.approx(np.full(early.sum(), d[0] / a[0]), rel=1e-5)
    assert a[early] * dd_da[early] / d[early] == pytest.approx(np.ones(early.sum()), rel=1e-5)


@pytest.mark.parametrize("n,box,form", [(8, 50.0, "fixed"), (4, 0.01, "exponent"),
                                        pytest.param(16, 2000.0, "exponent",
                                                     marks=kivrun.needs(nbodies=16 ** 3))])
def test_body_mass_is_written_whole(tmp_path, n, box, form):
    # the fixed field holds a mass of 1e-6 or more to 1e-9; a tinier mass, or one of 1e4
    # or more, is written with an exponent, which kiv and kivpy read the same way
    run = kivpy.Run(make_ic(tmp_path / "ic", "--n", n, "--box", box, "--outputs", "0"))
    record = (run.path / "params.stat").read_text().splitlines()[13]
    assert record.startswith("MASS BODY=") and len(record) == 30
    assert ("E" in record) == (form == "exponent")
    mass = 0.3 * 3 / (8 * np.pi) * box ** 3 / n ** 3
    assert run.static["mass_read"] == pytest.approx(mass, rel=1e-9 if form == "fixed" else 1e-13)


@kivrun.needs(nbodies=16 ** 3)
def test_seed_reproduces_the_same_bodies(tmp_path):
    a = make_ic(tmp_path / "a", "--n", 16, "--seed", 99)
    b = make_ic(tmp_path / "b", "--n", 16, "--seed", 99)
    c = make_ic(tmp_path / "c", "--n", 16, "--seed", 100)
    data = [(p / "bodies0").read_bytes() for p in (a, b, c)]
    assert len(data[0]) == 48 * 16 ** 3
    assert data[0] == data[1] and data[0] != data[2]


@pytest.mark.parametrize("args,needle", [
    (["--n", N_OVER], "--n"),
    (["--outputs", "40"], "output redshifts"),
    (["--box", "-1"], "--box"),
    (["--sigma8", "x"], "--sigma8"),
    (["--frobnicate", "1"], "unknown option"),
    # closed with a large Lambda: H^2 < 0 between the big bang and today
    (["--omega-m", "0.3", "--omega-l", "3"], "H^2 <= 0 at a = 0.5055"),
    (["--sigma8", "1e200"], "bodies are not finite numbers"),
    # values the fixed fields of the parameter files cannot hold, or would hold as 0
    (["--tol", "0.001"], "--tol 0.001: OPEN PAR. would be written as 0.00, which kiv reads as 0"),
    (["--tol", "0.375"], "--tol 0.375: OPEN PAR. would be written as 0.38"),
    (["--eps", "1e-17"], "--eps 1e-17: SOFT PAR. would be written as 0.000000000000000"),
    (["--box", "12.34567"], "--box 12.34567: BOX SIZE would be written as 12.3457"),
    (["--outputs", "2.5555,0"], "--outputs 2.5555: output redshift would be written as 2.555"),
    (["--eps", "1e5"], "SOFT PAR. = 100000.000000000000000 does not fit"),
    (["--eps", "0"], "--eps must be > 0"),
    (["--dtime", "-0.001"], "--dtime must be > 0"),
    # "CHK_FILE =" holds 1..9999; 0 or below would keep no checkpoint until the end
    (["--chk", "0"], "option --chk must lie in 1..9999 (CHK_FILE = has 4 columns): '0'"),
    (["--chk", "-25"], "option --chk must lie in 1..9999"),
    (["--chk", "10000"], "option --chk must lie in 1..9999"),
    (["--chk", "2.5"], "option --chk: not an integer: '2.5'"),
    (["--chk", "x"], "option --chk: not an integer"),
    # beyond an int: converted, these would wrap into the accepted range
    (["--nsteps", "4294967297"], "option --nsteps: out of range: '4294967297'"),
    (["--n", "4294967312"], "option --n: out of range"),
    (["--chk", "99999999999999999999"], "option --chk: out of range"),
    # kiv reads the first NZ32_MAX (100) records of the table: the next, z = 0, would be lost
    (["--z", 2 * kivrun.NZ32_MAX, "--outputs", ",".join(map(str, range(kivrun.NZ32_MAX, -1, -1)))],
     f"option --outputs: {kivrun.NZ32_MAX + 1} redshifts, kiv reads at most {kivrun.NZ32_MAX}"),
])
def test_bad_options_stop_with_a_message(tmp_path, args, needle):
    out = subprocess.run([str(IC), "--out", str(tmp_path / "ic"), "--no-ewald", *map(str, args)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode != 0
    assert needle in out.stderr
    assert not (tmp_path / "ic" / "bodies0").exists()


def test_an_existing_run_is_not_written_over_without_force(tmp_path):
    first = make_ic(tmp_path / "ic", "--n", 4, "--seed", 1)
    files = {p.name: p.read_bytes() for p in first.iterdir()}
    for name in ("kiv_fnames", "params.dyn", "bodies0", "kiv.log"):
        again = tmp_path / name
        again.mkdir()
        (again / name).write_text("of an earlier run\n")
        out = subprocess.run([str(IC), "--out", str(again), "--no-ewald", "--n", "4"],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode != 0 and f"already holds a run ({again / name})" in out.stderr
        assert [p.name for p in again.iterdir()] == [name]
    out = subprocess.run([str(IC), "--out", str(first), "--no-ewald", "--n", "4", "--seed", "2"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode != 0 and "give --force" in out.stderr
    assert {p.name: p.read_bytes() for p in first.iterdir()} == files
    make_ic(first, "--n", 4, "--seed", 2, "--force")
    assert (first / "bodies0").read_bytes() != files["bodies0"]


def test_given_values_are_written_as_given(tmp_path):
    run = kivpy.Run(make_ic(tmp_path / "ic", "--n", 4, "--tol", 0.35, "--eps", 1e-12,
                            "--dtime", 0.0025, "--box", 12.3456, "--outputs", "2.125,0"))
    s = run.static
    assert (s["tol"], s["eps"], s["dtime"], run.box) == (0.35, 1e-12, 0.0025, 12.3456)
    assert run.redshifts() == [2.125, 0.0]


def test_defaults_and_limits_are_those_of_the_build(tmp_path):
    # Without --n the run has 32^3 bodies, or the most whose cube the build holds; a
    # table of exactly NZ32_MAX outputs is written whole.
    n = min(32, N_OVER - 1)
    help_text = subprocess.run([str(IC), "--help"], capture_output=True, text=True, timeout=60).stdout
    assert f"N^3 <= {kivrun.NBODSMAX} (default {n})" in help_text
    outputs = ",".join(map(str, range(kivrun.NZ32_MAX - 1, -1, -1)))
    run = kivpy.Run(make_ic(tmp_path / "ic", "--z", 2 * kivrun.NZ32_MAX, "--outputs", outputs))
    assert run.static["nbodies"] == n ** 3
    assert run.redshifts() == [float(z) for z in range(kivrun.NZ32_MAX - 1, -1, -1)]


@pytest.mark.parametrize("args,chk", [([], 25), (["--chk", 1], 1), (["--chk", 9999], 9999)])
def test_checkpoint_interval_is_written_to_the_static_file(tmp_path, args, chk):
    run = kivpy.Run(make_ic(tmp_path / "ic", "--n", 2, *args))
    assert run.static["chk_file"] == chk
    assert (run.path / "params.stat").read_text().splitlines()[-1] == f"CHK_FILE ={chk:4d}"


def test_writes_ewald_tables_for_its_box(tmp_path):
    path = tmp_path / "ic"
    out = subprocess.run([str(IC), "--out", str(path), "--n", "4", "--box", "37.5",
                          "--ewald", str(kivrun.EWALD)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    grid = np.loadtxt(path / "ewald.grid", usecols=0)
    assert np.allclose(grid, np.arange(50) * 37.5 / 49)
    assert (path / "ewald.tab").stat().st_size == 4000000


# ---- linear growth in a short kiv run --------------------------------------------------

def run_kiv_from_ic(path, om, ol, outputs, dtime, *args):
    n, box = 16, 100.0
    make_ic(path, "--n", n, "--box", box, "--z", 30, "--omega-m", om, "--omega-l", ol,
            "--outputs", ",".join(map(str, outputs)), "--dt-var", "F", "--dtime", dtime,
            "--seed", 2024, *args)
    grid, tab = kivrun.ewald_tables(box)
    shutil.copyfile(grid, path / "ewald.grid")
    (path / "ewald.tab").symlink_to(tab)
    res = kivrun.run_kiv(path, timeout=300)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    return kivpy.Run(path)


@kivrun.needs(nbodies=16 ** 3)
@pytest.mark.parametrize("om,ol", [(1.0, 0.0), (0.3, 0.7)])
def test_kiv_run_grows_large_scales_by_the_growth_factor(tmp_path, om, ol):
    run = run_kiv_from_ic(tmp_path / "run", om, ol, (20, 9), dtime=0.004)
    snaps = dict(run.snapshots())
    assert sorted(snaps) == [9.0, 20.0]
    # the run ends with a checkpoint of all bodies
    steps = [s for s, _ in run.checkpoints()]
    assert steps[0] == 0 and len(steps) >= 2
    assert run.read_bodies(run.checkpoints()[-1][1].name)[0].shape == (run.nbodies, 3)
    lin = run.linear_theory()
    spectra = {}
    for z in (20.0, 9.0):
        pos, vel = run.read_bodies(snaps[z].name)
        assert np.all(np.isfinite(pos)) and np.all(np.isfinite(vel))
        k, pk, nm, _ = kivpy.power_spectrum(pos, run.box, ngrid=32)
        spectra[z] = (k, pk)
    k = spectra[20.0][0]
    large = k < 0.15                     # the 2 lowest shells, lambda > 40 Mpc/h
    measured = np.sqrt(spectra[9.0][1][large] / spectra[20.0][1][large])
    expected = lin.growth(9.0) / lin.growth(20.0)
    # the same realisation at both times: cosmic variance cancels in the ratio
    assert measured == pytest.approx(np.full(large.sum(), expected), rel=0.03)


@kivrun.needs(nbodies=16 ** 3)
def test_checkpoints_leave_the_trajectory_unchanged(tmp_path):
    # 13 steps, the fourth cut onto z = 20: checkpoints every 4 steps against one at the end
    often = run_kiv_from_ic(tmp_path / "often", 0.3, 0.7, (20, 10), 0.01, "--chk", 4)
    once = run_kiv_from_ic(tmp_path / "once", 0.3, 0.7, (20, 10), 0.01, "--chk", 9999)
    assert [s for s, _ in often.checkpoints()] == [0, 4, 8, 12, 13]
    assert [s for s, _ in once.checkpoints()] == [0, 13]
    for name in ("bodies13", "snap20.0000", "snap10.0000"):
        assert (often.path / name).read_bytes() == (once.path / name).read_bytes(), name

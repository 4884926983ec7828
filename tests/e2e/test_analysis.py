"""kivpy: file readers, power spectrum and density images, pictures, progress monitor, yt."""
import io
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"
sys.path.insert(0, str(PYTHON_DIR))
import kivpy  # noqa: E402
import kivrun  # noqa: E402


def ascii_body_text(pos, vel):
    """Body file lines as kiv writes them: (3(1X,F20.10))."""
    def line(r):
        return "".join(" " + (f"{v:20.10f}" if len(f"{v:20.10f}") <= 20 else "*" * 20) for v in r)
    return "".join(line(r) + "\n" for r in np.concatenate([pos, vel]))


# ---- readers ----------------------------------------------------------------------------

def test_body_files_binary_and_ascii(tmp_path):
    rng = np.random.default_rng(1)
    pos, vel = rng.uniform(0, 1, (10, 3)), rng.normal(0, 1, (10, 3))
    b = tmp_path / "bodies0"
    np.concatenate([pos.ravel(), vel.ravel()]).tofile(b)
    p, v = kivpy.read_bodies(b)
    assert np.array_equal(p, pos) and np.array_equal(v, vel)

    vel[3, 1] = 1e12                         # too wide for F20.10: written as asterisks
    a = tmp_path / "snap3.0000"
    a.write_text(ascii_body_text(pos, vel))
    p, v = kivpy.read_bodies(a)
    assert p.shape == (10, 3) and np.allclose(p, pos, atol=1e-10)
    assert np.isnan(v[3, 1]) and np.allclose(np.delete(v.ravel(), 10), np.delete(vel.ravel(), 10),
                                             atol=1e-10)

    with pytest.raises(ValueError, match="48 bytes"):
        (tmp_path / "short").write_bytes(b.read_bytes()[:-8])
        kivpy.read_bodies(tmp_path / "short")
    with pytest.raises(ValueError, match="expected 11"):
        kivpy.read_bodies(b, nbodies=11)


def set_field(line, j, text):
    """Field j of a (3(1X,F20.10)) line replaced by text, right-justified."""
    return line[:21 * j + 1] + text.rjust(20) + line[21 * j + 21:]


def test_ascii_body_file_with_non_finite_fields(tmp_path):
    # NaN and Infinity as kiv's writer spells them: still a text file, read field by field
    rng = np.random.default_rng(3)
    pos, vel = rng.uniform(0, 1, (27, 3)), rng.normal(0, 1, (27, 3))
    lines = ascii_body_text(pos, vel).splitlines()
    lines[2] = set_field(lines[2], 1, "NaN")
    lines[30] = set_field(lines[30], 0, "-Infinity")
    a = tmp_path / "snap0.0000"
    a.write_text("\n".join(lines) + "\n")
    p, v = kivpy.read_bodies(a, nbodies=27)
    assert np.isnan(p[2, 1]) and v[3, 0] == -np.inf
    pos[2, 1], vel[3, 0] = p[2, 1], v[3, 0]
    assert np.allclose(p, pos, atol=1e-10, equal_nan=True)
    assert np.allclose(v, vel, atol=1e-10, equal_nan=True)


@pytest.mark.parametrize("edit,message", [
    (lambda ls: ls.__setitem__(5, ls[5][:42]), "line 6 holds 2 of the 3 numbers"),
    (lambda ls: ls.__setitem__(7, set_field(ls[7], 2, "1.2.3")), "line 8: cannot read '1.2.3'"),
    (lambda ls: ls.insert(0, "bodies of step 0"), "line 1: cannot read 'bodies'"),
])
def test_ascii_body_file_with_a_bad_line(tmp_path, edit, message):
    rng = np.random.default_rng(4)
    lines = ascii_body_text(rng.uniform(0, 1, (6, 3)), rng.normal(0, 1, (6, 3))).splitlines()
    edit(lines)
    a = tmp_path / "bodies0"
    a.write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError, match=re.escape(message)):
        kivpy.read_bodies(a)


def test_parameter_files_read_like_kiv_reads_them(tmp_path):
    st = tmp_path / "params.stat"
    st.write_text(kivrun.static_text(dtime=0.0025, tol=0.7, hubble=1.5, nbodies=4096,
                                     mass_read=0.125, ibodfile="ic/bodies", inasc="A", dt_var=True))
    p = kivpy.read_static(st)
    assert (p["dtime"], p["tol"], p["hubble"], p["nbodies"], p["mass_read"]) == \
        (0.0025, 0.7, 1.5, 4096, 0.125)
    assert (p["ibodfile"], p["inasc"], p["dt_var"], p["usequad"]) == ("ic/bodies", "A", True, True)

    # F fields without a decimal point carry implied decimals (also with an exponent),
    # blanks inside a number are dropped, and an exponent may be a bare sign; blank I
    # fields read 0
    lines = st.read_text().splitlines()
    for dtime, want in (("1", 1e-15), ("1e2", 1e-13), ("1+2", 1e-13), ("2. 5E-3", 2.5e-3)):
        lines[3] = "DELTA T. =" + dtime.rjust(20)
        lines[5] = "OPEN PAR.=   75"
        lines[1] = "NUM. STEP="
        st.write_text("\n".join(lines) + "\n")
        p = kivpy.read_static(st)
        assert p["dtime"] == want and p["tol"] == 0.75, dtime
        assert p["nsteps"] == 0

    dy = tmp_path / "params.dyn"
    dy.write_text(kivrun.dynamic_text(znow=29.5, tstep=12, rsize=64.0, rmin=(0.5, 0.25, 0.0)))
    d = kivpy.read_dynamic(dy)
    assert (d["znow"], d["tstep"], d["rsize"], d["rmin"]) == (29.5, 12, 64.0, (0.5, 0.25, 0.0))

    fn = tmp_path / "kiv_fnames"
    fn.write_text(kivrun.fnames_text() + "EXTRA      =ignored\n")
    assert kivpy.read_fnames(fn)["fpar35"] == "redshifts"
    (tmp_path / "redshifts").write_text(kivrun.redshift_text([3, 1, 0, 3, 5.5]) + "    5\n")
    assert kivpy.read_redshifts(tmp_path / "redshifts") == [5.5, 3.0, 1.0, 0.005, 0.0]


@pytest.mark.parametrize("z,text", [(3.0, "3.0000"), (1e-5, "0.0000"), (10.0, "10.0000"),
                                    (100.0, "100.0000"), (9.99996, "10.0000"), (99.99996, "100.0000"), (-0.01, "-0.0100"),
                                    (1000.0, "1000.0000"), (1500.0, "1500.0000"), (12000.0, "12000.0000"),
                                    (0.50015, "0.5002"), (1.00005, "1.0000"),  # as held in single precision
                                    (1.03125, "1.0313")])  # a tie of the binary value, as kiv rounds it
def test_snapshot_suffix(z, text):
    assert kivpy.snapshot_suffix(z) == text


# ---- power spectrum and images ------------------------------------------------------------

def density_wave(ngrid, box, mode, amp, mx=2048):
    """Bodies of density 1 + amp cos(k x): x from the inverse distribution of evenly spaced
    quantiles (mx values, nearly continuous), y and z on the mesh's cell centres, so that
    only the modes (+-k, 0, 0) carry power."""
    k = 2 * np.pi * mode / box
    grid = np.linspace(0, box, 200001)
    cdf = grid + amp * np.sin(k * grid) / k
    x = np.interp((np.arange(mx) + 0.5) / mx * box, cdf, grid)
    yz = (np.arange(ngrid) + 0.5) * box / ngrid
    X, Y, Z = np.meshgrid(x, yz, yz, indexing="ij")
    return np.column_stack([X.ravel(), Y.ravel(), Z.ravel()]), k


@pytest.mark.parametrize("scheme,window", [("cic", 0.80), ("ngp", 0.89)])
def test_power_spectrum_of_a_density_wave(scheme, window):
    ngrid, box, mode, amp = 16, 100.0, 3, 0.2
    pos, k0 = density_wave(ngrid, box, mode, amp)
    k, p, nmodes, shot = kivpy.power_spectrum(pos, box, ngrid=ngrid, scheme=scheme)
    j = np.argmin(abs(k - k0))
    # two modes (+k0, -k0) of power V (amp / 2)^2 among nmodes[j] in the shell
    expected = 2 * box ** 3 * (amp / 2) ** 2 / nmodes[j]
    assert p[j] == pytest.approx(expected, rel=0.02)
    assert np.all(np.delete(p, j) < 1e-3 * p[j])
    assert shot == pytest.approx(box ** 3 / len(pos))
    # without deconvolution the mass-assignment window shows: sinc^4 (CIC), sinc^2 (NGP)
    _, p_raw, _, _ = kivpy.power_spectrum(pos, box, ngrid=ngrid, scheme=scheme, deconvolve=False)
    assert p_raw[j] / p[j] == pytest.approx(window, abs=0.01)


def test_power_spectrum_of_random_bodies_is_shot_noise():
    rng = np.random.default_rng(5)
    box = 50.0
    pos = rng.uniform(-box / 2, box / 2, (20000, 3))   # box origin not at 0, wraps around
    k, p, nm, shot = kivpy.power_spectrum(pos, box, ngrid=32, origin=(-box / 2,) * 3)
    low = k < 0.5 * np.pi * 32 / box
    assert np.average(p[low], weights=nm[low]) / shot == pytest.approx(1.0, abs=0.05)
    _, p_sub, _, _ = kivpy.power_spectrum(pos, box, ngrid=32, origin=(-box / 2,) * 3,
                                          subtract_shot=True)
    assert abs(np.average(p_sub[low], weights=nm[low])) < 0.05 * shot


def test_projected_density_keeps_mass_and_orientation():
    box = 10.0
    rng = np.random.default_rng(2)
    pos = np.column_stack([rng.uniform(1, 3.5, 500), rng.uniform(0, 10, 500),
                           rng.uniform(0, 10, 500)])
    img = kivpy.projected_density(pos, box, npix=40, axis=2)
    assert img.mean() == pytest.approx(1.0)
    # all bodies in a quarter of the x range: image rows are x, columns y
    assert img[3:15].sum() == pytest.approx(img.sum())
    assert img[:3].sum() == 0 and img[15:].sum() == 0
    # smoothing spreads one body into a Gaussian of the given rms width, along both axes
    img = kivpy.projected_density([[5.0, 5.0, 5.0]], box, npix=256, axis=2, smooth=0.5)
    centres = (np.arange(256) + 0.5) * box / 256
    for profile in (img.sum(axis=1), img.sum(axis=0)):
        mean = np.average(centres, weights=profile)
        width = np.sqrt(np.average((centres - mean) ** 2, weights=profile))
        assert width == pytest.approx(0.5, rel=0.02)


@pytest.mark.parametrize("axis,labels,extent", [(0, "yz", [-3, 17, 0, 20]),
                                                 (1, "xz", [5, 25, 0, 20]),
                                                 (2, "xy", [5, 25, -3, 17])])
def test_projection_axes_are_the_shown_coordinates(tmp_path, monkeypatch, axis, labels, extent):
    from matplotlib.axes import Axes
    seen = {}
    imshow = Axes.imshow
    def record(self, *args, **kw):
        seen["extent"] = list(kw["extent"])
        return imshow(self, *args, **kw)
    monkeypatch.setattr(Axes, "imshow", record)
    monkeypatch.setattr(Axes, "set_xlabel", lambda self, t, *a, **k: seen.setdefault("x", t))
    monkeypatch.setattr(Axes, "set_ylabel", lambda self, t, *a, **k: seen.setdefault("y", t))
    pos = np.random.default_rng(3).uniform(0, 20, (200, 3)) + [5, -3, 0]
    kivpy.plot_projection(pos, 20.0, tmp_path / "p.png", npix=16, axis=axis, origin=(5, -3, 0))
    assert seen["extent"] == extent
    assert (seen["x"][0], seen["y"][0]) == tuple(labels)


# ---- run directory, pictures, monitor, yt ---------------------------------------------------

# The tests of the run ic_run makes: 16^3 bodies.
needs_ic_run = kivrun.needs(nbodies=16 ** 3)


@pytest.fixture
def ic_run(tmp_path):
    path = tmp_path / "run"
    out = subprocess.run([str(kivrun.BIN / "kiv-ic"), "--out", str(path), "--no-ewald", "--n", "16",
                          "--box", "40", "--outputs", "3,0"], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return path


@needs_ic_run
def test_pictures_for_each_snapshot(ic_run):
    # stand-ins for snapshots: the initial bodies under the names kiv gives them
    body = (ic_run / "bodies0").read_bytes()
    for z in (3.0, 1e-5):
        (ic_run / ("snap" + kivpy.snapshot_suffix(z))).write_bytes(body)
    (ic_run / "snap3.0000_2").write_bytes(body)             # an output closer than the name
    (ic_run / "snap3.0000.png").write_bytes(b"")            # not a snapshot
    run = kivpy.Run(ic_run)
    assert [(z, p.name) for z, p in run.snapshots()] == [
        (3.0, "snap3.0000"), (3.0, "snap3.0000_2"), (0.0, "snap0.0000")]
    out = subprocess.run([sys.executable, "-m", "kivpy", "pictures", str(ic_run), "--out",
                          str(ic_run / "pics")], cwd=PYTHON_DIR, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    written = [pathlib.Path(s) for s in out.stdout.split()]
    assert sorted(w.name for w in written) == ["density_z0.0000.png", "density_z3.0000.png",
                                               "density_z3.0000_2.png", "density_z30.0000.png",
                                               "power_spectrum.png"]
    for w in written:
        assert w.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # linear theory at the start matches the measured large-scale power of the initial bodies
    lin = run.linear_theory()
    pos, _ = run.read_bodies("bodies0")
    k, p, nm, _ = kivpy.power_spectrum(pos, run.box)
    low = k < 0.4
    ratio = np.average(p[low] / lin(k[low], run.ic["z_start"]), weights=nm[low])
    assert ratio == pytest.approx(1.0, abs=0.3)


@needs_ic_run
@pytest.mark.parametrize("base", ["snap", "out/snap"])
def test_run_from_a_relative_path(ic_run, monkeypatch, base):
    # the README's loop over the snapshots, with the run directory relative to the
    # working directory and the snapshots where OBOD_FILE puts them
    st = ic_run / "params.stat"
    st.write_text(st.read_text().replace("OBOD_FILE=snap\n", f"OBOD_FILE={base}\n"))
    body = (ic_run / "bodies0").read_bytes()
    (ic_run / base).parent.mkdir(exist_ok=True)
    for z in (3.0, 0.0):
        (ic_run / (base + kivpy.snapshot_suffix(z))).write_bytes(body)
    monkeypatch.chdir(ic_run.parent)
    run = kivpy.Run(ic_run.name)
    snaps = run.snapshots()
    assert [z for z, _ in snaps] == [3.0, 0.0]
    start, _ = run.read_bodies("bodies0")
    for z, path in snaps:
        pos, vel = run.read_bodies(path)
        assert np.array_equal(pos, start)


@pytest.mark.parametrize("tail, z, steps, snaps", [
    # In a step: the redshift it started from.
    ("", "12.250", 1, 0),
    # A snapshot step: the redshift it reached, in the order kiv writes the lines.
    (" Output Leafrog Correction znow= 12.0\n dtime= 0.01\n END Output Leafrog Correction\n"
     "--------------- step 2 executed sec = 0.5\n", "12.000", 2, 1),
    # A run ended by an edit of the table, above the final redshift: its stop line
    # gives no redshift of its own.
    ("--------------- step 2 executed sec = 0.5\n TOTAL: executed = 1.0  sec.\n"
     " SIMULATION STOPED: reached final readshift value\n", "12.250", 2, 0),
], ids=["in-a-step", "snapshot-step", "stopped-by-table-edit"])
def test_monitor_reports_redshift_and_steps(tmp_path, tail, z, steps, snaps):
    log = tmp_path / "kiv.log"
    log.write_text("CURR.REDS=  30.000000000000000\n--------------- step 1 executed sec = 0.5\n"
                   "CURR.REDS=  12.250000000000000\n" + tail)
    from kivpy.__main__ import monitor
    proc = subprocess.Popen(["sleep", "0.2"])
    out = io.StringIO()
    done = monitor(log, pid=proc.pid, z_final=0.0, stream=out)   # returns once sleep is done
    proc.wait()
    assert done == steps
    last = out.getvalue().strip().splitlines()[-1]
    assert f"z = {z:>8} -> 0" in last and f"snapshots {snaps}" in last
    assert f"steps done {steps:5d}" in last


@needs_ic_run
def test_peculiar_velocity_of_the_initial_bodies(ic_run):
    # Zel'dovich bodies move as u = a H f (x - q), with f = dlnD/dlna ~ Omega_m(a)^0.55
    run = kivpy.Run(ic_run)
    pos, vel = run.read_bodies("bodies0")
    n, box, z = round(run.nbodies ** (1 / 3)), run.box, run.ic["z_start"]
    i = np.arange(n ** 3)
    q = (np.stack([i // (n * n), (i // n) % n, i % n], axis=1) + 0.5) * box / n
    disp = pos - q
    disp -= box * np.round(disp / box)
    om, ol = run.static["omega_m"], run.static["omega_l"]
    a = 1 / (1 + z)
    e = np.sqrt(om / a ** 3 + (1 - om - ol) / a ** 2 + ol)
    f = (om / a ** 3 / e ** 2) ** 0.55
    u = kivpy.peculiar_velocity(vel, z, om, ol)
    assert np.allclose(u, 100 * a * e * f * disp, rtol=1e-3, atol=1e-9)   # km/s


@pytest.mark.skipif(not kivpy.have_yt(), reason="yt is not installed")
@needs_ic_run
def test_yt_loader(ic_run):
    run = kivpy.Run(ic_run)
    pos, vel = run.read_bodies("bodies0")
    z, om, ol = run.ic["z_start"], run.static["omega_m"], run.static["omega_l"]
    ds = kivpy.load_yt(pos, vel, run.box, run.mass, h=0.7, z=z, omega_m=om, omega_l=ol)
    ad = ds.all_data()
    assert len(ad["io", "particle_mass"]) == run.nbodies
    assert float(ad["io", "particle_mass"].sum().in_units("code_mass")) == \
        pytest.approx(run.mass * run.nbodies)
    assert float(ad["io", "particle_mass"][0].in_units("Msun")) == \
        pytest.approx(run.mass * 2.3251e12 / 0.7, rel=1e-4)
    assert np.allclose(ds.domain_width.in_units("Mpc/h").v, run.box)
    assert np.allclose(ds.domain_width.in_units("Mpc").v, run.box / 0.7)
    assert np.allclose(ad["io", "particle_velocity_x"].in_units("km/s").v,
                       kivpy.peculiar_velocity(vel, z, om, ol)[:, 0])
    with pytest.raises(ValueError, match="velocities need z"):
        kivpy.load_yt(pos, vel, run.box, run.mass, h=0.7)
    assert ("io", "particle_velocity_x") not in \
        kivpy.load_yt(pos, None, run.box, run.mass).field_list

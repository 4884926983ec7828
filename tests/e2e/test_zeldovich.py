"""A Zel'dovich plane wave run with kiv against the exact solution of the comoving equations.

Before shell crossing the Zel'dovich solution of a plane wave is exact: x = q + D(a) psi(q),
v = dx/dp = psi dD/dp, with D the growing mode of D'' = bp(p) 1.5 H0^2 Om D - 2 ap(p) D'
(p = a^0.5, ' = d/dp). The box mass is chosen so that 4 pi rho = 1.5 H0^2 Om. A plane wave
of 8 sheets, each a 16 x 16 square of bodies, is started at z = 49 with growing-mode
velocities and run on 4 PEs to a snapshot at z = 1, where the wave is 0.3 of the way
to shell crossing.

The same scheme applied to the exact linear force in numpy (the leapfrog of the run with
its step control) gives the error the step size alone allows, both with the friction and
gravity coefficients of the comoving equations and with a constant friction factor and the
half-step synchronisation that ignore the expansion history.
"""
import math

import numpy as np
import pytest

import kivrun

ALPHA = 0.5
NX, NT = 8, 16              # sheets along x, bodies per sheet side
pytestmark = kivrun.needs(nbodies=NX * NT * NT)
Z_START, Z_SNAP = 49.0, 1.0
FINAL_AMPLITUDE = 0.3       # k D psi at the snapshot; shell crossing at 1
# The net field of the wave is a small difference of large sheet fields (2 % of one at the
# start), so the opening parameter must be strict: 0.4 leaves errors of 2 %, 0.2 of 0.1 %.
TOL = 0.2


def h0_squared(h0):
    return float(np.float32(h0) * np.float32(h0))


def coefficients(p, om, ol, h0, exact=True):
    """Friction ap and gravity bp of dv/dp = bp g - 2 ap v (exact or with constant friction)."""
    a, a3, ok = p ** 2, p ** 6, 1.0 - om - ol
    e2 = om + ok * a + ol * a3
    if exact:
        return (ALPHA + 2 - (1.5 * om + ok * a) / e2) / (2 * ALPHA * p), 1 / (h0_squared(h0) * 0.25 * e2 * p * p)
    f_ap = (2 * (1 + ALPHA + ol) - om) / (4 * ALPHA)
    return f_ap / p, 1 / (h0_squared(h0) * 0.25 * (ol * p ** 6 + om) * p * p)


def growth(om, ol, h0, p):
    """(D, dD/dp) of the growing mode at p, normalised to D = a at early times (RK4)."""
    g = 1.5 * h0_squared(h0) * om

    def f(t, y):
        ap, bp = coefficients(t, om, ol, h0)
        return np.array([y[1], bp * g * y[0] - 2 * ap * y[1]])

    t0 = 1e-2
    y = np.array([t0 * t0, 2 * t0])
    n = int(math.ceil((p - t0) / 2e-5))
    h = (p - t0) / n
    for i in range(n):
        t = t0 + i * h
        k1 = f(t, y)
        k2 = f(t + h / 2, y + h / 2 * k1)
        k3 = f(t + h / 2, y + h / 2 * k2)
        k4 = f(t + h, y + h * k3)
        y = y + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    return y


def snapshot_time(z_o):
    a_o = np.float32(1) / (np.float32(1) + np.float32(z_o))
    return float(a_o) ** ALPHA


def reference_leapfrog(om, ol, h0, dtime, exact=True, by_lead=True):
    """The run's leapfrog on the unit mode under its exact linear force: relative errors
    of the displacement and of the velocity at the snapshot."""
    g = 1.5 * h0_squared(h0) * om
    t = 1 / math.sqrt(1 + Z_START)
    s, v = growth(om, ol, h0, t)
    ap, bp = coefficients(t, om, ol, h0, exact)
    s = (dtime / 2 * v + s) - v * 2 * ap * dtime * dtime * 0.125   # no force yet at the start
    lead = dtime / 2
    p_o = snapshot_time(Z_SNAP)
    while True:
        acc, step = g * s, dtime
        last = 1 / (t + step) ** 2 - 1 <= np.float32(Z_SNAP)
        if last:
            step = p_o - t
        ap, bp = coefficients(t + step / 2, om, ol, h0, exact)
        v = v * (1 - ap * step) / (1 + ap * step) + acc * bp * step / (1 + ap * step)
        s, t = s + v * step, t + step
        if last:
            break
    ap, bp = coefficients(t, om, ol, h0, exact)
    h = lead if by_lead else step / 2
    s = s - (h * v + (g * s * bp - v * 2 * ap) * (2 * h) ** 2 * 0.125)
    D, dD = growth(om, ol, h0, t)
    return (s - D) / D, (v - dD) / dD


def zeldovich_run(path, om, ol, dtime, h0=1.0):
    """Run kiv on the plane wave; returns the relative errors of x and v at the snapshot."""
    n = NX * NT * NT
    p_i, p_o = 1 / math.sqrt(1 + Z_START), snapshot_time(Z_SNAP)
    D_i, dD_i = growth(om, ol, h0, p_i)
    D_o, dD_o = growth(om, ol, h0, p_o)
    k = 2 * math.pi
    amp = FINAL_AMPLITUDE / (k * D_o)
    ix, iy, iz = np.meshgrid(np.arange(NX), np.arange(NT), np.arange(NT), indexing="ij")
    q = np.stack([(ix.ravel() + 0.5) / NX, (iy.ravel() + 0.5) / NT, (iz.ravel() + 0.5) / NT], 1)
    psi = amp * np.sin(k * q[:, 0])
    pos, vel = q.copy(), np.zeros_like(q)
    pos[:, 0] += D_i * psi
    vel[:, 0] = dD_i * psi
    vel[:, 1:] = 1e-6            # a slow uniform drift keeps every step away from zero
    mass = 1.5 * h0_squared(h0) * om / (4 * math.pi * n)
    d = kivrun.make_run_dir(
        path, static=dict(nsteps=200, dtime=dtime, dt_var=False, tol=TOL, eps=0.001, usequad=True,
                          omega_cdm=om, omega_l=ol, hubble=h0, nbodies=n, mass_read=mass,
                          ouasc="B", chk_file=1000),
        dynamic=dict(znow=Z_START, ncrit=20), redshifts=(Z_SNAP,))
    kivrun.write_bodies(d / "bodies0", pos, vel)
    r = kivrun.run_kiv(d, timeout=300)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    snap = d / "snap1.0000"
    assert snap.stat().st_size == 48 * n
    x, v = kivrun.read_bodies(snap)
    dx = (x[:, 0] - (q[:, 0] + D_o * psi) + 0.5) % 1.0 - 0.5
    err_x = np.max(np.abs(dx)) / (D_o * amp)
    err_v = np.max(np.abs(v[:, 0] - dD_o * psi)) / (dD_o * amp)
    return err_x, err_v, x, v


def report(label, kiv_err, model):
    line = (f"{label}: kiv |dx|/D = {kiv_err[0]:.2e}, |dv|/D' = {kiv_err[1]:.2e}; "
            f"scheme alone {model['new'][0]:+.2e} {model['new'][1]:+.2e}; "
            f"constant friction, half-step sync {model['old'][0]:+.2e} {model['old'][1]:+.2e}")
    print(line)


# A step of 0.01 leaves the last step to the snapshot at 57 % of a full step.
@pytest.mark.parametrize("label,om,ol", [("EdS", 1.0, 0.0), ("flat LCDM", 0.3, 0.7)])
def test_plane_wave_matches_exact_growth(tmp_path, label, om, ol):
    dtime = 0.01
    model = dict(new=reference_leapfrog(om, ol, 1.0, dtime),
                 old=reference_leapfrog(om, ol, 1.0, dtime, exact=False, by_lead=False))
    err = zeldovich_run(tmp_path / "run", om, ol, dtime)[:2]
    report(label, err, model)
    # The step-size error of the scheme, plus room for the tree, Ewald and lattice forces.
    assert err[0] < abs(model["new"][0]) + 2e-3
    assert err[1] < abs(model["new"][1]) + 2e-3
    if ol != 0.0:
        # A constant friction factor grows the wave 60 % too little by z = 1.
        assert err[0] < 0.05 * abs(model["old"][0])
        assert err[1] < 0.05 * abs(model["old"][1])


def test_shortened_output_step_synchronises_to_the_output_time(tmp_path):
    """Steps that land on the snapshot and steps whose last one is cut to a tenth give the
    same snapshot (the scheme alone: 1.1e-5 of D apart); shifting by half the last step
    instead of the lead would put them 1.3e-2 of D apart."""
    p_i, p_o = 1 / math.sqrt(1 + Z_START), snapshot_time(Z_SNAP)
    landing = float(f"{(p_o - p_i) / 56:.15f}")
    cut = float(f"{(p_o - p_i) / 56.1:.15f}")
    _, _, x_land, v_land = zeldovich_run(tmp_path / "land", 1.0, 0.0, landing)
    _, _, x_cut, v_cut = zeldovich_run(tmp_path / "cut", 1.0, 0.0, cut)
    D_o, _ = growth(1.0, 0.0, 1.0, p_o)
    amp = FINAL_AMPLITUDE / (2 * math.pi * D_o)
    dx = np.max(np.abs((x_cut[:, 0] - x_land[:, 0] + 0.5) % 1.0 - 0.5)) / (D_o * amp)
    print(f"landing vs cut output step: |dx|/D = {dx:.2e}")
    assert dx < 2e-4

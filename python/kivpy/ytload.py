"""Optional: hand a snapshot to yt as a particle data set (needs python3-yt)."""
import numpy as np

from .analysis import peculiar_velocity

try:
    import yt as _yt
except Exception:  # yt is optional; everything else in kivpy works without it
    _yt = None


def have_yt():
    return _yt is not None


def load_yt(pos, vel, box, mass, origin=(0.0, 0.0, 0.0), h=None, z=None, omega_m=None,
            omega_l=None):
    """A yt data set of the bodies (yt.load_particles) in a periodic box.

    One code length is 1 Mpc/h (kiv-ic's convention): with the Hubble parameter h
    given it becomes 1/h Mpc in yt, one code mass (1 Mpc/h)^3 H0^2 / G becomes
    2.3251e12/h Msun and yt's "h" is h; without h yt shows Mpc/h as "Mpc" and masses
    in code units. Velocities dx/dp become peculiar velocities in km/s, which needs the
    redshift z of the bodies and the cosmology (omega_m, omega_l); vel=None leaves
    them out.
    """
    if _yt is None:
        raise ImportError("yt is not installed (Debian: apt-get install python3-yt)")
    pos = np.asarray(pos, dtype=float)
    o = np.asarray(origin, dtype=float)
    p = np.mod(pos - o, box) + o      # synchronised snapshot positions may lie just outside
    data = {
        ("io", "particle_position_x"): p[:, 0], ("io", "particle_position_y"): p[:, 1],
        ("io", "particle_position_z"): p[:, 2],
        ("io", "particle_mass"): np.full(len(p), float(mass)),
    }
    if vel is not None:
        if z is None or omega_m is None or omega_l is None:
            raise ValueError("load_yt: velocities need z, omega_m and omega_l to become km/s "
                             "(or pass vel=None)")
        u = peculiar_velocity(vel, z, omega_m, omega_l)
        data.update({("io", f"particle_velocity_{ax}"): (u[:, c], "km/s")
                     for c, ax in enumerate("xyz")})
    bbox = np.array([[o[0], o[0] + box], [o[1], o[1] + box], [o[2], o[2] + box]])
    length = (1.0 / h if h else 1.0, "Mpc")
    mass_unit = (2.3251e12 / h, "Msun") if h else 1.0
    ds = _yt.load_particles(data, length_unit=length, mass_unit=mass_unit, bbox=bbox,
                            periodicity=(True, True, True))
    # yt's "Mpc/h" divides by the data set's h; without h given, Mpc/h is shown as Mpc
    ds.hubble_constant = float(h) if h else 1.0
    ds.unit_registry.modify("h", ds.hubble_constant)
    return ds

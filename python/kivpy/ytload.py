"""Optional: hand a snapshot to yt as a particle data set (needs python3-yt)."""
import numpy as np

try:
    import yt as _yt
except Exception:  # yt is optional; everything else in kivpy works without it
    _yt = None


def have_yt():
    return _yt is not None


def load_yt(pos, vel, box, mass, origin=(0.0, 0.0, 0.0), h=None):
    """A yt data set of the bodies (yt.load_particles) in a periodic box.

    One code length is 1 Mpc/h (kiv-ic's convention): with the Hubble parameter h
    given it becomes 1/h Mpc in yt and one code mass (1 Mpc/h)^3 H0^2 / G becomes
    2.3251e12/h Msun; without h yt shows Mpc/h as "Mpc" and masses in code units.
    Velocities stay dx/dp in code units.
    """
    if _yt is None:
        raise ImportError("yt is not installed (Debian: apt-get install python3-yt)")
    pos = np.asarray(pos, dtype=float)
    vel = np.asarray(vel, dtype=float)
    o = np.asarray(origin, dtype=float)
    p = np.mod(pos - o, box) + o      # synchronised snapshot positions may lie just outside
    data = {
        ("io", "particle_position_x"): p[:, 0], ("io", "particle_position_y"): p[:, 1],
        ("io", "particle_position_z"): p[:, 2],
        ("io", "particle_velocity_x"): vel[:, 0], ("io", "particle_velocity_y"): vel[:, 1],
        ("io", "particle_velocity_z"): vel[:, 2],
        ("io", "particle_mass"): np.full(len(p), float(mass)),
    }
    bbox = np.array([[o[0], o[0] + box], [o[1], o[1] + box], [o[2], o[2] + box]])
    length = (1.0 / h if h else 1.0, "Mpc")
    mass_unit = (2.3251e12 / h, "Msun") if h else 1.0
    return _yt.load_particles(data, length_unit=length, mass_unit=mass_unit, bbox=bbox,
                              periodicity=(True, True, True))

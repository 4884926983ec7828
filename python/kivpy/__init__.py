"""kivpy: read kiv's run directories, body files and snapshots, and analyse them.

    import kivpy
    run = kivpy.Run("examples/demo/run")
    for z, path in run.snapshots():
        pos, vel = run.read_bodies(path)
        k, pk, nmodes, shot = kivpy.power_spectrum(pos, run.box)
"""
from .io import (Run, read_bodies, read_fnames, read_static, read_dynamic, read_redshifts,
                 read_ic_info, snapshot_suffix)
from .analysis import (assign_density, power_spectrum, projected_density, peculiar_velocity,
                       LinearTheory)
from .plots import plot_projection, plot_power
from .ytload import load_yt, have_yt

__all__ = ["Run", "read_bodies", "read_fnames", "read_static", "read_dynamic", "read_redshifts",
           "read_ic_info", "snapshot_suffix", "assign_density", "power_spectrum",
           "projected_density", "peculiar_velocity", "LinearTheory", "plot_projection",
           "plot_power", "load_yt", "have_yt"]

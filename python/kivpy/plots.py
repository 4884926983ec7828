"""Pictures: projected density of a snapshot and power spectra against linear theory."""
import matplotlib
import matplotlib.ticker

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import LogNorm  # noqa: E402
import numpy as np  # noqa: E402

from .analysis import projected_density  # noqa: E402


def plot_projection(pos, box, path, title="", npix=256, axis=2, origin=(0.0, 0.0, 0.0),
                    smooth="auto"):
    """Log-scale image of the projected density (surface density over its mean) to path.

    smooth="auto" blurs by a quarter of the mean interparticle spacing, which keeps
    halos and filaments and removes most of the pixel noise; None keeps raw pixels.
    """
    if smooth == "auto":
        smooth = 0.25 * box / len(pos) ** (1 / 3)
    img = projected_density(pos, box, npix=npix, axis=axis, origin=origin, smooth=smooth)
    floor = max(np.percentile(img, 1), 1e-2)
    fig, ax = plt.subplots(figsize=(6.4, 5.6), dpi=110)
    keep = [i for i in range(3) if i != axis]
    labels = ["xyz"[i] for i in keep]
    im = ax.imshow(np.clip(img, floor, None).T, origin="lower", cmap="inferno",
                   norm=LogNorm(vmin=floor, vmax=max(img.max(), floor * 10)),
                   extent=[origin[keep[0]], origin[keep[0]] + box, origin[keep[1]], origin[keep[1]] + box])
    ax.set_xlabel(f"{labels[0]} [Mpc/h]")
    ax.set_ylabel(f"{labels[1]} [Mpc/h]")
    ax.set_title(title)
    cb = fig.colorbar(im, ax=ax, label="projected density / mean")
    if img.max() < floor * 30:          # less than ~1.5 decades: label the minor ticks too
        cb.ax.yaxis.set_minor_formatter(matplotlib.ticker.FormatStrFormatter("%.2g"))
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return path


def plot_power(spectra, path, linear=None, shot=None, title="Matter power spectrum"):
    """Power spectra [(z, k, P), ...] with linear theory P_lin(k, z) (dashed) if given."""
    fig, ax = plt.subplots(figsize=(6.4, 4.8), dpi=110)
    colors = plt.cm.viridis(np.linspace(0, 0.9, max(len(spectra), 1)))
    kmin = min(s[1].min() for s in spectra)
    kmax = max(s[1].max() for s in spectra)
    kk = np.logspace(np.log10(kmin) - 0.1, np.log10(kmax) + 0.1, 200)
    # With many outputs only about ten of them, spread evenly and always the first and
    # the last, are labelled and drawn with their linear theory; the rest are drawn
    # thin, so that the legend stays within the plot and the dashed curves show.
    labelled = set(np.round(np.linspace(0, len(spectra) - 1, min(len(spectra), 10))).astype(int))
    for i, ((z, k, p), c) in enumerate(zip(spectra, colors)):
        if i not in labelled:
            ax.loglog(k, p, "-", lw=0.6, alpha=0.5, color=c)
            continue
        ax.loglog(k, p, "o-", ms=3, color=c, label=f"z = {z:g}")
        if linear is not None:
            ax.loglog(kk, linear(kk, z), "--", color=c, lw=1)
    if shot is not None:
        ax.axhline(shot, color="grey", ls=":", lw=1, label="shot noise V/N")
    ax.set_xlabel("k [h/Mpc]")
    ax.set_ylabel("P(k) [(Mpc/h)$^3$]")
    ax.set_title(title + ("  (dashed: linear theory)" if linear is not None else ""))
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return path

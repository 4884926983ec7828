"""Density grids, projected density and the matter power spectrum of a set of bodies."""
import pathlib

import numpy as np


def assign_density(pos, box, ngrid, scheme="cic", origin=(0.0, 0.0, 0.0)):
    """Density contrast delta = rho / mean - 1 on an ngrid^3 periodic mesh.

    scheme "ngp" puts each body in its cell; "cic" shares it among the 8 nearest
    cell centres with cloud-in-cell weights (Hockney & Eastwood 1988, ch. 5).
    """
    x = (np.asarray(pos, dtype=float) - np.asarray(origin)) / box * ngrid
    x = np.mod(x, ngrid)
    rho = np.zeros(ngrid ** 3)
    if scheme == "ngp":
        i = np.floor(x).astype(np.int64) % ngrid
        np.add.at(rho, (i[:, 0] * ngrid + i[:, 1]) * ngrid + i[:, 2], 1.0)
    elif scheme == "cic":
        xc = x - 0.5                     # cell centres at half-integer coordinates
        i0 = np.floor(xc).astype(np.int64)
        f = xc - i0
        for dx in (0, 1):
            wx = f[:, 0] if dx else 1 - f[:, 0]
            ix = (i0[:, 0] + dx) % ngrid
            for dy in (0, 1):
                wy = f[:, 1] if dy else 1 - f[:, 1]
                iy = (i0[:, 1] + dy) % ngrid
                for dz in (0, 1):
                    wz = f[:, 2] if dz else 1 - f[:, 2]
                    iz = (i0[:, 2] + dz) % ngrid
                    np.add.at(rho, (ix * ngrid + iy) * ngrid + iz, wx * wy * wz)
    else:
        raise ValueError(f"unknown mass assignment '{scheme}' (use 'ngp' or 'cic')")
    rho = rho.reshape(ngrid, ngrid, ngrid)
    return rho / rho.mean() - 1.0


def _wavenumbers(ngrid, box):
    k1 = 2 * np.pi * np.fft.fftfreq(ngrid, d=box / ngrid)
    return np.meshgrid(k1, k1, k1, indexing="ij")


def power_spectrum(pos, box, ngrid=None, scheme="cic", deconvolve=True, subtract_shot=False,
                   origin=(0.0, 0.0, 0.0), nbins=None):
    """Spherically averaged power spectrum of the bodies in a periodic box.

    P(k) = V <|delta_k|^2> with delta_k the discrete Fourier transform divided by
    ngrid^3, averaged in shells of width 2 pi / box up to the mesh's Nyquist
    wavenumber. The mass-assignment window (sinc^2 per axis for CIC, sinc for NGP)
    is divided out when `deconvolve` is set. The shot noise of N bodies, V/N, is
    removed only when `subtract_shot` is set; it is returned in any case.

    Returns (k, P, nmodes, shot): mean k of each shell (h/Mpc when box is in Mpc/h),
    the power ((Mpc/h)^3), the number of modes per shell and V/N.
    """
    pos = np.asarray(pos, dtype=float)
    n = len(pos)
    if ngrid is None:
        ngrid = 2 * max(8, int(round(n ** (1 / 3))))
    delta = assign_density(pos, box, ngrid, scheme, origin)
    dk = np.fft.fftn(delta) / ngrid ** 3
    p3 = np.abs(dk) ** 2 * box ** 3
    kx, ky, kz = _wavenumbers(ngrid, box)
    if deconvolve:
        order = {"cic": 2, "ngp": 1}[scheme]
        h = box / ngrid
        w = (np.sinc(kx * h / (2 * np.pi)) * np.sinc(ky * h / (2 * np.pi)) *
             np.sinc(kz * h / (2 * np.pi))) ** order
        p3 = p3 / w ** 2
    shot = box ** 3 / n
    if subtract_shot:
        p3 = p3 - shot
    kmag = np.sqrt(kx ** 2 + ky ** 2 + kz ** 2)
    return _shell_average(kmag, p3, box, ngrid, nbins) + (shot,)


def _shell_average(kmag, p3, box, ngrid, nbins=None):
    kf = 2 * np.pi / box
    knyq = kf * ngrid / 2
    edges = (np.arange(ngrid // 2 + 1) + 0.5) * kf if nbins is None else \
        np.linspace(0.5 * kf, knyq, nbins + 1)
    k = kmag.ravel()
    sel = (k >= edges[0]) & (k < edges[-1])
    idx = np.digitize(k[sel], edges) - 1
    nmodes = np.bincount(idx, minlength=len(edges) - 1)
    ksum = np.bincount(idx, weights=k[sel], minlength=len(edges) - 1)
    psum = np.bincount(idx, weights=p3.ravel()[sel], minlength=len(edges) - 1)
    ok = nmodes > 0
    return ksum[ok] / nmodes[ok], psum[ok] / nmodes[ok], nmodes[ok]


def projected_density(pos, box, npix=256, axis=2, origin=(0.0, 0.0, 0.0), scheme="cic",
                      smooth=None):
    """Surface density of the bodies projected along `axis`, in units of its mean (npix^2).

    Rows of the image run along the first remaining axis, columns along the second.
    `smooth` (box units) convolves the image with a periodic Gaussian of that rms width.
    """
    pos = np.asarray(pos, dtype=float)
    keep = [a for a in range(3) if a != axis]
    x = np.mod((pos[:, keep] - np.asarray(origin)[keep]) / box * npix, npix)
    img = np.zeros(npix * npix)
    if scheme == "ngp":
        i = np.floor(x).astype(np.int64) % npix
        np.add.at(img, i[:, 0] * npix + i[:, 1], 1.0)
    else:
        xc = x - 0.5
        i0 = np.floor(xc).astype(np.int64)
        f = xc - i0
        for dx in (0, 1):
            wx = f[:, 0] if dx else 1 - f[:, 0]
            for dy in (0, 1):
                wy = f[:, 1] if dy else 1 - f[:, 1]
                np.add.at(img, ((i0[:, 0] + dx) % npix) * npix + (i0[:, 1] + dy) % npix, wx * wy)
    img = img.reshape(npix, npix)
    if smooth:
        kk = 2 * np.pi * np.fft.fftfreq(npix, d=box / npix)
        g = np.exp(-0.5 * smooth ** 2 * (kk[:, None] ** 2 + kk[None, :] ** 2))
        img = np.fft.ifft2(np.fft.fft2(img) * g).real
        img = np.maximum(img, 0.0)
    return img / img.mean()


def peculiar_velocity(vel, z, omega_m, omega_l):
    """kiv's velocities v = dx/dp (p = a^0.5, x in Mpc/h, time in 1/H0) as peculiar
    velocities u = a dx/dt = (1/2) a^1.5 E(a) v in km/s, one code velocity (Mpc/h) H0
    being 100 km/s; E(a) = H(a)/H0 for matter, curvature and a cosmological constant."""
    a = 1.0 / (1.0 + float(z))
    e = np.sqrt(omega_m / a ** 3 + (1.0 - omega_m - omega_l) / a ** 2 + omega_l)
    return 0.5 * a ** 1.5 * e * 100.0 * np.asarray(vel, dtype=float)


class LinearTheory:
    """Linear power spectrum P(k, z) = D(z)^2 P(k, 0) from the tables kiv-ic writes."""

    def __init__(self, k, pk0, a, d):
        self.k, self.pk0 = np.asarray(k), np.asarray(pk0)
        self.a, self.dgrow = np.asarray(a), np.asarray(d)

    @classmethod
    def from_run(cls, path):
        path = pathlib.Path(path)
        k, pk = np.loadtxt(path / "linear_power.txt", unpack=True)
        a, d, _ = np.loadtxt(path / "growth.txt", unpack=True)
        return cls(k, pk, a, d)

    def growth(self, z):
        """Growth factor D at redshift z, D(z = 0) = 1 (log interpolation)."""
        a = 1.0 / (1.0 + np.asarray(z, dtype=float))
        return np.exp(np.interp(np.log(a), np.log(self.a), np.log(self.dgrow)))

    def __call__(self, k, z=0.0):
        k = np.asarray(k, dtype=float)
        p0 = np.exp(np.interp(np.log(k), np.log(self.k), np.log(self.pk0)))
        return p0 * self.growth(z) ** 2

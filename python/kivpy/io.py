"""Readers for kiv's files: file-name table, parameter files, redshift table, body files."""
import decimal
import os
import pathlib
import re

import numpy as np


# ---- fixed-column fields -------------------------------------------------------------

def _field(line, width):
    """Columns 11 .. 10+width of a parameter record (the label fills columns 1 to 10)."""
    return line.rstrip("\n")[10:10 + width] if width else line.rstrip("\n")[10:]


def _int(text):
    text = text.replace(" ", "")
    return int(text) if text else 0


_REAL = re.compile(r"([+-]?)(\d*)(?:(\.)(\d*))?(?:[EDQ]([+-]?\d+)|([+-]\d+))?$", re.I)


def _real(text, decimals):
    """An F field as kiv reads it: blanks ignored; an exponent after E, D or Q, or a
    signed one without a letter; a number without a decimal point has `decimals`
    implied fraction digits, with or without an exponent."""
    t = text.replace(" ", "").replace("\t", "")
    if not t:
        return 0.0
    m = _REAL.match(t)
    if not m or not (m.group(2) or m.group(4)):
        raise ValueError(f"cannot read an F field from {text!r}")
    sign, whole, point, frac, exp, bare_exp = m.groups()
    e = int(exp or bare_exp or 0) - (0 if point else decimals)
    return float(f"{sign}{whole or '0'}.{frac or ''}e{e}")


def _logical(text):
    t = text.strip().lstrip(".").upper()
    return t.startswith("T")


# Static parameter file: (key, width, kind, decimals); kind: a text, i integer, f real, l logical.
STATIC = [("headline", 40, "a", 0), ("nsteps", 5, "i", 0), ("max_time", 20, "i", 0),
          ("dtime", 20, "f", 15), ("dt_var", 1, "l", 0), ("tol", 5, "f", 2),
          ("eps", 20, "f", 15), ("usequad", 1, "l", 0), ("omega_cdm", 20, "f", 15),
          ("omega_hdm", 20, "f", 15), ("omega_l", 20, "f", 15), ("hubble", 10, "f", 6),
          ("nbodies", 20, "i", 0), ("mass_read", 20, "f", 15), ("ibodfile", 256, "a", 0),
          ("inasc", 1, "a", 0), ("f32", 256, "a", 0), ("ouasc", 1, "a", 0),
          ("chk_file", 4, "i", 0)]

DYNAMIC = [("znow", 20, "f", 15), ("tstep", 4, "i", 0), ("tst_max", 4, "i", 0),
           ("ncrit", 4, "i", 0), ("nbodcrit", 4, "i", 0), ("pstat", 5, "f", 2),
           ("gr_stat", 5, "f", 2), ("l_end", 4, "i", 0), ("rsize", 9, "f", 4),
           ("rmin1", 10, "f", 6), ("rmin2", 10, "f", 6), ("rmin3", 10, "f", 6)]


def _read_records(path, table):
    lines = pathlib.Path(path).read_text().splitlines()
    if len(lines) < len(table):
        raise ValueError(f"{path}: {len(lines)} records, expected {len(table)}")
    out = {}
    for n, ((key, width, kind, dec), line) in enumerate(zip(table, lines), start=1):
        text = _field(line, width)
        try:
            if kind == "a":
                out[key] = text.rstrip() if width > 1 else (text[:1] or " ")
            elif kind == "i":
                out[key] = _int(text)
            elif kind == "f":
                out[key] = _real(text, dec)
            else:
                out[key] = _logical(text)
        except ValueError as e:
            raise ValueError(f"{path}: record {n} ({key}): cannot read '{text}'") from e
    return out


def read_static(path):
    """The 19 records of a static parameter file as a dict keyed by kiv's field names."""
    p = _read_records(path, STATIC)
    p["omega_m"] = p["omega_cdm"] + p["omega_hdm"]
    return p


def read_dynamic(path):
    """The 12 records of a dynamic parameter file; rmin as a tuple."""
    p = _read_records(path, DYNAMIC)
    p["rmin"] = (p.pop("rmin1"), p.pop("rmin2"), p.pop("rmin3"))
    return p


FNAME_KEYS = ["parsfile", "par1file", "fewgrid", "fewtab", "fpar35", "ql_tab"]


def read_fnames(path):
    """The six file names of a kiv_fnames table (columns 13 to 268, trailing blanks removed)."""
    lines = pathlib.Path(path).read_text().splitlines()
    if len(lines) < 6:
        raise ValueError(f"{path}: {len(lines)} records, expected 6")
    return {key: line[12:268].rstrip() for key, line in zip(FNAME_KEYS, lines)}


def read_redshifts(path):
    """Output redshifts of a table (F7.3 in columns 1 to 7), distinct and decreasing."""
    zs = []
    for line in pathlib.Path(path).read_text().splitlines()[:100]:
        zs.append(_real(line[:7], 3))
    return sorted(set(zs), reverse=True)


def read_ic_info(path):
    """key = value lines written by kiv-ic (ic_info.txt)."""
    info = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if "=" in line:
            k, v = (s.strip() for s in line.split("=", 1))
            try:
                info[k] = int(v)
            except ValueError:
                try:
                    info[k] = float(v)
                except ValueError:
                    info[k] = v
    return info


# ---- body files ---------------------------------------------------------------------

def _looks_binary(path):
    """A body file is text when its start holds only printable ASCII and blanks: the
    8-byte reals of a binary file bring other bytes, zeros among them, within a few."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if not head:
        return True
    return any(not (32 <= b < 127 or b in b"\t\r\n") for b in head)


def _ascii_real(text, path, lineno):
    """One field of an ASCII body line: asterisks (too wide for the field) read as NaN,
    "NaN" and "Infinity" as kiv's writer spells them, D exponents as E."""
    if "*" in text:
        return np.nan
    try:
        return float(text.lower().replace("d", "e"))
    except ValueError:
        raise ValueError(f"{path}: line {lineno}: cannot read '{text}' as a number") from None


def read_bodies(path, nbodies=None, ascii=None):
    """Positions and velocities of a body file, snapshot or checkpoint: two (N, 3) arrays.

    Binary files hold all positions then all velocities as 8-byte reals (48 N bytes);
    ASCII files one body per line, positions first. N comes from the file size (binary)
    or the line count (ASCII) unless `nbodies` is given; `ascii` forces the type.
    Fields written as asterisks (values too wide for F20.10) read as NaN, "NaN" and
    "Infinity" as NaN and inf.
    """
    path = pathlib.Path(path)
    if ascii is None:
        ascii = not _looks_binary(path)
    if not ascii:
        size = path.stat().st_size
        if size % 48:
            raise ValueError(f"{path}: {size} bytes is not a whole number of bodies (48 bytes each)")
        n = size // 48
        if nbodies is not None and nbodies != n:
            raise ValueError(f"{path}: holds {n} bodies, expected {nbodies}")
        data = np.fromfile(path, dtype="<f8" if os.sys.byteorder == "little" else ">f8")
        return data[:3 * n].reshape(n, 3), data[3 * n:].reshape(n, 3)
    rows = []
    for lineno, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
        if not line.strip():
            continue
        vals = re.split(r"[\s,]+", line.strip())
        if len(vals) < 3:
            raise ValueError(f"{path}: line {lineno} holds {len(vals)} of the 3 numbers of a vector")
        rows.append([_ascii_real(v, path, lineno) for v in vals[:3]])
    data = np.array(rows, dtype=float).reshape(-1, 3)
    if len(data) % 2:
        raise ValueError(f"{path}: {len(data)} lines is not positions plus velocities")
    n = len(data) // 2
    if nbodies is not None and nbodies != n:
        raise ValueError(f"{path}: holds {n} bodies, expected {nbodies}")
    return data[:n], data[n:]


def snapshot_suffix(z):
    """The redshift text kiv appends to a snapshot name: F8.4 from 100 on, F7.4 from 10
    on and below 0, F6.4 otherwise, widened to the value as printed with four decimals
    (9.99996 is named 10.0000, 1500 is named 1500.0000). kiv names a snapshot by its
    programmed redshift as the table holds it, in single precision (0.50015 is held
    as 0.5001500249 and named 0.5002)."""
    z = float(np.float32(z))
    # kiv's F format rounds a tie of the binary value away from zero (1.03125 is
    # 1.0313), where Python's format rounds it to even.
    s = str(decimal.Decimal(z).quantize(decimal.Decimal("0.0001"), rounding=decimal.ROUND_HALF_UP))
    if z < 0:
        return "*" * 7 if len(s) > 7 else s
    width = 8 if z >= 100 else 7 if z >= 10 else 6
    while len(s) > width and width < 16:
        width += 1
    return s if len(s) <= width else "*" * width


class Run:
    """A kiv run directory: its file-name table, parameters and output files."""

    def __init__(self, path="."):
        # Absolute, so that the paths snapshots() and checkpoints() return, which
        # include the run directory, pass through read_bodies() unchanged.
        self.path = pathlib.Path(path).absolute()
        self.fnames = read_fnames(self.path / "kiv_fnames")
        self.static = read_static(self.path / self.fnames["parsfile"])
        self.dynamic = read_dynamic(self.path / self.fnames["par1file"])
        self.box = self.dynamic["rsize"]
        self.rmin = np.array([self.dynamic["rmin"][0], self.dynamic["rmin"][1], 0.0])
        self.nbodies = self.static["nbodies"]
        self.mass = self.static["mass_read"]
        info = self.path / "ic_info.txt"
        self.ic = read_ic_info(info) if info.exists() else None

    def redshifts(self):
        return read_redshifts(self.path / self.fnames["fpar35"])

    def snapshots(self):
        """(z, path) of the snapshot files present, from high to low redshift.

        z is the redshift of the name, to four decimals. Outputs closer than that are
        written as <name>_2, <name>_3, ... after the first; they follow it here."""
        base = pathlib.Path(self.static["f32"])
        out = []
        for p in (self.path / base).parent.glob(base.name + "*"):
            m = re.fullmatch(r"(-?\d+\.\d{4})(?:_(\d+))?", p.name[len(base.name):])
            if m:
                out.append((float(m[1]), int(m[2] or 1), p))
        return [(z, p) for z, _, p in sorted(out, key=lambda t: (-t[0], t[1]))]

    def body_file(self, step):
        return self.path / f"{self.static['ibodfile']}{step}"

    def checkpoints(self):
        """(step, path) of the body files present (step 0 and checkpoints), by step."""
        base = pathlib.Path(self.static["ibodfile"])
        out = []
        for p in (self.path / base).parent.glob(base.name + "*"):
            tail = p.name[len(base.name):]
            if tail.isdigit():
                out.append((int(tail), p))
        return sorted(out)

    def read_bodies(self, path):
        return read_bodies(self.path / path, nbodies=self.nbodies)

    def linear_theory(self):
        from .analysis import LinearTheory
        return LinearTheory.from_run(self.path)

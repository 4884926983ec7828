"""Command line: python3 -m kivpy {pictures,monitor,info} ...

  pictures RUNDIR [--out DIR] [--npix N]
                                density image of the initial bodies and of every
                                snapshot (N x N pixels, default 256)
                                and one power-spectrum plot
  monitor LOG --pid PID [--zfinal Z]
                                progress line (redshift, steps, elapsed) while kiv runs;
                                Z is the run's last output redshift (default 0)
  info RUNDIR                   parameters and snapshots of a run directory
"""
import argparse
import os
import pathlib
import re
import sys
import time

import numpy as np

from .io import Run, read_bodies
from .analysis import power_spectrum


def pictures(run_dir, out_dir=None, npix=256):
    from .plots import plot_projection, plot_power
    run = Run(run_dir)
    out = pathlib.Path(out_dir or run.path / "pictures")
    out.mkdir(parents=True, exist_ok=True)
    linear = None
    try:
        linear = run.linear_theory()
    except OSError:
        pass
    snaps = run.snapshots()
    written, spectra, shot = [], [], None
    # four decimals, as kiv names its snapshots, and the _2, _3 ... of outputs closer
    # than that, so that no two outputs share a picture
    items = [(z, path, path.name.rsplit(f"{z:.4f}", 1)[-1]) for z, path in snaps]
    start = run.body_file(0)
    if start.exists() and run.ic:
        items.insert(0, (run.ic["z_start"], start, ""))
    for z, path, repeat in items:
        pos, _ = read_bodies(path, nbodies=run.nbodies)
        name = out / f"density_z{z:.4f}{repeat}.png"
        plot_projection(pos, run.box, name, origin=run.rmin, npix=npix,
                        title=f"kiv: projected density, z = {z:.6g}  ({run.nbodies} bodies, "
                              f"{run.box:g} Mpc/h)")
        written.append(name)
        k, p, _, shot = power_spectrum(pos, run.box, origin=run.rmin)
        # beyond the Nyquist wavenumber of the body lattice the spectrum shows the
        # lattice itself, not the density field
        keep = k <= np.pi * round(run.nbodies ** (1 / 3)) / run.box
        spectra.append((z, k[keep], p[keep]))
    if spectra:
        name = out / "power_spectrum.png"
        plot_power(spectra, name, linear=linear, shot=shot)
        written.append(name)
    return written


def _fmt_time(s):
    s = int(s)
    return f"{s // 3600:d}:{s // 60 % 60:02d}:{s % 60:02d}"


def monitor(log, pid=None, z_final=0.0, interval=1.0, stream=sys.stderr):
    """Follow kiv's log: current redshift towards the final one, steps done, elapsed time."""
    t0 = time.time()
    tty = stream.isatty()
    z = step = None
    snaps = 0
    pos = 0
    last_print = 0.0
    buf = ""
    step_re = re.compile(r"-{15} step\s+(\d+)\s+executed")
    while True:
        alive = pid is None or _alive(pid)
        try:
            with open(log, "r", errors="replace") as f:
                f.seek(pos)
                chunk = f.read()
                pos = f.tell()
        except OSError:
            chunk = ""
        buf += chunk
        lines = buf.split("\n")
        buf = lines.pop()
        for line in lines:
            if line.startswith("CURR.REDS="):
                try:
                    z = float(line[10:30])
                except ValueError:
                    pass
            m = step_re.search(line)
            if m:
                step = int(m.group(1))
            # A snapshot step gives the redshift the step reached; CURR.REDS is the one
            # a step started from.
            if "Output Leafrog Correction znow=" in line:
                snaps += 1
                try:
                    z = float(line.split("znow=", 1)[1])
                except ValueError:
                    pass
        now = time.time()
        if now - last_print >= (interval if tty else 15.0) or not alive:
            zs = "   ?   " if z is None else f"{z:8.3f}"
            msg = (f"kiv: z = {zs} -> {z_final:g}   steps done {step or 0:5d}   "
                   f"snapshots {snaps}   elapsed {_fmt_time(now - t0)}")
            stream.write(("\r" + msg) if tty else (msg + "\n"))
            stream.flush()
            last_print = now
        if not alive:
            if tty:
                stream.write("\n")
            return step or 0
        time.sleep(0.5)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A finished child that has not been reaped yet is a zombie.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return True


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m kivpy", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("pictures")
    p.add_argument("run_dir")
    p.add_argument("--out")
    p.add_argument("--npix", type=int, default=256, help="pixels per side of a picture")
    m = sub.add_parser("monitor")
    m.add_argument("log")
    m.add_argument("--pid", type=int, help="end when this process (kiv's mpirun) has ended; "
                                            "without it, follow the log until interrupted")
    m.add_argument("--zfinal", type=float, default=0.0, help="the run's last output redshift")
    i = sub.add_parser("info")
    i.add_argument("run_dir")
    a = ap.parse_args(argv)
    if a.cmd == "pictures":
        for w in pictures(a.run_dir, a.out, a.npix):
            print(w)
    elif a.cmd == "monitor":
        monitor(a.log, a.pid, a.zfinal)
    else:
        run = Run(a.run_dir)
        print(f"{run.nbodies} bodies, box {run.box} , z = {run.dynamic['znow']}, "
              f"outputs {run.redshifts()}")
        for z, path in run.snapshots():
            print(f"  z = {z:8.4f}  {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

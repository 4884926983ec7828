"""Steering soak: while a 4-PE run proceeds, the static and dynamic parameter files
and the redshift table are rewritten many times, non-atomically, the way an editor
saves them (truncate, then write in pieces), so that the run keeps catching them
half-written. The run must never die of it, a half-written file must be skipped
with a warning naming it, and every complete edit must come into effect and stay in
effect until the next one. The checks go by what the passes' log shows, never by how
many passes the test has seen go by: the log reaches the test late on a loaded machine."""
import os
import random
import re
import time

import pytest

import kivrun

S, D, R = "params.stat", "params.dyn", "redshifts"
NB = 64
NSTEPS = 9999      # more than the soak needs: it ends the run through MAX_TIME
RANDOM_PHASE = 4.0  # seconds of unchecked rewriting before the checked edits ...
RANDOM_PASSES = 2000  # ... or this many passes, if a fast machine gets there first
CHECKED_EDITS = 8   # per file


# Version k of each steerable file. Each carries k in a value that is echoed at every
# pass and lies in a record that is followed by others, so that a cut inside it can
# never read as a complete file. All versions of the table have the same length.
def static_v(k, max_time=None):
    return kivrun.static_text(nbodies=NB, mass_read=1.0 / NB, nsteps=NSTEPS, chk_file=0, dtime=1e-5,
                              max_time=100000 + k if max_time is None else max_time)


TST_MAX = 9000  # MAX STEP of version 0 (the field holds 4 digits)


def dynamic_v(k):
    return kivrun.dynamic_text(tst_max=TST_MAX + k)


def table_v(k):
    return f"{1 + k / 1000:.3f}e0\n  0.000\n"


# A half-written state of each file, one that no reader can take for a whole file:
# the static file cut inside record 6, the dynamic file inside record 3, the table
# with an exponent still being typed (the table is rewritten in place, see below).
def half(name, text):
    if name == S:
        lines = text.splitlines(keepends=True)
        return "".join(lines[:5]) + lines[5][:12]
    if name == D:
        lines = text.splitlines(keepends=True)
        return "".join(lines[:2]) + lines[2][:12]
    return text[:5] + "e " + text[7:]


class Editor:
    """Rewrites the files of run directory d. The parameter files are truncated and
    written in pieces; the table is overwritten in place (an empty table would be a
    valid programme without outputs, which ends the run; see the test below)."""

    def __init__(self, d):
        self.d = d
        self.k = {S: 0, D: 0, R: 0}

    def text(self, name, k):
        return {S: static_v, D: dynamic_v, R: table_v}[name](k)

    def write(self, name, pieces, pause):
        p = self.d / name
        if name == R:
            fd = os.open(p, os.O_WRONLY)
            off = 0
            for piece in pieces:
                os.pwrite(fd, piece.encode(), off)
                off += len(piece)
                time.sleep(pause)
            os.close(fd)
        else:
            with open(p, "w") as f:
                for piece in pieces:
                    f.write(piece)
                    f.flush()
                    time.sleep(pause)

    def random_edit(self, rng):
        name = rng.choice([S, D, R])
        self.k[name] += 1
        text = self.text(name, self.k[name])
        cuts = sorted(rng.sample(range(1, len(text)), rng.randint(1, 3)))
        pieces = [text[a:b] for a, b in zip([0] + cuts, cuts + [len(text)])]
        self.write(name, pieces, rng.uniform(0, 0.004))


def echoed(name, text):
    if name == S:
        return int(re.findall(r"^MAX_TIME = +(-?\d+)$", text, re.M)[-1]) - 100000
    if name == D:
        return int(re.findall(r"^MAX  STEP=(\d+)$", text, re.M)[-1]) - TST_MAX
    z = re.findall(r"\(redshift values\) *\n -+\n +([\d.]+)", text)[-1]
    return round((float(z) - 1) * 1000)


def run_dir(path, **static):
    d = kivrun.make_run_dir(path, redshifts=())
    (d / S).write_text(static_v(0, **static))
    (d / D).write_text(dynamic_v(0))
    (d / R).write_text(table_v(0))
    import numpy as np
    rng = np.random.default_rng(4)
    kivrun.write_bodies_bin(d / "bodies0", rng.uniform(0, 1, (NB, 3)), rng.uniform(-0.5, 0.5, (NB, 3)))
    return d


class PassWatch:
    """The passes of a watched run as its log arrives. The text of pass m (1, 2, ...)
    runs from the end of the (m-1)-th "PARTICLE/seconds" line to its m-th: the warnings
    of its re-reads, its echo, its step. The log reaches the test
    some passes late when the machine is loaded, so the watch never infers from the
    number of passes seen which pass read a file: it waits for a pass whose text shows
    what the edit must cause."""

    def __init__(self, job):
        self.job = job
        self.read = 0
        self.texts = []
        self.cur = []

    def update(self):
        lines = self.job.lines  # appended to by the log reader
        n = len(lines)
        for line in lines[self.read:n]:
            i = line.find("PARTICLE/seconds")
            if i < 0:
                self.cur.append(line)
            else:
                self.cur.append(line[:i])
                self.texts.append("".join(self.cur))
                self.cur = [line[i + len("PARTICLE/seconds"):]]
        self.read = n
        return len(self.texts)

    def await_pass(self, after, shows, what, timeout=120):
        """Number of the first pass after pass `after` whose text satisfies shows()."""
        m = after

        def found():
            nonlocal m
            self.update()
            while m < len(self.texts):
                m += 1
                if shows(self.texts[m - 1]):
                    return True
            return False

        self.job.poll_until(found, f"{what} after pass {after}", timeout)
        return m

    def hold(self, n):
        """Let n more passes go by."""
        target = self.update() + n
        self.job.poll_until(lambda: self.update() >= target, f"{n} more passes")


def test_soak_of_half_written_steering_files(tmp_path):
    d = run_dir(tmp_path)
    job = kivrun.LiveRun(d)
    started = time.monotonic()
    job.wait_for(" T-step =  2 ")
    ed = Editor(d)
    rng = random.Random(2026)
    watch = PassWatch(job)

    def in_effect(name, k):
        return lambda t: echoed(name, t) == k

    def skipped(name):
        return lambda t: f"WARNING: cannot re-read {name}" in t

    # 1. Unchecked: many rewrites in random pieces with short pauses.
    while time.monotonic() - started < RANDOM_PHASE and watch.update() < RANDOM_PASSES:
        ed.random_edit(rng)
        job.check_alive()
    # Each file's last version, complete since its write ended, comes into effect; the
    # passes after that read it complete until the next write.
    seen = max(watch.await_pass(0, in_effect(name, ed.k[name]), f"{name} version {ed.k[name]}")
               for name in (S, D, R))

    # 2. Checked: a half-written state until a pass reports it, then the complete edit
    # until a pass runs with it. Every report after the pass that showed the previous
    # version can only be of this half state, and the passes that report it go on with
    # an earlier complete version.
    expect_skip, expect_value = [], []
    for i in range(CHECKED_EDITS):
        for name in (S, D, R):
            ed.k[name] += 1
            k = ed.k[name]
            text = ed.text(name, k)
            ed.write(name, [half(name, text)], 0)
            first = watch.await_pass(seen, skipped(name), f"{name} half-written")
            watch.hold(3)
            expect_skip.append((seen + 1, watch.update(), name, k))
            ed.write(name, [text], 0)
            seen = watch.await_pass(first, in_effect(name, k), f"{name} version {k}")
            watch.hold(2)
            expect_value.append((seen, name, k))

    # 3. A complete edit that ends the run: a wall-clock budget already used up. The
    # passes logged whole before it read the files before it.
    soaked = watch.update()
    (d / S).write_text(static_v(0, max_time=1))
    rc = job.finish()
    err = "".join(job.err)
    log = job.log
    assert rc == 0, err
    assert "SIMULATION STOPED: reached maximum cpu limit" in log

    watch.update()  # the whole log: its reader has ended with the job
    text = watch.texts
    for first, last, name, k in expect_skip:
        for m in range(first, last + 1):
            if skipped(name)(text[m - 1]):
                assert 0 <= echoed(name, text[m - 1]) < k, f"pass {m}, {name}"
    for m, name, k in expect_value:
        assert echoed(name, text[m - 1]) == k, f"pass {m}: {name} version {k} not in effect"
    for name in (S, D):
        # Whatever was caught half-written, every pass used a complete version, and
        # never one older than the pass before it did. (The table, rewritten in place
        # in pieces, passes through mixtures of two versions that read as valid tables.)
        used = [echoed(name, t) for t in text[:soaked]]
        assert set(used) <= set(range(ed.k[name] + 1)), name
        assert used == sorted(used), name
    steps = len(text)
    assert soaked > 100
    print(f"soak: {sum(ed.k.values())} rewrites over {soaked} passes, "
          f"{log.count('WARNING: cannot re-read')} half-written files skipped")
    # Nothing lost: the run ended with a checkpoint of its last step.
    assert (d / D).read_text().splitlines()[1] == f"CURR.STEP={steps:4d}"
    assert (d / f"bodies{steps}").stat().st_size == 48 * NB


def test_table_emptied_mid_run_loses_no_step(tmp_path):
    d = run_dir(tmp_path)
    job = kivrun.LiveRun(d)
    job.wait_for(" T-step =  5 ")
    (d / R).write_text("")
    time.sleep(0.3)
    (d / R).write_text(table_v(1))
    (d / S).write_text(static_v(0, max_time=1))
    assert job.finish() == 0
    steps = job.log.count("Step completed:")
    # Either the run went on, or it ended with a checkpoint of its last step.
    assert (d / D).read_text().splitlines()[1] == f"CURR.STEP={steps:4d}"

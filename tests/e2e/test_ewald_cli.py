"""kiv-ewald as a command: run-directory mode, options, and its errors."""
import pathlib
import struct
import subprocess

import pytest

import kivrun


def ewald(cwd, *args):
    return subprocess.run([str(kivrun.EWALD), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


def run_dir(path, rsize=2.5, grid="my.grid", tab="tables/my.tab", dyn=None):
    path = pathlib.Path(path)
    (path / "tables").mkdir(parents=True, exist_ok=True)
    names = {"EW_GRID    =": grid, "EW_TAB     =": tab}
    (path / "kiv_fnames").write_text(
        "".join(label + names.get(label, name).ljust(20) + "\n" for label, name in kivrun.FNAMES))
    (path / "params.dyn").write_text(dyn if dyn is not None else kivrun.dynamic_text(rsize=rsize))
    return path


def test_run_directory_mode_writes_the_named_files_for_the_box(tmp_path):
    d = run_dir(tmp_path / "run", rsize=2.5)
    r = ewald(d)
    assert r.returncode == 0, r.stderr
    grid = (d / "my.grid").read_text().splitlines()
    assert len(grid) == 50 and float(grid[0]) == 0.0 and float(grid[-1]) == 2.5
    tab = (d / "tables" / "my.tab").read_bytes()
    assert len(tab) == 4000000
    assert struct.unpack_from("<i", tab, 0)[0] == 24 and struct.unpack_from("<i", tab, 3999996)[0] == 24
    assert sorted(p.name for p in d.rglob("*")) == ["kiv_fnames", "my.grid", "my.tab", "params.dyn", "tables"]

    # Explicit options give the same bytes; --box overrides the parameter file.
    e = tmp_path / "explicit"
    e.mkdir()
    r = ewald(e, "--box", "2.5", "--grid", "g", "--table", "t")
    assert r.returncode == 0, r.stderr
    assert (e / "t").read_bytes() == tab and (e / "g").read_text() == (d / "my.grid").read_text()
    r = ewald(d, "--box", "3")
    assert r.returncode == 0, r.stderr
    assert float((d / "my.grid").read_text().splitlines()[-1]) == 3.0
    assert (d / "tables" / "my.tab").read_bytes() != tab


BAD = [
    # (what is wrong, arguments, run directory setup, exit code, text the message must hold)
    ("negative box", ["--box", "-1"], None, 2, "'-1' is not a positive box size"),
    ("box not a number", ["--box", "1.0x"], None, 2, "'1.0x'"),
    ("unknown option", ["--frob"], None, 2, "unknown argument '--frob'"),
    ("option without value", ["--grid"], None, 2, "--grid needs a value"),
    ("no file-name table", [], None, 1, "kiv_fnames"),
    ("no dynamic parameter file", [], dict(dyn=None, rm_dyn=True), 1, "params.dyn"),
    ("box size zero", [], dict(dyn=kivrun.dynamic_text(rsize=0.0)), 1, "params.dyn: record 9"),
    ("box size unreadable", [], dict(dyn=kivrun.dynamic_text().replace("BOX SIZE =   1.0000", "BOX SIZE =    one  ")),
     1, "params.dyn"),
    ("output folder missing", ["--table", "nowhere/t.tab"], dict(), 1, "nowhere/t.tab"),
]


@pytest.mark.parametrize("what,args,setup,code,text", BAD, ids=[b[0] for b in BAD])
def test_errors_name_the_cause_and_write_nothing(tmp_path, what, args, setup, code, text):
    if setup is not None:
        run_dir(tmp_path, dyn=setup.get("dyn"))
        if setup.get("rm_dyn"):
            (tmp_path / "params.dyn").unlink()
    before = sorted(p.name for p in tmp_path.rglob("*"))
    r = ewald(tmp_path, *args)
    assert r.returncode == code, (r.stdout, r.stderr)
    assert text in r.stderr
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


def test_help_explains_usage_and_the_corner_values(tmp_path):
    r = ewald(tmp_path, "--help")
    assert r.returncode == 0
    assert r.stdout.startswith("usage: kiv-ewald [--box L] [--grid FILE] [--table FILE] [--help]")
    assert "corners" in r.stdout and "x/|x|^3" in r.stdout

"""Outputs that never hurt: refused before reading when they would overwrite an input or
each other, written through symlinks with the permission bits they had, all renamed or
none, and nothing left by Ctrl-C."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from dorla.fusion_calibrate import outputs
from tests.support.lot_files import run_tool, scored, write_lot

GOOD = scored("good", 5.0, 4.0, 3.0, 2.0, 1.0)


@pytest.fixture
def lot(tmp_path):
    return write_lot(tmp_path / "lot.csv", GOOD)


def names(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.slow  # the installed tool in a child process
@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--json", "lot.csv"], "--json lot.csv is an input: writing it would destroy it"),
        (["--json", "./sub/../lot.csv"], "--json ./sub/../lot.csv is an input: writing it would destroy it"),
        (["--json", "link.json"], "--json link.json is an input: writing it would destroy it"),
        (["--json", "hard.csv"], "--json hard.csv is an input: writing it would destroy it"),
        (["--json", "out.png", "--plot", "out.png"], "--json and --plot name one file, out.png: each output needs"
                                                     " its own"),
        (["--check", "rules.json", "--json", "rules.json"], "--json rules.json is an input: writing it would destroy it"),
    ],
)
def test_an_output_on_an_input_or_on_another_output_is_refused_before_reading(lot, args, message):
    folder = lot.parent
    (folder / "sub").mkdir()
    (folder / "link.json").symlink_to("lot.csv")
    os.link(lot, folder / "hard.csv")
    (folder / "rules.json").write_text("{}")
    before = {name: (folder / name).read_bytes() for name in ("lot.csv", "rules.json")}
    run = run_tool("lot.csv", *args, cwd=folder)
    assert (run.returncode, run.stdout, run.stderr) == (2, "", f"dorla-fusion-calibrate: {message}\n")
    assert {name: (folder / name).read_bytes() for name in before} == before
    assert names(folder) == ["hard.csv", "link.json", "lot.csv", "rules.json", "sub"]


@pytest.mark.slow  # the installed tool in a child process
def test_a_symlinked_output_is_written_through_to_its_target(lot):
    folder = lot.parent
    (folder / "kept").mkdir()
    (folder / "kept" / "calibration.json").write_text("old")
    (folder / "out.json").symlink_to("kept/calibration.json")
    run = run_tool("lot.csv", "--target", "20%", "--json", "out.json", cwd=folder)
    assert run.returncode == 0, run.stderr
    assert (folder / "out.json").is_symlink() and os.readlink(folder / "out.json") == "kept/calibration.json"
    assert json.loads((folder / "kept" / "calibration.json").read_text())["good_parts"] == 5
    assert names(folder / "kept") == ["calibration.json"] and names(folder) == ["kept", "lot.csv", "out.json"]


@pytest.mark.slow  # the installed tool in a child process
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664])
def test_an_existing_output_keeps_its_permission_bits(lot, mode):
    out = lot.with_name("out.json")
    out.write_text("old")
    out.chmod(mode)
    run = run_tool("lot.csv", "--target", "20%", "--json", "out.json", cwd=lot.parent)
    assert run.returncode == 0, run.stderr
    assert out.stat().st_mode & 0o7777 == mode and json.loads(out.read_text())["good_parts"] == 5


@pytest.mark.slow  # the installed tool in a child process
def test_a_new_output_takes_the_umask(lot):
    run = subprocess.run(["sh", "-c", f"umask 027 && exec {sys.executable} -m dorla.fusion_calibrate lot.csv"
                                      " --target 20% --json out.json"], cwd=lot.parent, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert lot.with_name("out.json").stat().st_mode & 0o777 == 0o640


def writer(text):
    return lambda file: file.write(text.encode())


def test_a_failed_rename_leaves_every_earlier_file_as_it_was(tmp_path, monkeypatch):
    first, second, third = tmp_path / "first.json", tmp_path / "second.png", tmp_path / "third.json"
    first.write_text("first, as it was")
    renames = []
    real_replace = os.replace

    def replace(source, destination):
        renames.append(destination)
        if len(renames) == 3:
            raise PermissionError(13, "Permission denied")
        real_replace(source, destination)

    monkeypatch.setattr(outputs.os, "replace", replace)
    with pytest.raises(OSError) as raised:
        outputs.write_all([(str(first), writer("new")), (str(second), writer("new")), (str(third), writer("new"))])
    assert raised.value.filename == str(third)
    # The first was renamed over, the second was new: both back as they were.
    assert first.read_text() == "first, as it was" and names(tmp_path) == ["first.json"]


def test_ctrl_c_during_the_renames_waits_for_them_then_undoes_them(tmp_path, monkeypatch):
    first, second = tmp_path / "first.json", tmp_path / "second.json"
    first.write_text("as it was")
    real_replace = os.replace

    def replace(source, destination):
        os.kill(os.getpid(), signal.SIGINT)  # held back until the renames are done
        real_replace(source, destination)

    monkeypatch.setattr(outputs.os, "replace", replace)
    # Ctrl-C as an interactive run has it, even where the suite was started with
    # SIGINT ignored (a background job of a shell without job control).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            outputs.write_all([(str(first), writer("new")), (str(second), writer("new"))])
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, previous)
    assert first.read_text() == "as it was" and names(tmp_path) == ["first.json"]


def reading(pid, path):
    """Whether process `pid` has `path` open."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path) for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


@pytest.mark.slow
def test_ctrl_c_prints_interrupted_nothing_written_and_exits_130(tmp_path):
    rows = [(f"P{i}", roi, 0.001 * i, "", "good") for i in range(200_000) for roi in ("a", "b", "c", "d", "e")]
    path = write_lot(tmp_path / "lot.csv", rows)
    (tmp_path / "out.json").write_text("as it was")
    # The child takes Ctrl-C as an interactive run does, even where the suite was started
    # with SIGINT ignored (a background job of a shell without job control).
    process = subprocess.Popen([sys.executable, "-m", "dorla.fusion_calibrate", path.name, "--json", "out.json"],
                               cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # Interrupted while it reads the lot (a few seconds): once the file is open, the tool runs.
    deadline = time.monotonic() + 60
    while not reading(process.pid, path) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=120)
    assert (process.returncode, out, err) == (130, "", "dorla-fusion-calibrate: interrupted, nothing written\n")
    assert names(tmp_path) == ["lot.csv", "out.json"] and (tmp_path / "out.json").read_text() == "as it was"

"""The Makefile's choice of interpreter and the Debian root's script, as a user meets
them: a PYTHON that does not run stops at once with one message, and the root's
script answers where it is and whether it is complete without making anything."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from tests.support.tree import ROOT

DEBIAN_ROOT = ROOT / "scripts" / "debian-root"

pytestmark = pytest.mark.skipif(not (ROOT / "Makefile").is_file(), reason="the Makefile comes with the source tree")


@pytest.mark.skipif(shutil.which("make") is None, reason="no make")
@pytest.mark.parametrize("goal", ["test", "bench", "wheel"])
@pytest.mark.parametrize("python", ["/nonexistent/python3.12", "python3.99"])
def test_a_python_that_does_not_run_stops_every_goal_with_one_message(goal, python):
    # Run from `make test`, the outer make's settings would reach this one.
    env = {key: value for key, value in os.environ.items() if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    run = subprocess.run(["make", "-C", str(ROOT), "--no-print-directory", goal, f"PYTHON={python}"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode != 0 and run.stdout == ""
    [message] = run.stderr.splitlines()
    assert f"PYTHON={python} does not run" in message
    for way in ("a path", f"pyenv which {Path(python).name}", "PYTHON=python3.14", "Debian root"):
        assert way in message


def debian_root(*args, root):
    env = dict(os.environ, DORLA_DEBIAN_ROOT=str(root))
    return subprocess.run([str(DEBIAN_ROOT), *args], capture_output=True, text=True, env=env, timeout=60)


def test_the_debian_root_is_where_it_is_told_and_not_ready_before_it_is_made(tmp_path):
    root = tmp_path / "sid"
    assert debian_root("path", root=root).stdout == f"{root}\n"
    assert debian_root("ready", root=root).returncode == 1
    root.mkdir()  # a folder without the stamp is no root either
    assert debian_root("ready", root=root).returncode == 1
    assert not any(root.iterdir())


def test_the_debian_root_script_refuses_what_it_does_not_know(tmp_path):
    run = debian_root("unmake", root=tmp_path)
    assert run.returncode == 2 and "ensure" in run.stderr and "run [--] CMD" in run.stderr

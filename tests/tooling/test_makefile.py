"""The Makefile's choice of interpreter and the Debian root's script, as a user meets
them: a PYTHON that does not run stops at once with one message, and the root's
script answers where it is and whether it is complete without making anything.
Every build the Makefile makes treats warnings as errors, which CMake's option
turns on only when asked."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tests.support.tree import ROOT

DEBIAN_ROOT = ROOT / "scripts" / "debian-root"

pytestmark = pytest.mark.skipif(not (ROOT / "Makefile").is_file(), reason="the Makefile comes with the source tree")


def make_env():
    # Run from `make test`, the outer make's settings would reach this one.
    return {key: value for key, value in os.environ.items() if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}


@pytest.mark.skipif(shutil.which("make") is None, reason="no make")
@pytest.mark.parametrize("goal", ["test", "bench", "wheel"])
@pytest.mark.parametrize("python", ["/nonexistent/python3.12", "python3.99"])
def test_a_python_that_does_not_run_stops_every_goal_with_one_message(goal, python):
    run = subprocess.run(["make", "-C", str(ROOT), "--no-print-directory", goal, f"PYTHON={python}"],
                         capture_output=True, text=True, env=make_env(), timeout=60)
    assert run.returncode != 0 and run.stdout == ""
    [message] = run.stderr.splitlines()
    assert f"PYTHON={python} does not run" in message
    # The version alone is found among the installed interpreters (pyenv's included,
    # selected or not), as a pyenv shim of a version not selected is not.
    for way in ("a path", f"PYTHON={Path(python).name.removeprefix('python')};", "PYTHON=python3.14", "Debian root"):
        assert way in message


def joined_lines(text):
    """The lines of a shell script with its continued lines joined."""
    return text.replace("\\\n", " ").splitlines()


@pytest.mark.skipif(shutil.which("make") is None, reason="no make")
@pytest.mark.parametrize("goal", ["install", "test-asan", "test-clang", "wheel", "wheel-aarch64"])
def test_every_build_the_makefile_makes_treats_warnings_as_errors(goal):
    # What the goal would run, printed and not run (`make -n`).
    run = subprocess.run(["make", "-C", str(ROOT), "--no-print-directory", "-n", goal, f"PYTHON={sys.executable}"],
                         capture_output=True, text=True, env=make_env(), timeout=60)
    assert run.returncode == 0, run.stderr
    builds = [line for line in joined_lines(run.stdout) if "--no-build-isolation" in line]
    assert builds
    assert [line for line in builds if "-C cmake.define.DORLA_WERROR=ON" not in line] == []


def compile_flags(tmp_path, *defines):
    """The compiler's arguments for the extension's sources, as CMake configures them."""
    tools = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])
    cmake = shutil.which("cmake", path=tools)
    if cmake is None:
        pytest.skip("no cmake")
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["PATH"] = tools
    generator = ["-G", "Ninja"] if shutil.which("ninja", path=tools) else []
    configured = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path), *generator, f"-DPython_EXECUTABLE={sys.executable}",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *defines],
        capture_output=True, text=True, env=env, timeout=300)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    assert commands
    return [entry["command"].split() for entry in commands]


@pytest.mark.slow  # runs CMake
@pytest.mark.parametrize(("defines", "werror"), [((), False), (("-DDORLA_WERROR=ON",), True)])
def test_warnings_are_errors_only_when_asked(tmp_path, defines, werror):
    for flags in compile_flags(tmp_path, *defines):
        assert "-Wall" in flags and "-Wextra" in flags
        assert ("-Werror" in flags) == werror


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

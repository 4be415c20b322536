"""The build's check of the private CPython parts that compat.hpp relies on beyond
what the headers declare (cmake/private_api.py, run by CMake under the interpreter
built for): it passes here and names what a newer interpreter dropped."""

import re
import subprocess
import sys

import pytest

from tests.support.tree import ROOT, SOURCES

CHECK = ROOT / "cmake" / "private_api.py"
COMPAT = SOURCES / "frame" / "compat.hpp"

pytestmark = pytest.mark.skipif(not CHECK.is_file(), reason="the build's check comes with the source tree only")


def declared_here():
    """The functions compat.hpp declares itself, as CMake reads them."""
    return re.findall(r'^extern "C" PyAPI_FUNC\([^)]*\) (\w+)\(', COMPAT.read_text(), re.MULTILINE)


def check(*names):
    return subprocess.run([sys.executable, str(CHECK), *names], capture_output=True, text=True, timeout=60)


def test_the_running_interpreter_has_what_compat_relies_on():
    run = check(*declared_here())
    assert (run.returncode, run.stderr) == (0, "")


def test_a_function_no_longer_exported_fails_the_check_by_name():
    run = check(*declared_here(), "_PyDorlaNoSuchFunction")
    assert (run.returncode, run.stderr) == (1, "_PyDorlaNoSuchFunction is not exported\n")

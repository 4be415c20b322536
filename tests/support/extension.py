"""Builds a small C extension module of the tests' own (tests/support/*.c) against the
running interpreter's headers, and imports it under its file's name."""

import importlib.util
import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

from .tree import SUPPORT


def build_extension(directory: Path, name: str):
    """tests/support/<name>.c built into `directory` and imported as `name`; skips the
    calling tests when there is no C compiler or no Python.h."""
    include = sysconfig.get_config_var("INCLUDEPY")
    if not include or not Path(include, "Python.h").is_file():
        pytest.skip(f"no Python.h of this interpreter (INCLUDEPY={include!r})")
    compiler = shutil.which(os.environ.get("CC") or "cc")
    if compiler is None:
        pytest.skip("no C compiler (cc, or $CC)")
    built = directory / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    # The sanitizer run preloads its runtime into every child; the compiler has no use for it.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    run = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", f"-I{include}",
                          str(SUPPORT / f"{name}.c"), "-o", str(built)], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    spec = importlib.util.spec_from_file_location(name, built)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

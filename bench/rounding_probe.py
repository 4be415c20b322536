"""Builds the rounding probe extension with the system C++ compiler, when there is one."""

import importlib.util
import os
import shutil
import subprocess
import sysconfig
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCES = HERE.parent / "src" / "dorla" / "fusion"


def cxx_compiler() -> str | None:
    """$CXX, else the first C++ compiler on PATH."""
    return next(
        (found for name in (os.environ.get("CXX"), "c++", "g++", "clang++") if name and (found := shutil.which(name))),
        None,
    )


def load_probe():
    """The compiled probe module, or the reason it could not be built."""
    compiler = cxx_compiler()
    if compiler is None:
        return None, "no C++ compiler found"
    work = Path(tempfile.mkdtemp(prefix="dorla-bench-"))
    target = work / ("rounding_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [
        compiler, "-std=c++20", "-O2", "-fPIC", "-shared", "-Wall", "-Wextra", "-Werror",
        f"-I{sysconfig.get_paths()['include']}", f"-I{SOURCES}",
        str(HERE / "rounding_probe.cpp"), str(SOURCES / "kernels" / "rounding.cpp"), "-o", str(target),
    ]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        shutil.rmtree(work, ignore_errors=True)
        return None, "the probe did not compile:\n" + built.stderr
    spec = importlib.util.spec_from_file_location("rounding_probe", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    shutil.rmtree(work, ignore_errors=True)
    return module, None

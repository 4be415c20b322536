"""The parameter tables of the module's functions are checked when they are compiled:
one that does not fit the function type, or that the argument binding cannot read,
is a compile error rather than an overflow or a wrong binding at run time."""

import os
import shlex
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

from tests.support.tree import SOURCES

pytestmark = pytest.mark.slow  # the compiler, per table

INCLUDE = sysconfig.get_paths()["include"]


def compiler():
    command = shlex.split(os.environ.get("CXX", "")) or [shutil.which("c++") or shutil.which("g++") or ""]
    if not command[0] or not shutil.which(command[0]):
        pytest.skip("no C++ compiler found (set CXX)")
    if not (SOURCES / "frame" / "function.hpp").is_file() or not (Path(INCLUDE) / "Python.h").is_file():
        pytest.skip("the module's sources or the interpreter's headers are not here")
    return command


def compile_table(params):
    """Compiles a function definition with the parameter table `params` (C++ source of
    its entries), up to the checks only; the compiler's result."""
    source = f"""
        #include "frame/function.hpp"
        namespace {{
        constexpr dorla::Param params[] = {{{params}}};
        PyObject* body(PyObject* const*, int&) noexcept {{ return nullptr; }}
        }}
        extern const dorla::FunctionSpec spec;
        const dorla::FunctionSpec spec = {{"f", "f", nullptr, "None", params, body, 1}};
    """
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}  # no sanitizer runtime
    return subprocess.run([*compiler(), "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                           f"-I{SOURCES}", f"-I{INCLUDE}", "-x", "c++", "-"],
                          input=source, capture_output=True, text=True, env=env, timeout=120)


P = '{{"{}", "float"}}'.format
KW = '{{"{}", "int", dorla::ParamKind::keyword_only, nullptr, "DEFAULT_TOPK"}}'.format
KW_REQUIRED = '{{"{}", "int", dorla::ParamKind::keyword_only}}'.format
DEFAULT = '{{"{}", "str", dorla::ParamKind::positional_or_keyword, "max"}}'.format

FITTING = {
    "four-parameters": ", ".join([P("a"), DEFAULT("b"), KW("c"), KW("d")]),
    "required-keyword-only-after-a-default": ", ".join([P("a"), KW("b"), KW_REQUIRED("c")]),
}

REFUSED = {
    "five-parameters": (", ".join([P("a"), P("b"), P("c"), P("d"), P("e")]), "kMaxParams"),
    "required-after-a-default": (", ".join([P("a"), DEFAULT("b"), P("c")]), "required_parameter_after_a_default"),
    "positional-after-keyword-only": (", ".join([KW("a"), P("b")]), "positional_parameter_after_keyword_only"),
    "two-defaults": ('{"a", "str", dorla::ParamKind::positional_or_keyword, "max", "DEFAULT_TOPK"}',
                     "parameter_with_two_defaults"),
}


@pytest.mark.parametrize("params", FITTING.values(), ids=FITTING.keys())
def test_a_table_that_fits_compiles(params):
    compiled = compile_table(params)
    assert compiled.returncode == 0, compiled.stderr


@pytest.mark.parametrize(("params", "named"), REFUSED.values(), ids=REFUSED.keys())
def test_a_table_that_does_not_fit_is_a_compile_error(params, named):
    compiled = compile_table(params)
    assert compiled.returncode != 0
    assert named in compiled.stderr

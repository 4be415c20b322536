"""Loading dorla.fusion: the namespace, the load guards and failed loads.

Each case that depends on a first import runs in its own interpreter.
"""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import dorla.fusion as fusion
import pytest
from tests.support.declared import BOUND_IN_ORDER, CONSTANTS, FUNCTIONS, IMPORT_ATTRIBUTES
from tests.support.kernel_driver import EMULATOR
from tests.support.subproc import run_fresh
from tests.support.tree import SUPPORT

PUBLIC = {name for name in BOUND_IN_ORDER if not name.startswith("_")}
INTERPRETER_TEXT = "Interpreter change detected - this module can only be loaded into one interpreter per process."
REINIT_TEXT = "Module 'fusion' has already been imported. Re-initialisation is not supported."


def test_namespace_names_values_and_order():
    result = run_fresh("""
        import builtins, collections.abc, dataclasses, math, typing
        import dorla.fusion as m
        ns = vars(m)
        result = {
            "names": list(ns),
            "imported": [ns["math"] is math, ns["Iterable"] is collections.abc.Iterable,
                         ns["dataclass"] is dataclasses.dataclass, ns["Any"] is typing.Any],
            "builtins": ns["__builtins__"] is builtins,
            "constants": [(type(ns[n]).__name__, ns[n])
                          for n in ("DEFAULT_PART_THRESHOLD", "MODES", "DEFAULT_TOPK", "__test__")],
            "modes": [type(mode).__name__ for mode in ns["MODES"]],
            "has_all": "__all__" in ns,
        }
    """)
    names = result["names"]
    assert set(names[: len(IMPORT_ATTRIBUTES)]) == IMPORT_ATTRIBUTES
    assert names[len(IMPORT_ATTRIBUTES):] == BOUND_IN_ORDER
    assert result["imported"] == [True] * 4
    assert result["builtins"] is True
    assert result["constants"] == [*((type(value).__name__, value) for value in CONSTANTS.values()), ("dict", {})]
    assert result["modes"] == ["str", "str"]
    assert result["has_all"] is False


def test_star_import_takes_the_public_names():
    result = run_fresh("""
        import math, typing
        ns = {}
        exec("from dorla.fusion import *", ns)
        result = (sorted(set(ns) - {"__builtins__"}), ns["math"] is math, ns["Any"] is typing.Any)
    """)
    assert result == (sorted(PUBLIC), True, True)


def test_reimport_and_reload_return_the_same_module_unchanged():
    result = run_fresh("""
        import importlib, sys
        import dorla.fusion as first
        first.DEFAULT_TOPK = 7
        first.extra = "kept"
        del sys.modules["dorla.fusion"]
        import dorla.fusion as second
        reloaded = importlib.reload(second)
        result = (second is first, reloaded is first, first.DEFAULT_TOPK, first.extra,
                  first.part_score.__defaults__)
    """)
    assert result == (True, True, 7, "kept", FUNCTIONS["part_score"].defaults)


def test_no_version_warning_on_the_interpreter_it_was_built_for():
    # The load warns when the running major.minor differs from the build's own.
    result = run_fresh("""
import warnings
warnings.simplefilter("error")
import dorla.fusion
result = "loaded"
""")
    assert result == "loaded"


@pytest.mark.parametrize("preamble", [
    "import dorla.fusion",
    # A failed load still records the interpreter.
    "import sys\nsys.modules['math'] = None\ntry:\n    import dorla.fusion\nexcept ImportError:\n    pass",
], ids=["after-load", "after-failed-load"])
def test_second_interpreter_is_refused(preamble):
    # A legacy subinterpreter, sharing the main one's GIL: an isolated one (the default
    # from 3.12) refuses every extension without a per-interpreter GIL by itself,
    # before the module is reached. The private module for it differs by version.
    result = run_fresh(preamble + """
import sys
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    other = interpreters.create("legacy")
    failure = interpreters.run_string(other, "import dorla.fusion")
    result = None if failure is None else f"<class '{failure.type.__name__}'>: {failure.msg}"
else:
    import _xxsubinterpreters as interpreters
    other = interpreters.create(isolated=False)
    try:
        interpreters.run_string(other, "import dorla.fusion")
        result = None
    except interpreters.RunFailedError as error:
        result = str(error)
""")
    assert result == f"<class 'ImportError'>: {INTERPRETER_TEXT}"



# --- An interpreter finalised and initialised again in the same process -----------------

@pytest.fixture(scope="module")
def restart_host(tmp_path_factory):
    """The program of restart_host.c, built against the running interpreter's headers
    and library into a temporary directory, with the environment that finds this
    interpreter's standard library and the installed module. Under emulation $CC is
    the target's compiler, and the program runs under the emulator as well."""
    config = sysconfig.get_config_var
    include, libdir, library = config("INCLUDEPY"), config("LIBDIR"), config("LDLIBRARY")
    if not include or not Path(include, "Python.h").is_file():
        pytest.skip(f"no Python.h of this interpreter (INCLUDEPY={include!r})")
    if not libdir or not library or not Path(libdir, library).is_file():
        pytest.skip(f"no libpython of this interpreter (LIBDIR={libdir!r}, LDLIBRARY={library!r})")
    compiler = shutil.which(os.environ.get("CC") or "cc")
    if compiler is None:
        pytest.skip("no C compiler (cc, or $CC)")
    # The sanitizer run preloads its runtime into every child; the compiler has no use for it.
    build_env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    program = tmp_path_factory.mktemp("restart") / "restart_host"
    link = [str(Path(libdir, library)), f"-Wl,-rpath,{libdir}"]
    # A static libpython also needs what the interpreter itself is linked with.
    for flags in ("LINKFORSHARED", "LIBS", "SYSLIBS"):
        link += shlex.split(config(flags) or "")
    built = subprocess.run([compiler, str(SUPPORT / "restart_host.c"), "-o", str(program),
                            f"-I{include}", *link], capture_output=True, text=True, env=build_env)
    assert built.returncode == 0, built.stderr
    site = Path(fusion.__file__).resolve().parents[1]  # the directory holding dorla/
    run_env = dict(os.environ, PYTHONHOME=f"{sys.base_prefix}{os.pathsep}{sys.base_exec_prefix}",
                   PYTHONPATH=str(site))
    return program, run_env


# One attempt to import the module, printing what came of it.
ATTEMPT = """
try:
    import dorla.fusion as m
    print(repr(("loaded", m.part_score([1.0, 2.0]), m.Fused.__name__)))
except ImportError as error:
    print(repr((type(error).__name__, str(error))))
"""
LOADED = ("loaded", 2.0, "Fused")
REFUSED = ("ImportError", INTERPRETER_TEXT)
FAILED_LOAD = """
import sys
sys.modules["math"] = None
try:
    import dorla.fusion
except ImportError:
    print(repr("failed load"))
"""


@pytest.mark.parametrize("lives, expected", [
    # The restarted main interpreter has the ID of the first; it is still another one.
    ([ATTEMPT, ATTEMPT + ATTEMPT], [LOADED, REFUSED, REFUSED]),
    # An interpreter that never imported the module records nothing.
    (["import sys", ATTEMPT, ATTEMPT], [LOADED, REFUSED]),
    # A failed load records the interpreter, as it does for a second one.
    ([FAILED_LOAD, ATTEMPT], ["failed load", REFUSED]),
], ids=["after-load", "first-import-in-second-life", "after-failed-load"])
def test_a_restarted_interpreter_is_refused(restart_host, lives, expected):
    program, env = restart_host
    ran = subprocess.run([*EMULATOR, str(program), *lives], capture_output=True, text=True, env=env, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert [eval(line) for line in ran.stdout.splitlines()] == expected

def test_execute_step_refuses_another_module_object():
    result = run_fresh("""
        import ctypes, types
        import dorla.fusion as m
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(m)
        other = types.ModuleType("other")
        try:
            api.PyModule_ExecDef(other, definition)
            refused = None
        except RuntimeError as error:
            refused = str(error)
        m.DEFAULT_TOPK = 7
        again = api.PyModule_ExecDef(m, definition)
        result = (refused, sorted(vars(other)), again, m.DEFAULT_TOPK)
    """)
    assert result == (REINIT_TEXT, ["__doc__", "__loader__", "__name__", "__package__", "__spec__"], 0, 7)


# (break before the first import, repair, exception type, text)
FAILED_LOADS = [
    ("del builtins.sorted", "builtins.sorted = saved_sorted", "NameError", "name 'sorted' is not defined"),
    ("del builtins.sum, builtins.round", "builtins.sum, builtins.round = saved_sum, saved_round",
     "NameError", "name 'sum' is not defined"),
    ("del builtins.round", "builtins.round = saved_round", "NameError", "name 'round' is not defined"),
    ("sys.modules['typing'] = types.ModuleType('typing')", "sys.modules['typing'] = typing",
     "ImportError", "cannot import name Any"),
    ("sys.modules['collections.abc'] = types.ModuleType('collections.abc')",
     "sys.modules['collections.abc'] = collections.abc", "ImportError", "cannot import name Iterable"),
    ("sys.modules['math'] = None", "del sys.modules['math']",
     "ModuleNotFoundError", "import of math halted; None in sys.modules"),
]


@pytest.mark.parametrize("breakage, repair, error_type, text", FAILED_LOADS)
def test_failed_load_reports_and_the_next_import_starts_afresh(breakage, repair, error_type, text):
    # dataclasses is imported ahead, as the modules broken here are: from 3.13.15 its
    # import (through inspect) reads typing, which would fail before the module's own.
    result = run_fresh(f"""
import builtins, collections.abc, dataclasses, math, sys, traceback, types, typing
saved_sum, saved_sorted, saved_round = builtins.sum, builtins.sorted, builtins.round
{breakage}
try:
    import dorla.fusion
    failure = None
except Exception as error:
    failed = error
{repair}
# Read after the repair: from 3.13 reading the entries imports modules that need the built-ins.
last = traceback.extract_tb(failed.__traceback__)[-1]
failure = (type(failed).__name__, str(failed), last.filename, last.name)
left_behind = "dorla.fusion" in sys.modules
import dorla.fusion as m
result = (failure, left_behind, list(vars(m))[6:], m.part_score([1.0, 2.0]))
""")
    assert result == (
        (error_type, text, "src/dorla/fusion", "init dorla.fusion"), False, BOUND_IN_ORDER, 2.0)


def test_imports_go_through_the_current_import_hook():
    result = run_fresh("""
        import builtins, importlib
        real = builtins.__import__
        calls = []
        def recording(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "dorla.fusion":
                calls.append((name, fromlist, level, globals is locals))
            return real(name, globals, locals, fromlist, level)
        builtins.__import__ = recording
        importlib.import_module("dorla.fusion")
        builtins.__import__ = real
        result = calls
    """)
    assert result == [("math", None, 0, True), ("collections.abc", ("Iterable",), 0, True),
                      ("dataclasses", ("dataclass",), 0, True), ("typing", ("Any",), 0, True)]


def test_failed_load_drops_its_module_object():
    # A stand-in for typing sees the half-loaded module while it fails the import of Any.
    result = run_fresh("""
        import sys, typing
        seen = []
        class Broken:
            def __getattr__(self, name):
                seen.append(sys.modules.get("dorla.fusion"))
                raise AttributeError(name)
        sys.modules["typing"] = Broken()
        try:
            import dorla.fusion
        except ImportError:
            pass
        sys.modules["typing"] = typing
        import dorla.fusion as m
        failed = seen[-1]
        result = (failed is not None, failed is m, "part_score" in vars(failed), m.Any is typing.Any)
    """)
    assert result == (True, False, False, True)


def test_create_step_copies_the_spec():
    # Creation alone records no module instance, so every spec below gets a new module.
    result = run_fresh("""
        import _imp, importlib.util, types
        origin = importlib.util.find_spec("dorla.fusion").origin
        def made(**attributes):
            module = _imp.create_dynamic(types.SimpleNamespace(origin=origin, **attributes))
            return {key: value for key, value in vars(module).items() if key != "__doc__"}
        class BadParent:
            name = "fusion"
            @property
            def parent(self):
                raise ValueError("unreadable parent")
        bad_parent = BadParent()
        bad_parent.origin = origin
        try:
            _imp.create_dynamic(bad_parent)
            error = None
        except ValueError as caught:
            error = str(caught)
        result = (
            made(name="fusion"),
            made(name="pkg.fusion", loader="L", parent="pkg", submodule_search_locations=["p"]),
            made(name="pkg.fusion", submodule_search_locations=None),
            error,
            origin,
        )
    """)
    bare, full, no_path, error, origin = result
    assert bare == {"__name__": "fusion", "__package__": None, "__loader__": None, "__spec__": None,
                    "__file__": origin}
    assert full == {"__name__": "pkg.fusion", "__package__": "pkg", "__loader__": "L", "__spec__": None,
                    "__file__": origin, "__path__": ["p"]}
    assert "__path__" not in no_path
    assert error == "unreadable parent"


def test_functions_keep_their_module_name_under_another_import_name():
    result = run_fresh("""
        import importlib.util, sys
        origin = importlib.util.find_spec("dorla.fusion").origin
        spec = importlib.util.spec_from_file_location("elsewhere.fusion", origin)
        module = importlib.util.module_from_spec(spec)
        # Making the record class looks the module up under the name its classes carry.
        sys.modules["elsewhere.fusion"] = sys.modules["dorla.fusion"] = module
        spec.loader.exec_module(module)
        result = (module.__name__, module.part_score.__module__, module.fuse.__module__)
    """)
    assert result == ("elsewhere.fusion", "dorla.fusion", "dorla.fusion")


def test_module_docstring_form():
    doc = fusion.__doc__
    lines = doc.split("\n")
    assert lines[0] == "점수 융합 — ROI 마다 자르지 않고 물체 단위로 한 번 자른다 (BACKLOG F10)."
    assert [line for line in lines if line.startswith("## ")] == [
        "## 왜 이것이 필요해졌는가",
        "## 어떻게 곱셈을 피하는가",
        "## 잃는 것 — 감추지 않는다",
        "## z 를 낼 수 없는 모듈",
    ]
    assert [line for line in lines if line[:1].isspace()] == [
        "    z_i = (점수_i - 양품평균_i) / 양품표준편차_i",
        "    물체 점수 = max(z)  또는  상위 k 개 평균",
        "    판정 = 물체 점수 > 물체 임계값 ? NG : OK",
    ]
    assert doc.endswith("\n") and not doc.endswith("\n\n")

"""Failed allocations, one at a time, around each function's calls and around the load.

Every outcome is the right one or MemoryError (never SystemError, never a crash), and the
next call is right again. Each sweep runs in a child process, so a crash fails the test.
"""

import os
import sys
import sysconfig

import pytest

pytest.importorskip("_testcapi", reason="set_nomemory comes from CPython's _testcapi, not built here")

from tests.support.nomemory import outcome  # noqa: E402
from tests.support.subproc import run_fresh  # noqa: E402
from tests.support.tree import ROOT  # noqa: E402

pytestmark = pytest.mark.slow  # a sweep in a child process per case

# Free-threaded 3.13's allocator does not always come back from an injected failure:
# a child whose sweep has ended, its result printed, can spin at exit in mimalloc's
# collection of its heap pages (_mi_page_free_collect, from PyThreadState_Clear, in
# the interpreter's finalization; seen with gdb). There the children end without it.
EXIT_AT_ONCE = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# A child imports the helpers as this process does, from the root of the tree.
ON_PATH = f"import sys\nsys.path.insert(0, {str(ROOT)!r})\n"

# Names the calls below use; made alike in this process and in each child.
SETUP = """
from types import SimpleNamespace as ns
from dorla import fusion

OK, NG = ns(value="OK"), ns(value="NG")
PAIRS = [("a", ns(details={"z": 4.0})), ("b", ns(details=None, verdict=NG)),
         ("c", ns(details={"z": "1.5"}, verdict=OK)), ("d", ns(details={}, verdict=OK))]
MANY = [(f"r{i}", ns(details={"z": (i * 0.37) % 5})) for i in range(20)] + [("bc", ns(details=None, verdict=NG))]
RECORD = fusion.Fused(verdict_ng=True, score=3.21456789, zs={"a": 1.23456789}, hard_fails=["bc"])
LONG = [float(i % 97) for i in range(700)]

class ZDict(dict):
    pass

class Items:
    def items(self):
        return iter([("a", 1.23456), ("b", 2)])
"""

# Per function: calls of several argument shapes, error paths included.
CALLS = {
    "std_from_params": [
        "fusion.std_from_params({'good_scores': [1.0, 2.0, 4.5]}, None)",
        "fusion.std_from_params({'good_scores': LONG}, None)",
        "fusion.std_from_params({'good_scores': ('1.5', ' 2.5 ', 3)}, None)",
        "fusion.std_from_params(params={'good_score_mean': 1.5, 'sigma': '2'}, threshold='7.5')",
        "fusion.std_from_params({'good_scores': [3.0, 'x1'], 'good_score_mean': 1.5, 'sigma': 2.0}, 7.0)",
        "fusion.std_from_params(None, 1.0)",
        "fusion.std_from_params({'good_score_mean': 1.5, 'sigma': 2.0}, 'x1')",
    ],
    "z_of": [
        "fusion.z_of(5.0, {'good_score_mean': 1.5, 'sigma': 2.0}, 7.0)",
        "fusion.z_of('5.0', {'good_scores': [1.0, 2.0, 4.0], 'good_score_mean': 1.5}, None)",
        "fusion.z_of(5.0, ZDict(sigma=2.0), threshold=7.0)",
        "fusion.z_of('x1', {'good_score_mean': 1.5, 'sigma': 2.0}, 7.0)",
        "fusion.z_of(5.0)",
    ],
    "part_score": [
        "fusion.part_score([1.5, -2.0, 0.25])",
        "fusion.part_score((1.5, 2.5, 0.5, 7.0), 'topk', 2)",
        "fusion.part_score(LONG, 'topk', 300)",
        "fusion.part_score(zs=iter([1.5, 2.5]), mode='topk', topk=5)",
        "fusion.part_score({'a': 1.5, 'b': '4.5'}.values())",
        "fusion.part_score(x / 2 for x in range(40))",
        "fusion.part_score.__call__([1.0, 2.0], **{'mode': 'topk'})",
        "fusion.part_score(None)",
        "fusion.part_score([1.0, 'x1'])",
        "fusion.part_score([1.0], bogus=1)",
    ],
    "fuse": [
        "fusion.fuse(PAIRS)",
        "fusion.fuse(MANY, mode='topk')",
        "fusion.fuse(PAIRS, threshold=5.0, mode='topk', topk=2)",
        "fusion.fuse([])",
        "fusion.fuse([('a', object())])",
        "fusion.fuse(None)",
        "fusion.fuse(PAIRS, threshold=float('nan'))",
    ],
    "as_details": [
        "RECORD.as_details()",
        "fusion.Fused.as_details(ns(score=1.0, zs=ZDict(a=1.23456, b=2.5), hard_fails=['x']))",
        "fusion.Fused.as_details(ns(score=1.23456, zs=Items(), hard_fails=('x',)))",
        "fusion.Fused.as_details(ns(score=1.0, zs=None, hard_fails=[]))",
        "fusion.Fused.as_details(self=RECORD, other=1)",
    ],
}


def expected_outcomes(expressions):
    namespace = {}
    exec(SETUP, namespace)
    return [outcome(lambda: eval(expression, namespace)) for expression in expressions]


def child(body):
    return f"{ON_PATH}from tests.support.nomemory import outcome, sweep\n{SETUP}\n{body}"


@pytest.mark.parametrize("function", CALLS)
def test_calls_under_one_failed_allocation(function):
    expressions = CALLS[function]
    result = run_fresh(exit_at_once=EXIT_AT_ONCE, code=child(f"""
from tests.support.nomemory import same_or_bare
result = []
for expression in {expressions!r}:
    call = eval("lambda: " + expression)
    seen = sweep(call)
    expected = outcome(call)
    result.append((expected, [item for item in seen if not same_or_bare(item[1], expected)]))
"""))
    assert result == [(expected, []) for expected in expected_outcomes(expressions)]


# Attributes built at first read and kept: each build is swept from its first allocation,
# since a failed build keeps nothing.
FIRST_READS = [
    "fusion.std_from_params.__code__.co_varnames",
    "fusion.z_of.__code__.co_varnames",
    "(fusion.part_score.__code__.co_varnames, fusion.part_score.__code__.co_argcount)",
    "(fusion.fuse.__code__.co_kwonlyargcount, fusion.fuse.__code__.co_qualname)",
    "fusion.Fused.as_details.__code__.co_varnames",
    "fusion.part_score.__defaults__",
    "fusion.fuse.__kwdefaults__",
    "(fusion.z_of.__defaults__, fusion.z_of.__kwdefaults__)",
]


def test_attributes_built_at_first_read_under_one_failed_allocation():
    result = run_fresh(exit_at_once=EXIT_AT_ONCE, code=child(f"""
result = []
for expression in {FIRST_READS!r}:
    call = eval("lambda: " + expression)
    seen = sweep(call, plain_call_after_each=False)
    expected = outcome(call)
    result.append((expected, [item for item in seen if item[1] != expected]))
"""))
    assert result == [(expected, []) for expected in expected_outcomes(FIRST_READS)]


# The load, run as the import system runs it but without its lock (3.11's import lock is
# not safe under failed allocations): the create step, the module entered in sys.modules,
# the execute step. Each point is tried in a fork of a process that has not loaded the
# module, so every attempt starts from nothing; after it, a plain import must give the
# whole module, and no failed attempt may keep a reference it took.
LOAD_SWEEP = """
from types import SimpleNamespace as ns
# What the load imports is imported here, so the load finds it in sys.modules.
import _imp, builtins, collections.abc, ctypes, dataclasses, gc, importlib.util, math, os, sys, types, typing
import _testcapi
from tests.support.nomemory import failure_lies_ahead, pin_code_objects

spec = importlib.util.find_spec("dorla.fusion")
ctypes.CDLL(spec.origin)  # the shared library is opened once, here, not in every fork

# 3.15's standard library imports some modules lazily (`lazy import re` in
# dataclasses), at the first use of the name: dataclasses' re at the load's first
# string annotation. That import, under failed allocations, meets CPython's own faults:
# a crash in the creation of a class whose methods store attributes
# (_PyDict_NewKeysForClass, 3.14 and 3.15), RuntimeError "can't allocate read lock"
# from _io in place of MemoryError, and the AttributeError below; `import re` alone,
# swept the same way, shows all three. So every lazy import of the modules above is
# resolved here, as it is after any earlier use.
lazy_import = getattr(types, "LazyImportType", None)
if lazy_import is not None:
    for loaded in list(sys.modules.values()):
        namespace = getattr(loaded, "__dict__", {})
        for name in [name for name in list(namespace) if isinstance(namespace[name], lazy_import)]:
            getattr(loaded, name)

# From 3.13 an attribute store on a class whose dict cannot grow raises AttributeError
# ("type object 'Fused' has no attribute '__init__'") in place of the MemoryError
# (typeobject.c, type_update_dict); a pure-Python twin, setattr on a growing class with
# its next allocation failing, shows it. dataclass stores the methods it makes so; its
# stores raise the MemoryError here that the failure is.
def store_hides_memory_error():
    cls = type("Twin", (), {})
    for name in [f"attribute{i}" for i in range(64)]:
        _testcapi.set_nomemory(0, 1)
        try:
            setattr(cls, name, None)
            error = None
        except BaseException as caught:
            error = caught
        _testcapi.remove_mem_hooks()
        if error is not None:
            return isinstance(error, AttributeError)
    return False

def store_raising_memory_error(obj, name, value, /):
    try:
        builtins.setattr(obj, name, value)
    except AttributeError:
        if isinstance(obj, type):
            raise MemoryError from None
        raise

if store_hides_memory_error():
    dataclasses.setattr = store_raising_memory_error

# CPython 3.11's compiler crashes (a segfault in compile.c, copy_except_stack) and its
# parser reports SyntaxError or fails without an exception (SystemError from exec) when
# one of their allocations fails; exec of these same texts alone does it too. dataclass
# compiles the methods it generates with exec; here that exec runs code compiled
# beforehand from the very same text, so the load's other allocations, the module's and
# the rest of dataclass's, all fail in turn.
compiled = {}
uncompiled = []  # texts exec had to compile itself

def exec_compiled(source, globals=None, locals=None, /):
    if isinstance(source, str):
        if source in compiled:
            source = compiled[source]
        else:
            uncompiled.append(source)
    return builtins.exec(source, globals, locals)

dataclasses.exec = exec_compiled

# Held by the module's process-wide state only: strings of its interned table that are
# no attribute names (CPython's type attribute cache holds those, and which entries it
# keeps depends on the path), the fetched built-ins. A namespace of a failed load is no
# measure either: CPython's own dataclass, failing, keeps and later drops references to
# it, in a pure-Python twin alike.
SAMPLE_STRINGS = ["z", "good_scores", "good_score_mean", "sigma"]
SAMPLE_OBJECTS = [builtins.sum, builtins.sorted, builtins.round]

def references():
    gc.collect()
    return [sys.getrefcount(text) for text in SAMPLE_STRINGS] + [sys.getrefcount(o) for o in SAMPLE_OBJECTS]

# A failed allocation in the module's own steps is the load's MemoryError, never an
# exception reported as ignored (PySys_GetObject reports a failed lookup so from
# 3.13): a report raised with no Python frame between it and the load. Reports from
# Python code the load runs are CPython's (3.12's inspect makes one). Flagged by item
# assignment, which allocates nothing.
reported = [False]

def flag_report(unraisable):
    last = unraisable.exc_traceback
    while last is not None and last.tb_next is not None:
        last = last.tb_next
    if last is None or last.tb_frame.f_code is attempt.__code__:
        reported[0] = True

sys.unraisablehook = flag_report

def attempt(n):
    # Counted from here: what the forked process inherited does not count.
    before = references()
    module = error = None
    # CPython 3.11's dict item iterator, when the allocation of its result pair fails,
    # deallocates itself untracked and crashes in _PyObject_GC_UNTRACK (dataclass walks
    # its annotations' items; `for k, v in d.items()` alone crashes alike). A full free
    # list of pairs lets that pair come without an allocation.
    pairs = [(i, -i) for i in range(2000)]
    del pairs
    # CPython, when a Python function called from C (typing's module __getattr__, which
    # 3.13's import system asks for __path__ on `from typing import Any`) raises and the
    # frame object its caller needs cannot be allocated, clears the pending exception:
    # SystemError "returned NULL without setting an exception". A pure-Python twin,
    # hasattr on a module whose __getattr__ raises AttributeError, gives that SystemError
    # on 3.11, 3.12 and 3.13 alike. So the execute step (what the extension loader's
    # exec_module runs) is called from this frame, whose frame object exists already.
    this_frame = sys._getframe()
    if n is not None:
        _testcapi.set_nomemory(n, n + 1)
    try:
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        _imp.exec_dynamic(module)
    except BaseException as caught:
        error = caught
    done = n is None or (error is None and failure_lies_ahead(n))
    _testcapi.remove_mem_hooks()
    del this_frame
    got = "loaded" if error is None else type(error).__name__ + ": " + str(error)
    del error
    if got != "loaded":
        sys.modules.pop(spec.name, None)
        module = None
    import dorla.fusion as m
    same = module is None or m is module
    del module
    made = m.fuse([("a", ns(details={"z": 4.0})), ("b", ns(details=None, verdict=ns(value="NG")))])
    check = (same, list(vars(m))[6:], m.part_score([1.0, 2.0]), made.as_details())
    return got, done, check, [a - b for a, b in zip(references(), before)], uncompiled, reported[0]

def in_fork(n):
    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(readable)
        os.write(writable, repr(attempt(n)).encode())
        os._exit(0)
    os.close(writable)
    data = b""
    while chunk := os.read(readable, 65536):
        data += chunk
    os.close(readable)
    _, status = os.waitpid(pid, 0)
    return eval(data) if status == 0 and data else ("crash", status)

# A plain load first records the texts dataclass compiles; a second one, the references
# a load keeps. An attempt failed at its first allocation, before the create step, gives
# those of a failed load followed by an import through the import system.
_, _, plain_check, _, texts, _ = in_fork(None)
compiled = {text: compile(text, "<string>", "exec") for text in texts}
# Every code object a load may make a function from (dataclass, inspect, functools, the
# texts above...) keeps one more reference, for the function allocation that drops one
# on CPython 3.12 and 3.13 (see nomemory.py).
pin_code_objects([f for f in gc.get_objects() if isinstance(f, types.FunctionType)] + list(compiled.values()))
gc.freeze()  # a collection in a fork then leaves the parent's objects (and pages) alone
failed_first = in_fork(0)
assert failed_first[0].startswith("MemoryError"), failed_first
kept = {"loaded": in_fork(None)[3], "failed": failed_first[3]}

wrong = []
n = 0
while True:
    tried = in_fork(n)
    if tried[0] == "crash":
        wrong.append((n, tried))
    else:
        got, done, check, refs, not_compiled, unraisable = tried
        if got != "loaded" and not got.startswith("MemoryError"):
            wrong.append((n, got))
        if check != plain_check:
            wrong.append((n, "next import", check))
        expected_refs = kept["loaded" if got == "loaded" else "failed"]
        if refs != expected_refs:
            wrong.append((n, "references", [(i, a - b) for i, (a, b) in enumerate(zip(refs, expected_refs)) if a != b]))
        if not_compiled:
            wrong.append((n, "compiled by exec", len(not_compiled)))
        if unraisable:
            wrong.append((n, "reported as unraisable"))
        if done:
            break
    n += 1
result = (wrong, n > 0, len(texts))
"""


# CPython 3.13.0 loses track of a dict whose growth fails: the store reports
# SystemError, or success, and leaves an entry with a NULL key that crashes the dict's
# next growth. Type creation grows dicts inside the module's own calls
# (PyType_FromSpec, type(...)), where no setup can steer around it, so on an
# interpreter with that fault the load sweep cannot tell its crashes from the module's.
DICT_GROWTH_PROBE = """
import _testcapi
d = {i: i for i in range(5)}
try:
    _testcapi.set_nomemory(0, 1)
    try:
        d.setdefault(5, 5)
    finally:
        _testcapi.remove_mem_hooks()
    outcome = "stored"
except BaseException as error:
    outcome = type(error).__name__
result = (outcome, len(d))
"""

# CPython 3.14's debug build aborts in its own list append when growing the list fails
# (the item it drops is deallocated while the frame's stack is not saved, an assertion
# of Py_DEBUG; a release build raises MemoryError). dataclass appends to lists while it
# builds the record's methods, so under such an interpreter the load sweep meets it.
LIST_GROWTH_PROBE = """
import os
import _testcapi
warm = [float(i) + 0.5 for i in range(100)]  # the floats below come from the free list
del warm
values = iter(range(64))
pid = os.fork()
if pid == 0:
    _testcapi.set_nomemory(0, 0)
    try:
        [value + 0.5 for value in values]
    except MemoryError:
        pass
    os._exit(0)
result = os.waitpid(pid, 0)[1] == 0
"""


def test_load_under_one_failed_allocation():
    if not hasattr(os, "fork"):
        pytest.skip("the load is swept in forks of one process")
    if EXIT_AT_ONCE:
        # Left open: one attempt (a failure inside the dataclass call of the load)
        # crashes in dataclasses.py's _init_fn on 3.13.15t, and a twin of that call
        # without the module does not; until the two are told apart, not swept here.
        pytest.skip("free-threaded 3.13: an attempt crashes inside the dataclass call of the load, "
                    "not yet told apart from the allocator's fault")
    if run_fresh(DICT_GROWTH_PROBE) != ("MemoryError", 5):
        pytest.skip("this interpreter's dict loses its entries when growing it fails "
                    "(CPython 3.13.0); a load under failed allocations crashes in its type creation")
    if not run_fresh(LIST_GROWTH_PROBE):
        pytest.skip("this interpreter aborts when growing a list fails (CPython 3.14 with Py_DEBUG); "
                    "a load under failed allocations crashes in dataclass")
    wrong, swept, compiled = run_fresh(ON_PATH + LOAD_SWEEP)
    assert wrong == []
    assert swept and compiled > 0

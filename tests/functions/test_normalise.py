"""std_from_params and z_of: edge cases, read order, conversion points, name lookup, and a
differential test against the pure-Python model in model_normalise."""

import array
import builtins
import errno
import math
import os
import random
import subprocess
import sys
import textwrap
import types
from unittest import mock

import pytest
from hypothesis import given, strategies as st

import dorla.fusion as fusion
from tests.support import model_normalise as model
from tests.support.declared import BOUND_IN_ORDER, DOCSTRINGS, IMPORT_ATTRIBUTES
from tests.support.extension import build_extension
from tests.support.stand_ins import FloatsTo, ListSub, TupleSub, outcome
from tests.support.subproc import run_fresh
from tests.support.tree import ROOT

NAN = float("nan")
INF = float("inf")
HUGE = 10**400
BACK = {"good_score_mean": 1.0, "sigma": 2.0}  # with threshold 3.0: std 1.0


@pytest.fixture(params=[fusion, model], ids=["extension", "model"])
def impl(request):
    return request.param


@pytest.fixture
def restore_names():
    """Puts both namespaces (and builtins) back exactly, order included."""
    saved = [(module, dict(vars(module))) for module in (fusion, model)]
    yield
    for module, names in saved:
        namespace = vars(module)
        namespace.clear()
        namespace.update(names)
    if hasattr(builtins, "std_from_params"):
        del builtins.std_from_params


def square_overflow():
    try:
        (1e200 - -1e200) ** 2
    except OverflowError as error:
        return error.args
    raise AssertionError("the float power did not overflow")


class Recording:
    """A params mapping that records the keys read, in order."""

    def __init__(self, data):
        self.data = data
        self.log = []

    def get(self, key):
        self.log.append(key)
        return self.data.get(key)


class DictSub(dict):
    def get(self, key, default=None):
        return dict.get(self, key, default)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Raises:
    def __init__(self, exception):
        self.exception = exception

    def __float__(self):
        raise self.exception("no float")

    def __repr__(self):
        return f"Raises({self.exception.__name__})"


class Touched(Exception):
    pass


TOUCH = Raises(Touched)


# --- Namespace and docstrings ------------------------------------------------------

def test_namespace_holds_exactly_the_module_names_in_order():
    # A fresh process: monkeypatch's delete-and-restore elsewhere moves a name to the end.
    names = run_fresh("import dorla.fusion as f\nresult = list(vars(f))")
    assert [name for name in names if name not in IMPORT_ATTRIBUTES] == BOUND_IN_ORDER
    assert set(names) - set(BOUND_IN_ORDER) <= IMPORT_ATTRIBUTES


def test_docstrings():
    assert fusion.z_of.__doc__ == DOCSTRINGS["z_of"]
    doc = fusion.std_from_params.__doc__
    assert doc.endswith("\n    ")
    summary, *paragraphs = doc.removesuffix("\n    ").split("\n\n")
    assert "\n" not in summary and len(paragraphs) == 2
    assert all(line.startswith("    ") for p in paragraphs for line in p.split("\n"))
    assert paragraphs[0].count("**") == 2


# --- std_from_params -----------------------------------------------------------------


def sample_std(values):
    """The direct computation's value on the running interpreter, whose sum it takes:
    left to right on 3.11, compensated from 3.12 (1.5275252316519465 and
    1.5275252316519468 for [1.0, 2.0, 4.0])."""
    mean = sum(values) / len(values)
    return math.sqrt(sum([(v - mean) ** 2 for v in values]) / (len(values) - 1))


STD_CASES = [
    # direct computation
    ({"good_scores": [1, 2, 3]}, None, 1.0),
    ({"good_scores": [2.0, 4.0]}, None, 1.4142135623730951),
    ({"good_scores": [1.0, 2.0, 4.0]}, None, sample_std([1.0, 2.0, 4.0])),  # the interpreter's own sum
    ({"good_scores": [7.27, 2.335]}, None, 3.4895719651556116),  # float power, not a product
    ({"good_scores": ("1.5", " 2.5 ")}, None, 0.7071067811865476),
    ({"good_scores": ListSub([2.0, 4.0])}, None, 1.4142135623730951),
    ({"good_scores": TupleSub((b"2", bytearray(b"4")))}, None, 1.4142135623730951),
    ({"good_scores": [True, False, Index(1), FloatsTo(0.0)]}, None, 0.5773502691896257),
    ({"good_scores": [1e308, 1e308]}, None, INF),
    ({"good_scores": [INF, 1.0], **BACK}, 7.0, 3.0),
    # back-calculation
    ({"good_scores": [5.0], "good_score_mean": 1.0, "sigma": 2.0}, 7.0, 3.0),
    ({"good_scores": [], **BACK}, 7.0, 3.0),
    ({"good_scores": [3, 3, 3], **BACK}, 7.0, 3.0),
    ({"good_scores": [1.0, 2.0, NAN], **BACK}, 7.0, 3.0),
    ({"good_scores": ["1", "x", "3"], **BACK}, 7.0, 3.0),
    ({"good_scores": [1.0, None, 3.0], **BACK}, 7.0, 3.0),
    ({"good_scores": {1.0, 2.0, 4.0}, **BACK}, 7.0, 3.0),
    ({"good_scores": (v for v in [1.0, 2.0]), **BACK}, 7.0, 3.0),
    ({"good_scores": array.array("d", [1.0, 2.0]), **BACK}, 7.0, 3.0),
    ({"good_scores": "12", **BACK}, 7.0, 3.0),
    ({"good_scores": {1.0: 0, 2.0: 0}, **BACK}, 7.0, 3.0),
    ({"good_scores": [3, 3, 3], "sigma": 2.0}, 7.0, None),
    ({"good_scores": [3, 3, 3], "good_score_mean": 1.0}, 7.0, None),
    ({"good_score_mean": "1", "sigma": "2"}, "7", 3.0),
    ({"good_score_mean": " 1_0 ", "sigma": 1}, 12, 2.0),
    ({"good_score_mean": 1, "sigma": True}, 4, 3.0),
    ({"good_score_mean": 1.0, "sigma": 0}, 7.0, None),
    ({"good_score_mean": 1.0, "sigma": -2.0}, 7.0, None),
    ({"good_score_mean": 1.0, "sigma": NAN}, 7.0, None),
    ({"good_score_mean": 1.0, "sigma": INF}, 7.0, None),
    ({"good_score_mean": 1.0, "sigma": "x"}, 7.0, None),
    ({"good_score_mean": 1.0, "sigma": 2.0}, 1.0, None),
    ({"good_score_mean": 1.0, "sigma": 2.0}, -1.0, None),
    ({"good_score_mean": 1.0, "sigma": 2.0}, NAN, None),
    ({"good_score_mean": 1.0, "sigma": 2.0}, INF, INF),
    ({"good_score_mean": 1.0, "sigma": 2.0}, "x", ValueError),
    ({"good_score_mean": 1.0, "sigma": 2.0}, None, TypeError),
    ({"good_score_mean": 1.0, "sigma": 0}, "x", None),
    ({"sigma": 2.0}, "x", None),
    ({}, None, None),
    (Recording({"good_scores": [2.0, 4.0]}), None, 1.4142135623730951),
    (DictSub(BACK), 3.0, 1.0),
]


@pytest.mark.parametrize("params, threshold, expected", STD_CASES)
def test_std_from_params(impl, params, threshold, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            impl.std_from_params(params, threshold)
    else:
        assert outcome(impl.std_from_params, params, threshold) == outcome(lambda: expected)


# --- z_of -------------------------------------------------------------------------

Z_CASES = [
    (5.0, BACK, 3.0, 4.0),
    (1.0, BACK, 3.0, 0.0),
    (0.0, BACK, 3.0, -1.0),
    ("5", BACK, 3.0, 4.0),
    (True, BACK, 3.0, 0.0),
    (5, {"good_score_mean": "1", "sigma": "2"}, "3", 4.0),
    (5.0, {"good_scores": [1.0, 2.0, 3.0], "good_score_mean": 1.0}, None, 4.0),
    (5.0, {"good_scores": [1.0, 2.0, 3.0]}, None, None),
    (5.0, BACK, 1.0, None),
    ("x", {}, 3.0, None),
    (None, {}, 3.0, None),
    ("x", BACK, 3.0, ValueError),
    (None, BACK, 3.0, TypeError),
    (NAN, BACK, 3.0, NAN),
    (INF, BACK, 3.0, INF),
    (5.0, BACK, INF, 0.0),
    (0.0, BACK, INF, -0.0),
    (5.0, {"good_score_mean": NAN, "sigma": 2.0}, 3.0, None),
    (5.0, {"good_score_mean": "x", "good_scores": [1.0, 2.0]}, 3.0, None),
]


@pytest.mark.parametrize("score, params, threshold, expected", Z_CASES)
def test_z_of(impl, score, params, threshold, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            impl.z_of(score, params, threshold)
    else:
        assert outcome(impl.z_of, score, params, threshold) == outcome(lambda: expected)


# --- Exceptions that pass -----------------------------------------------------------


class GetFails:
    def get(self, key):
        raise KeyError(key)


ERROR_CASES = [
    ("std_from_params", (None, 1.0), AttributeError, "'NoneType' object has no attribute 'get'"),
    ("std_from_params", (GetFails(), 1.0), KeyError, "'good_scores'"),
    ("std_from_params", ({"good_scores": [1.0, HUGE]}, None), OverflowError, "int too large to convert to float"),
    ("std_from_params", ({"good_scores": [1.0, Raises(OverflowError), "x"]}, None), OverflowError, "no float"),
    ("std_from_params", ({"good_scores": ["x", Raises(OverflowError)], **BACK}, 7.0), None, "3.0"),
    ("std_from_params", ({"good_scores": [1.0, Raises(RuntimeError)]}, None), RuntimeError, "no float"),
    ("std_from_params", ({"good_scores": [1e200, -1e200]}, None), OverflowError, str(square_overflow())),
    ("std_from_params", ({"good_scores": (1e200, -1e200)}, None), OverflowError, str(square_overflow())),
    ("std_from_params", ({"good_scores": ListSub([1e200, -1e200])}, None), OverflowError, str(square_overflow())),
    ("std_from_params", ({"good_score_mean": HUGE, "sigma": "x"}, 1.0), OverflowError, "int too large to convert to float"),
    ("std_from_params", ({"good_score_mean": "x", "sigma": HUGE}, 1.0), None, "None"),
    ("std_from_params", ({"good_score_mean": 1.0, "sigma": HUGE}, 1.0), OverflowError, "int too large to convert to float"),
    ("std_from_params", (BACK, HUGE), OverflowError, "int too large to convert to float"),
    ("std_from_params", (BACK, "x"), ValueError, "could not convert string to float: 'x'"),
    ("z_of", (1.0, None, 1.0), AttributeError, "'NoneType' object has no attribute 'get'"),
    ("z_of", (1.0, {"good_score_mean": HUGE}, 1.0), OverflowError, "int too large to convert to float"),
    ("z_of", (HUGE, BACK, 3.0), OverflowError, "int too large to convert to float"),
    ("z_of", (1.0, {"good_score_mean": 0.0, "good_scores": [1e200, -1e200]}, 1.0), OverflowError,
     str(square_overflow())),
    ("z_of", (None, BACK, 3.0), TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
]


@pytest.mark.parametrize("name, args, exception, text", ERROR_CASES)
def test_exceptions_pass_unchanged(impl, name, args, exception, text):
    got = outcome(getattr(impl, name), *args)
    if exception is None:
        assert got[0] == "returns" and got[2] == text
    else:
        assert got == ("raises", exception, text)


def test_square_overflow_is_the_float_power_error():
    with pytest.raises(OverflowError) as caught:
        fusion.std_from_params({"good_scores": [1e200, -1e200]}, None)
    assert caught.value.args == square_overflow() == (errno.ERANGE, os.strerror(errno.ERANGE))


@pytest.mark.parametrize("scale", [0, 8, 60, 140, 300], ids=lambda e: f"2^±{e}")
def test_squares_round_as_the_float_power_does(scale):
    # The platform pow may round a square differently from x * x; these are the
    # deviations where it does, at magnitudes from near one to beyond where the
    # double loop stops trusting x * x. Each must give exactly what ** gives.
    rng = random.Random(scale)
    differing = []
    while len(differing) < 300:
        x = rng.uniform(1.0, 2.0) * 2.0 ** rng.randint(-scale, scale)
        if x * x != x**2:
            differing.append(x)
    for x in differing:
        for scores in ([x, -x], [1.0 + x, 1.0 - x, 1.0]):
            params = {"good_scores": scores}
            assert fusion.std_from_params(params, None) == model.std_from_params(params, None)
    scores = [rng.choice((-1.0, 1.0)) * x for x in differing]
    assert fusion.std_from_params({"good_scores": scores}, None) == model.std_from_params({"good_scores": scores}, None)


def test_traceback_names_each_function_left():
    with pytest.raises(OverflowError) as caught:
        fusion.z_of(1.0, {"good_score_mean": 0.0, "good_scores": [1e200, -1e200]}, 1.0)
    names = [entry.name for entry in caught.traceback]
    assert names[-2:] == ["dorla.fusion.z_of", "dorla.fusion.std_from_params"]


# --- Read order and the points of conversion -----------------------------------------

READ_CASES = [
    ("std_from_params", ({"good_scores": [1.0, 2.0]}, None), ["good_scores"]),
    ("std_from_params", ({"good_scores": [1.0, 1.0]}, None), ["good_scores", "good_score_mean", "sigma"]),
    ("std_from_params", ({"good_score_mean": "x"}, None), ["good_scores", "good_score_mean", "sigma"]),
    ("z_of", (1.0, {}, None), ["good_score_mean"]),
    ("z_of", (1.0, {"good_score_mean": 1.0, "good_scores": [1.0, 2.0]}, None), ["good_score_mean", "good_scores"]),
    ("z_of", (1.0, {"good_score_mean": 1.0}, None),
     ["good_score_mean", "good_scores", "good_score_mean", "sigma"]),
]


@pytest.mark.parametrize("name, args, log", READ_CASES)
def test_read_order(impl, name, args, log):
    *head, data, threshold = args
    params = Recording(data)
    getattr(impl, name)(*head, params, threshold)
    assert params.log == log


# TOUCH raises Touched when converted: the call raises exactly when it converts it.
TOUCH_CASES = [
    ("std_from_params", ({"good_scores": [1, 2, 3]}, TOUCH), False),
    ("std_from_params", ({"sigma": 2.0}, TOUCH), False),
    ("std_from_params", ({"good_score_mean": 1.0, "sigma": 0.0}, TOUCH), False),
    ("std_from_params", ({"good_score_mean": 1.0, "sigma": "x"}, TOUCH), False),
    ("std_from_params", ({"good_score_mean": 1.0, "sigma": NAN}, TOUCH), True),
    ("std_from_params", (BACK, TOUCH), True),
    ("std_from_params", ({"good_score_mean": TOUCH, "sigma": "x"}, 1.0), True),
    ("std_from_params", ({"good_score_mean": "x", "sigma": TOUCH}, 1.0), False),
    ("z_of", (TOUCH, {}, 3.0), False),
    ("z_of", (TOUCH, {"good_score_mean": 1.0}, 3.0), False),
    ("z_of", (TOUCH, BACK, 1.0), False),
    ("z_of", (TOUCH, BACK, 3.0), True),
    ("z_of", (1.0, {"good_score_mean": 1.0, "good_scores": [1.0, 2.0]}, TOUCH), False),
    ("z_of", (1.0, {"good_score_mean": "x", "sigma": 2.0}, TOUCH), False),
]


@pytest.mark.parametrize("name, args, converted", TOUCH_CASES)
def test_conversion_points(impl, name, args, converted):
    got = outcome(getattr(impl, name), *args)
    assert (got[:2] == ("raises", Touched)) == converted


# --- Containers whose code runs during the walk ----------------------------------------


class Appends:
    """Converts to 1.0 and appends 9.0 to the list it sits in, once."""

    def __init__(self, target):
        self.target = target

    def __float__(self):
        if self.target:
            target, self.target = self.target, None
            target.append(9.0)
        return 1.0


class Clears(Appends):
    def __float__(self):
        if self.target:
            target, self.target = self.target, None
            target.clear()
        return 1.0


def with_entry(kind, values, at):
    scores = list(values)
    scores.insert(at, kind(scores))
    return scores


class ShortLen(list):
    def __len__(self):
        return 1


class OtherIter(list):
    def __iter__(self):
        return iter([2.0, 4.0])


class IterFails(list):
    def __iter__(self):
        yield 1.0
        raise ValueError("iteration")


class LenFails(list):
    def __len__(self):
        raise TypeError("no length")


class ClaimsList:
    __class__ = list

    def __len__(self):
        return 2

    def __iter__(self):
        return iter([2.0, 4.0])


CONTAINERS = {
    "grows": lambda: with_entry(Appends, [1.0, 5.0], 1),
    "cleared": lambda: with_entry(Clears, [1.0, 5.0, 7.0], 1),
    "cleared to one": lambda: with_entry(Clears, [1.0, 5.0], 0),
    "short len": lambda: ShortLen([1.0, 2.0, 4.0]),
    "own iter": lambda: OtherIter([1.0, 1.0]),
    "iter raises": lambda: IterFails([1.0, 2.0]),
    "len raises": lambda: LenFails([1.0, 2.0]),
    "claims list": ClaimsList,
}


@pytest.mark.parametrize("make", CONTAINERS.values(), ids=CONTAINERS.keys())
def test_containers_that_run_code(make):
    def run(function):
        return outcome(function, {"good_scores": make(), **BACK}, 7.0)

    assert run(fusion.std_from_params) == run(model.std_from_params)


class Forwards:
    """A forwarding proxy of a list: isinstance takes it for the list it wraps."""

    def __init__(self, target):
        self._target = target

    @property
    def __class__(self):
        return type(self._target)

    def __len__(self):
        return len(self._target)

    def __iter__(self):
        return iter(self._target)


class ClassRaises:
    @property
    def __class__(self):
        raise LookupError("no class")


class TupleSaysTuple(tuple):
    """A tuple subclass whose __class__ isinstance reads once, for the list it tries first."""

    @property
    def __class__(self):
        self.reads.append("__class__")
        return tuple


def tuple_says_tuple():
    made = TupleSaysTuple([2.0, 4.0])
    made.reads = []
    return made


# What isinstance(scores, (list, tuple)) decides, with the outcome std_from_params(
# {"good_scores": scores, **BACK}, 7.0) then gives: sqrt(2) from the stored scores,
# 3.0 from the back-calculation.
ISINSTANCE_CASES = {
    "forwarding proxy": (lambda: Forwards([2.0, 4.0]), ("returns", float, repr(math.sqrt(2)))),
    "mock of a list": (lambda: mock.MagicMock(spec=list), ("returns", float, "3.0")),
    "class raises": (ClassRaises, ("raises", LookupError, "no class")),
    "tuple subclass": (tuple_says_tuple, ("returns", float, repr(math.sqrt(2)))),
}


@pytest.mark.parametrize("make, expected", ISINSTANCE_CASES.values(), ids=ISINSTANCE_CASES.keys())
def test_stored_scores_are_a_list_or_tuple_as_isinstance_says(make, expected):
    made = {}

    def run(function):
        made[function] = make()
        return outcome(function, {"good_scores": made[function], **BACK}, 7.0)

    assert run(fusion.std_from_params) == run(model.std_from_params) == expected
    reads = [getattr(scores, "reads", None) for scores in made.values()]
    assert reads[0] == reads[1]


# --- Module-level names ------------------------------------------------------------


def fake_sqrt(value):
    return ("sqrt", value)


MATH_CASES = [
    (types.SimpleNamespace(sqrt=fake_sqrt), ("returns", tuple, "('sqrt', 2.0)")),
    (types.SimpleNamespace(sqrt=math.sqrt), ("returns", float, "1.4142135623730951")),
    (types.SimpleNamespace(), ("raises", AttributeError, "'types.SimpleNamespace' object has no attribute 'sqrt'")),
    (None, ("raises", NameError, "name 'math' is not defined")),
]


@pytest.fixture(scope="module")
def fake_math(tmp_path_factory):
    """An extension whose module definition says "math", with a sqrt answering 42.0."""
    return build_extension(tmp_path_factory.mktemp("fake_math"), "fake_math")


@pytest.mark.parametrize("bound", ["module", "its sqrt in a namespace"])
@pytest.mark.usefixtures("restore_names")
def test_an_extension_named_math_gives_what_its_sqrt_gives(fake_math, bound):
    replacement = fake_math if bound == "module" else types.SimpleNamespace(sqrt=fake_math.sqrt)
    results = []
    for impl in (fusion, model):
        impl.math = replacement
        stored = {"good_score_mean": 1.0, "good_scores": [2.0, 4.0]}
        results.append((impl.std_from_params(stored, None), impl.z_of(5.0, stored, None)))
    assert results[0] == results[1] == (42.0, 4 / 42.0)


@pytest.mark.parametrize("replacement, expected", MATH_CASES)
@pytest.mark.usefixtures("restore_names")
def test_math_is_looked_up_at_each_call(impl, replacement, expected):
    if replacement is None:
        del impl.math
    else:
        impl.math = replacement
    assert outcome(impl.std_from_params, {"good_scores": [2.0, 4.0]}, None) == expected
    assert outcome(impl.std_from_params, {"good_scores": ListSub([2.0, 4.0])}, None) == expected
    # Without a positive variance math is never needed.
    assert impl.std_from_params({"good_scores": [3, 3, 3], **BACK}, 7.0) == 3.0


class Spread:
    """A std that is no float: the final division is the interpreter's."""

    def __bool__(self):
        return True

    def __rtruediv__(self, other):
        return ("divided", other)


STD_REPLACEMENTS = [
    (lambda params, threshold: 2.0, ("returns", float, "2.0")),
    (lambda params, threshold: 4, ("returns", float, "1.0")),
    (lambda params, threshold: 0, ("returns", type(None), "None")),
    (lambda params, threshold: "", ("returns", type(None), "None")),
    (lambda params, threshold: Spread(), ("returns", tuple, "('divided', 4.0)")),
    (lambda params, threshold: (params["tag"], threshold), ("raises", TypeError,
     "unsupported operand type(s) for /: 'float' and 'tuple'")),
    (lambda params, threshold: 1 / 0, ("raises", ZeroDivisionError, "division by zero")),
    (None, ("raises", NameError, "name 'std_from_params' is not defined")),
]


@pytest.mark.parametrize("replacement, expected", STD_REPLACEMENTS)
@pytest.mark.usefixtures("restore_names")
def test_std_from_params_is_looked_up_at_each_call(impl, replacement, expected):
    if replacement is None:
        del impl.std_from_params
    else:
        impl.std_from_params = replacement
    params = {"good_score_mean": 1.0, "tag": "t"}
    assert outcome(impl.z_of, 5.0, params, "as given") == expected


@pytest.mark.usefixtures("restore_names")
def test_std_from_params_falls_back_to_builtins(impl):
    calls = []
    del impl.std_from_params
    builtins.std_from_params = lambda *args: calls.append(args) or 2.0
    params = {"good_score_mean": 1.0}
    assert impl.z_of(5.0, params, "t") == 2.0
    assert calls == [(params, "t")]


def test_rebinding_builtins_sum_after_load_changes_nothing(monkeypatch):
    monkeypatch.setattr(builtins, "sum", lambda *args: 0.0)
    assert fusion.std_from_params({"good_scores": [2.0, 4.0]}, None) == 1.4142135623730951
    assert fusion.std_from_params({"good_scores": ListSub([2.0, 4.0])}, None) == 1.4142135623730951


def test_sum_fetched_at_load_is_the_one_used():
    """With builtins.sum replaced before the import, every list takes the object path."""
    script = textwrap.dedent(
        """
        import builtins, math, sys
        passed = []
        def compensated_sum(iterable, start=0):
            passed.append(type(iterable).__name__)
            return math.fsum(iterable) + start
        builtins.sum = compensated_sum
        import dorla.fusion as fusion
        from tests.support import model_normalise as model
        from tests.functions.test_normalise import STD_CASES, outcome
        for params, threshold, _ in STD_CASES:
            passed.clear()
            got = outcome(fusion.std_from_params, params, threshold), list(passed)
            passed.clear()
            want = outcome(model.std_from_params, params, threshold), list(passed)
            assert got == want, (params, got, want)
        assert fusion.std_from_params({"good_scores": [1.0, 2.0, 4.0]}, None) == 1.5275252316519468
        print("ok")
        """
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=ROOT)
    assert done.stdout.strip() == "ok", done.stderr


# --- Differential test against the model ---------------------------------------------

NUMBERS = st.one_of(
    st.floats(-1e6, 1e6),
    st.integers(-1000, 1000),
    st.floats(allow_nan=True, allow_infinity=True),
)
ENTRIES = st.one_of(
    NUMBERS,
    st.booleans(),
    st.none(),
    st.sampled_from([HUGE, -HUGE, 2**1023, "1.5", " 2.5 ", "1_000", "nan", "-inf", "1e400", "x", "", b"3"]),
    NUMBERS.map(str),
    NUMBERS.map(float).map(FloatsTo),
    st.integers(-5, 5).map(Index),
    st.sampled_from([Raises(TypeError), Raises(ValueError), Raises(OverflowError), Raises(KeyError)]),
)
SCORE_ENTRIES = st.one_of(NUMBERS, NUMBERS, ENTRIES)

SEQUENCES = {
    "list": list,
    "tuple": tuple,
    "list subclass": ListSub,
    "tuple subclass": TupleSub,
    "set": lambda entries: set(entries),
    "generator": lambda entries: (entry for entry in entries),
    "dict": dict.fromkeys,
}


class Scores:
    """A description of "good_scores", built afresh for each call."""

    def __init__(self, kind, entries):
        self.kind, self.entries = kind, entries

    def build(self):
        return SEQUENCES[self.kind](self.entries)

    def __repr__(self):
        return f"{self.kind}({self.entries!r})"


SCORES = st.one_of(
    st.builds(Scores, st.sampled_from(list(SEQUENCES)), st.lists(SCORE_ENTRIES, max_size=6)),
    st.builds(Scores, st.just("list"), st.lists(st.floats(-1e3, 1e3), min_size=2, max_size=30)),
    ENTRIES,
)
PARAMS = st.tuples(
    st.sampled_from(["dict", "recording", "dict subclass"]),
    st.fixed_dictionaries({}, optional={"good_scores": SCORES, "good_score_mean": ENTRIES, "sigma": ENTRIES}),
)


def build_params(description):
    kind, data = description
    data = {key: value.build() if isinstance(value, Scores) else value for key, value in data.items()}
    return {"dict": dict, "recording": Recording, "dict subclass": DictSub}[kind](data)


# Additions that round: the mean and the square total depend on how the interpreter's
# sum adds (left to right on 3.11, compensated from 3.12); the path on doubles follows it.
@given(
    st.lists(st.floats(-1e3, 1e3) | st.sampled_from([1e16, -1e16, 0.1, 1.0, 3.0]), min_size=2, max_size=40),
    st.sampled_from([list, tuple]),
)
def test_direct_std_sums_as_the_interpreters_sum(scores, make):
    params = {"good_scores": make(scores)}
    assert outcome(fusion.std_from_params, params, None) == outcome(model.std_from_params, params, None)


@given(name=st.sampled_from(["std_from_params", "z_of"]), score=ENTRIES, params=PARAMS, threshold=ENTRIES)
def test_matches_model(name, score, params, threshold):
    def run(module):
        built = build_params(params)
        args = (built, threshold) if name == "std_from_params" else (score, built, threshold)
        return outcome(getattr(module, name), *args), getattr(built, "log", None)

    assert run(fusion) == run(model)


class FloatSub(float):
    pass


# The leading exact floats are read in groups of four: the first other entry at each
# place, inside a group and at its edges, hands the rest to the general walk.
@pytest.mark.parametrize("make", [list, tuple])
@pytest.mark.parametrize("other", [7, FloatSub(0.25), "x", None], ids=["int", "float subclass", "str", "None"])
@pytest.mark.parametrize("at", range(10))
def test_first_other_entry_at_each_place(make, other, at):
    scores = [0.1 * i + 0.03 for i in range(10)]
    scores[at] = other
    params = {"good_scores": make(scores), "good_score_mean": 0.2}
    for name, args in [("std_from_params", (params, None)), ("z_of", (0.5, params, None))]:
        got, expected = outcome(getattr(fusion, name), *args), outcome(getattr(model, name), *args)
        assert got == expected and repr(got) == repr(expected)

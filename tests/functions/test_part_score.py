"""part_score: the conversion, the sort, both rules, the k rule and error propagation,
checked against the pure-Python model on the fast path and the literal path alike."""

import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from dorla.fusion import part_score
from tests.support import model_score
from tests.support.extension import build_extension
from tests.support.stand_ins import FloatSub, IntSub, StrSub, comparable, outcome, result_or_error
from tests.support.subproc import run_fresh

NAN = float("nan")
INF = float("inf")
FOUR = [1.0, 4.0, 2.0, 3.0]


class Raises:
    """Fails every comparison and conversion: proof that nobody looked at it."""

    def _fail(self, *args):
        raise AssertionError("looked at")

    __eq__ = __ne__ = __bool__ = __int__ = __index__ = __float__ = __hash__ = _fail


class EqualsEverything:
    def __eq__(self, other):
        return "truthy"


# (zs, mode, topk, expected float)
CASES = [
    ([], "max", 3, 0.0),
    ((), "topk", 3, 0.0),
    (iter([]), "topk", None, 0.0),
    ({}, None, None, 0.0),
    ("", Raises(), Raises(), 0.0),
    ([], Raises(), Raises(), 0.0),
    ([1, 2, 3], "max", 3, 3.0),
    ([True, False], "max", 3, 1.0),
    (["2.5", "1"], "max", 3, 2.5),
    ([b"1.5", 1], "max", 3, 1.5),
    ([" 7 ", "1_000"], "max", 3, 1000.0),
    (FOUR, "topk", 2, 3.5),
    (FOUR, "topk", 10, 2.5),
    (FOUR, "topk", 0, 4.0),
    (FOUR, "topk", -5, 4.0),
    (FOUR, "topk", 2.9, 3.5),
    (FOUR, "topk", -0.5, 4.0),
    (FOUR, "topk", "2", 3.5),
    (FOUR, "topk", True, 4.0),
    (FOUR, "topk", 10**100, 2.5),
    (FOUR, "topk", -(10**100), 4.0),
    (FOUR, "topk", IntSub(3), 3.0),
    (FOUR, "mean", 2, 4.0),
    (FOUR, "TOPK", 2, 4.0),
    (FOUR, None, 2, 4.0),
    (FOUR, "max", None, 4.0),
    (FOUR, StrSub("topk"), 2, 3.5),
    (FOUR, EqualsEverything(), 2, 3.5),
    ([-0.0], "max", 3, -0.0),
    ([-0.0], "topk", 3, 0.0),
    ([-0.0, 0.0], "max", 3, -0.0),
    ([0.0, -0.0], "max", 3, 0.0),
    ([-0.0, -0.0], "topk", 2, 0.0),
    ([-1.0, -0.0], "topk", 1, 0.0),
    ({3: "a", 5: "b"}, "max", 3, 5.0),
    ({"a": 1.0, "b": 2.0}.values(), "max", 3, 2.0),
    ("123", "max", 3, 3.0),
    ([NAN], "max", 3, NAN),
    ([NAN], "topk", 3, NAN),
    ([INF, -INF], "topk", 2, NAN),
    ([1e308, 1e308], "topk", 2, INF),
    ([5e-324, 0.0], "topk", 2, 5e-324 / 2),
    # Added from the largest down by the interpreter's own sum: 1e16 / 3 on 3.11,
    # (1e16 + 2) / 3 where sum compensates (3.12 on).
    ([1.0, 1e16, 1.0], "topk", 3, sum([1e16, 1.0, 1.0]) / 3),
]


@pytest.mark.parametrize("zs, mode, topk, expected", CASES)
def test_cases(zs, mode, topk, expected):
    assert outcome(part_score, zs, mode, topk) == ("returns", float, repr(expected))


@pytest.mark.parametrize("zs", [
    [NAN, 1.0], [1.0, NAN], [1.0, NAN, 3.0], [3.0, NAN, 1.0], [NAN, NAN, 2.0], [2.0, 1.0, NAN, 3.0, 0.5],
])
@pytest.mark.parametrize("mode, topk", [("max", 3), ("topk", 1), ("topk", 2), ("topk", 3)])
def test_nan_stays_where_sorted_puts_it(zs, mode, topk):
    assert outcome(part_score, zs, mode, topk) == outcome(model_score.part_score, zs, mode, topk)


# (zs, mode, topk, exception type); texts are compared with the model's.
ERRORS = [
    (None, "max", 3, TypeError),
    (5, "max", 3, TypeError),
    (["x"], "max", 3, ValueError),
    ([object()], "max", 3, TypeError),
    ([10**400], "max", 3, OverflowError),
    ([1.0], "topk", None, TypeError),
    ([1.0], "topk", "2.5", ValueError),
    ([1.0], "topk", NAN, ValueError),
    ([1.0], "topk", INF, OverflowError),
    ([1.0], "topk", [], TypeError),
]


@pytest.mark.parametrize("zs, mode, topk, error", ERRORS)
def test_errors_propagate(zs, mode, topk, error):
    expected = outcome(model_score.part_score, zs, mode, topk)
    assert expected[:2] == ("raises", error)
    assert outcome(part_score, zs, mode, topk) == expected


def test_mode_equality_errors_propagate():
    class BadEq:
        def __eq__(self, other):
            raise KeyError("eq")

    with pytest.raises(KeyError):
        part_score([1.0], BadEq())
    assert part_score([], BadEq()) == 0.0


def test_stop_iteration_from_a_conversion_hook():
    class Stops:
        def __float__(self):
            raise StopIteration("hook")

    with pytest.raises(RuntimeError) as caught:
        part_score([1.0, Stops(), 2.0])
    assert str(caught.value) == "generator raised StopIteration"
    assert type(caught.value.__cause__) is StopIteration
    assert caught.value.__cause__.args == ("hook",)


def test_stop_iteration_from_the_iterator_ends_the_input():
    class Two:
        def __init__(self):
            self.left = [1.0, 2.0]

        def __iter__(self):
            return self

        def __next__(self):
            if not self.left:
                raise StopIteration
            return self.left.pop()

    assert part_score(Two(), "topk", 5) == 1.5


def test_iterator_errors_propagate():
    def failing():
        yield 1.0
        raise LookupError("from the iterator")

    with pytest.raises(LookupError, match="from the iterator"):
        part_score(failing())


def test_failing_element_leaves_the_iterator_partly_consumed():
    zs = iter([1.0, "x", 3.0, 4.0])
    with pytest.raises(ValueError):
        part_score(zs)
    assert list(zs) == [3.0, 4.0]


def test_generator_is_consumed_completely():
    finished = []

    def scores():
        yield 1.0
        yield 2.0
        finished.append(True)

    assert part_score(scores(), "topk") == 1.5
    assert finished == [True]


def test_max_returns_the_first_largest_element_itself():
    x, y = float("1234.5"), float("1234.5")  # equal, distinct, not cached
    for zs in ([x], [0.5, x, 3.0], (x, -1.0), {"a": 1.0, "b": x}.values(), iter([x, 2.0]), [x, y],
               iter([x, y])):
        assert part_score(zs) is x
    assert part_score([y, x]) is y


# Inputs the fast path refuses, each made fresh for the extension and the model.
@pytest.mark.parametrize("make, mode, topk", [
    (lambda: [1.0, FloatSub(4.0), 2.0, 3.0], "topk", 2),
    (lambda: [1.0, 4.0, 2.0, FloatSub(3.0)], "max", 3),
    (lambda: iter(FOUR), "topk", 2),
    (lambda: (z for z in FOUR), "max", 3),
    (lambda: FOUR, StrSub("topk"), 2),
    (lambda: FOUR, StrSub("max"), 2),
    (lambda: FOUR, "topk", True),
    (lambda: FOUR, "topk", IntSub(2)),
    (lambda: FOUR, "topk", 2.0),
    (lambda: type("Scores", (list,), {})(FOUR), "topk", 3),
    (lambda: FOUR + [NAN], "topk", 2),
    (lambda: [1, 4, 2, 3], "topk", 2),
    (lambda: [1.0, FloatSub(-0.0), 0.0], "max", 3),
    (lambda: iter([-0.0, 0.0]), "max", 3),
    (lambda: iter([0.0, -0.0]), "topk", 2),
])
def test_literal_path_matches_the_model(make, mode, topk):
    expected = outcome(model_score.part_score, make(), mode, topk)
    assert expected[:2] == ("returns", float)
    assert outcome(part_score, make(), mode, topk) == expected


def test_fetched_builtins_are_the_ones_used():
    # sorted and sum are fetched once at load; later changes to builtins do not count.
    result = run_fresh("""
        import builtins
        calls = []
        real_sorted, real_sum = builtins.sorted, builtins.sum
        builtins.sorted = lambda values, **options: calls.append("sorted") or real_sorted(values, **options)
        builtins.sum = lambda values, *start: calls.append("sum") or real_sum(values, *start)
        import dorla.fusion as m
        builtins.sorted, builtins.sum = real_sorted, real_sum
        calls.clear()
        result = (m.part_score([1.0, 2.0, 3.0], "topk", 2), m.part_score([1.0, 5.0]), calls)
    """)
    assert result == (2.5, 5.0, ["sorted", "sum", "sorted"])


@pytest.mark.parametrize("replaced", ["sorted", "sum"])
def test_either_fetched_builtin_replaced_alone_is_called(replaced):
    result = run_fresh(f"""
        import builtins
        calls = []
        real = getattr(builtins, {replaced!r})
        setattr(builtins, {replaced!r}, lambda *args, **options: calls.append({replaced!r}) or real(*args, **options))
        import dorla.fusion as m
        setattr(builtins, {replaced!r}, real)
        calls.clear()
        result = (m.part_score([1.0, 2.0, 3.0], "topk", 2), calls)
    """)
    assert result == (2.5, [replaced])


@pytest.mark.parametrize("replacement, expected", [
    ("fake.sum", (21.0, math.sqrt(42.0))),  # named sum, in another module: answers 42.0
    ("builtins.max", (1.5, 2.0)),  # in the builtins module, under another name
    ("fake.sum_bound_to(builtins)", (21.0, math.sqrt(42.0))),  # bound to builtins, named sum
])
def test_a_built_in_that_is_not_the_builtins_sum_is_called(tmp_path, replacement, expected):
    fake = build_extension(tmp_path, "fake_math")
    result = run_fresh(f"""
        import builtins, dataclasses, importlib.util  # dataclasses imported with the real sum
        spec = importlib.util.spec_from_file_location("fake_math", {fake.__file__!r})
        fake = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(fake)
        real, builtins.sum = builtins.sum, {replacement}
        import dorla.fusion as m
        builtins.sum = real
        result = (m.part_score([1.0, 2.0, 3.0], "topk", 2), m.std_from_params({{"good_scores": [2.0, 4.0]}}, None))
    """)
    assert result == expected


# --- Differential tests against the model ---------------------------------------------

def containers(items):
    """Ways to pass the same elements: a fresh container each call."""
    return {
        "list": lambda: list(items),
        "tuple": lambda: tuple(items),
        "dict-values": lambda: {index: item for index, item in enumerate(items)}.values(),
        "generator": lambda: (item for item in items),
    }


def assert_same_as_model(items, kind, mode, topk):
    make = containers(items)[kind]
    expected = result_or_error(model_score.part_score, make(), mode, topk)
    actual = result_or_error(part_score, make(), mode, topk)
    assert comparable(actual) == comparable(expected)
    # An element the model hands back unchanged, the extension hands back too.
    if expected[0] == "returns" and any(expected[1] is item for item in items):
        assert actual[1] is expected[1]


# Mixed magnitudes make the order of the additions visible in the result.
plain_floats = st.floats(allow_nan=False) | st.sampled_from(
    [0.0, -0.0, 5e-324, -5e-324, 1e308, -1e308, 1e16, -1e16, 1.0, 0.1, 3.0])
plain_modes = st.sampled_from(["max", "topk", "mean", "", "TOPK"])
plain_topk = st.integers(-3, 12) | st.sampled_from([10**30, -(10**30), 2**63, -(2**63) - 1])
kinds = st.sampled_from(["list", "tuple", "dict-values", "generator"])


@given(st.lists(plain_floats, max_size=12), kinds, plain_modes, plain_topk)
def test_plain_floats_match_the_model(items, kind, mode, topk):
    assert_same_as_model(items, kind, mode, topk)


numeric_texts = st.floats().map(repr) | st.integers(-(10**6), 10**6).map(str) | st.sampled_from(
    ["x", "", " 2.5 ", "1_0", "nan", "-inf", "1e999", "0x10"])
elements = st.one_of(
    st.floats(),
    st.integers(-(10**20), 10**20),
    st.sampled_from([10**400, -(10**400)]),
    st.booleans(),
    numeric_texts,
    numeric_texts.map(str.encode),
    st.floats().map(FloatSub),
)
modes = st.one_of(plain_modes, st.none(), st.just(StrSub("topk")), st.integers(0, 2))
topks = st.one_of(
    plain_topk,
    st.floats(),
    st.booleans(),
    st.none(),
    st.sampled_from(["2", "-1", "2.5", "x", " 3 "]),
    st.integers(-3, 5).map(IntSub),
)


@given(st.lists(elements, max_size=10), kinds, modes, topks)
def test_mixed_inputs_match_the_model(items, kind, mode, topk):
    assert_same_as_model(items, kind, mode, topk)


# Long inputs: a short top list kept in one pass, and a partial sort for a large k.
@given(
    st.lists(st.sampled_from([0.0, -0.0, 1.0, 2.5, -3.0, 1e16, 1e-300]) | plain_floats, min_size=60, max_size=300),
    st.sampled_from(["list", "dict-values"]),
    st.sampled_from([2, 5, 63, 64, 65, 200, 10**6]),
)
def test_long_inputs_match_the_model(items, kind, topk):
    assert_same_as_model(items, kind, "topk", topk)


# Additions that round: the mean of the top k depends on how the interpreter's sum adds
# (left to right on 3.11, compensated from 3.12), and the one-pass path must follow it.
@given(
    st.lists(st.floats(-1e3, 1e3) | st.sampled_from([1e16, -1e16, 0.1, 1.0, 3.0]), min_size=2, max_size=80),
    st.sampled_from(["list", "tuple", "dict-values"]),
    st.integers(2, 80),
)
def test_topk_sums_as_the_interpreters_sum(items, kind, topk):
    assert_same_as_model(items, kind, "topk", topk)

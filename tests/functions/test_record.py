"""Fused: the class made at load, and as_details against the pure-Python model."""

import dataclasses
import math
import sys
import traceback
from types import SimpleNamespace

import pytest
from hypothesis import given
from hypothesis import strategies as st

from dorla import fusion
from tests.support import model_fusion
from tests.support.declared import FUSED_FIELDS, FUSED_SIGNATURE
from tests.support.stand_ins import Pairs, raised_text, result_or_error
from tests.support.subproc import run_fresh

Fused = fusion.Fused
as_details = Fused.as_details


def record(score=3.21456789, zs=None, hard_fails=None, verdict_ng=True):
    return Fused(verdict_ng, score, {"a": 1.23456789} if zs is None else zs, ["bc"] if hard_fails is None else hard_fails)


# --- The class -----------------------------------------------------------------------


def test_class_is_a_plain_dataclass_of_four_string_annotated_fields():
    assert Fused.__mro__ == (Fused, object) and type(Fused) is type
    assert (Fused.__module__, Fused.__name__, Fused.__qualname__) == ("dorla.fusion", "Fused", "Fused")
    assert list(Fused.__annotations__.items()) == list(FUSED_FIELDS.items())
    assert [(f.name, f.type) for f in dataclasses.fields(Fused)] == list(FUSED_FIELDS.items())
    assert Fused.__match_args__ == tuple(FUSED_FIELDS)
    assert Fused.__doc__ == FUSED_SIGNATURE
    params = Fused.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.frozen) == (True, True, True, False, False)
    ignored = {"__module__", "__qualname__", "__annotations__", "__dict__", "__weakref__",
               "__slotnames__"}  # cached by copyreg once a record is pickled
    # What this interpreter's dataclass gives any such class besides: __replace__ from
    # 3.13, and from 3.14 __annotate_func__, kept in the class once __annotate__ was
    # read (as pydoc and inspect do), for Fused and the probe alike.
    probe = dataclasses.dataclass(type("Probe", (), {"__annotations__": {"x": "int"}}))
    for cls in (Fused, probe):
        getattr(cls, "__annotate__", None)
    assert set(vars(Fused)) - ignored == {"as_details", "__init__", "__repr__", "__eq__", "__hash__", "__match_args__",
                                          "__dataclass_fields__", "__dataclass_params__", "__doc__"} | (
        set(vars(probe)) - ignored)


def test_records_compare_by_field_are_mutable_and_unhashable():
    first = Fused(True, 1.0, {"a": 1.0}, ["b"])
    assert first == Fused(verdict_ng=True, score=1.0, zs={"a": 1.0}, hard_fails=["b"])
    assert first != Fused(False, 1.0, {"a": 1.0}, ["b"])
    assert repr(first) == "Fused(verdict_ng=True, score=1.0, zs={'a': 1.0}, hard_fails=['b'])"
    first.score = "anything"
    assert first.score == "anything"
    with pytest.raises(TypeError, match="unhashable type: 'Fused'"):
        {first}
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'hard_fails'"):
        Fused(True, 1.0, {})


def test_fields_hold_the_objects_passed():
    zs, hard = {"a": 1}, ["b"]
    made = Fused("yes", "3", zs, hard)
    assert made.verdict_ng == "yes" and made.score == "3" and made.zs is zs and made.hard_fails is hard


# --- as_details as a function --------------------------------------------------------------


def test_as_details_is_a_module_function_that_binds_to_a_record():
    # Its attributes and binding errors are checked with the other functions' (test_calling).
    assert type(as_details) is type(fusion.fuse)
    bound = record().as_details
    assert bound.__func__ is as_details and bound.__self__ is not None


def test_as_details_accepts_self_by_keyword_and_any_object_with_the_attributes():
    duck = SimpleNamespace(score=1, zs={}, hard_fails=())
    assert as_details(self=duck) == {"part_score": 1, "z": {}, "hard_fails": []}


# --- Rendering ----------------------------------------------------------------------------


def test_renders_rounded_score_and_z_and_a_copy_of_hard_fails_in_order():
    made = record()
    details = made.as_details()
    assert list(details.items()) == [("part_score", 3.2146), ("z", {"a": 1.2346}), ("hard_fails", ["bc"])]
    details["hard_fails"].append("x")
    details["z"]["b"] = 0.0
    assert made.hard_fails == ["bc"] and made.zs == {"a": 1.23456789}


@pytest.mark.parametrize("count", [0, 1, 5, 6, 10, 11, 21, 22, 43, 90])
def test_rendered_dicts_are_the_size_the_models_are(count):
    # The dicts it makes grow as they are filled, as the model's do: no size of its own.
    made = record(zs={f"r{i}": i * 0.5 for i in range(count)})
    ours, theirs = made.as_details(), model_fusion.as_details(made)
    assert [sys.getsizeof(d) for d in (ours, ours["z"])] == [sys.getsizeof(d) for d in (theirs, theirs["z"])]


@pytest.mark.parametrize(
    "score, zs, hard_fails, expected",
    [
        (0.0, {}, [], {"part_score": 0.0, "z": {}, "hard_fails": []}),
        (3, {"a": 2, "b": True}, ("x", "y"), {"part_score": 3, "z": {"a": 2, "b": 1}, "hard_fails": ["x", "y"]}),
        (2.00006, {"a": -1.23456}, iter(["g"]), {"part_score": 2.0001, "z": {"a": -1.2346}, "hard_fails": ["g"]}),
        (math.inf, {"a": -math.inf}, "ab", {"part_score": math.inf, "z": {"a": -math.inf}, "hard_fails": ["a", "b"]}),
    ],
)
def test_rendering_table(score, zs, hard_fails, expected):
    details = as_details(SimpleNamespace(score=score, zs=zs, hard_fails=hard_fails))
    assert details == expected
    assert [type(v) for v in details["z"].values()] == [type(v) for v in expected["z"].values()]
    assert type(details["part_score"]) is type(expected["part_score"])


def test_nan_renders_as_nan_and_keys_are_the_same_objects():
    key = ("roi", 1)
    details = as_details(SimpleNamespace(score=math.nan, zs={key: math.nan}, hard_fails=[]))
    assert math.isnan(details["part_score"])
    (only_key, value), = details["z"].items()
    assert only_key is key and math.isnan(value)


class Reads:
    """A record whose attribute reads are logged."""

    def __init__(self, log, **values):
        self._log, self._values = log, values

    def __getattr__(self, name):
        self._log.append(name)
        if name not in self._values:
            raise AttributeError(name)
        return self._values[name]


class Rounds:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def __round__(self, digits):
        self.log.append(("round", self.name, digits))
        return self.name


def test_each_attribute_is_read_just_before_its_entry():
    log = []
    made = Reads(log, score=Rounds(log, "s"), zs={"a": Rounds(log, "a")}, hard_fails=["h"])
    assert as_details(made) == {"part_score": "s", "z": {"a": "a"}, "hard_fails": ["h"]}
    assert log == ["score", ("round", "s", 4), "zs", ("round", "a", 4), "hard_fails"]


class RoundRaises:
    def __round__(self, digits):
        raise ArithmeticError("no rounding here")


class ItemsDict(dict):
    def items(self):
        return [("replaced", 1.0)]


@pytest.mark.parametrize(
    "zs, expected",
    [
        (ItemsDict(a=5.0), {"replaced": 1.0}),
        (Pairs([["a", 1.0], iter(["b", 2.123456])]), {"a": 1.0, "b": 2.1235}),
        (Pairs([("a", 1.0), ("a", 2.0)]), {"a": 2.0}),
    ],
)
def test_zs_that_is_not_a_dict_goes_through_its_items(zs, expected):
    assert as_details(SimpleNamespace(score=0, zs=zs, hard_fails=[]))["z"] == expected


def ns(score=0, zs=None, hard_fails=(), **others):
    return lambda: SimpleNamespace(score=score, zs=zs() if callable(zs) else zs, hard_fails=hard_fails, **others)


@pytest.mark.parametrize(
    "make, error, text",
    [
        (ns(zs=None, hard_fails=None), AttributeError, "'NoneType' object has no attribute 'items'"),
        (ns(zs=[]), AttributeError, "'list' object has no attribute 'items'"),
        (ns(score=None, zs={}), TypeError, "type NoneType doesn't define __round__ method"),
        (ns(zs={"a": "1"}), TypeError, "type str doesn't define __round__ method"),
        (ns(zs={}, hard_fails=None), TypeError, "'NoneType' object is not iterable"),
        (lambda: SimpleNamespace(zs={}, hard_fails=[]), AttributeError,
         "'types.SimpleNamespace' object has no attribute 'score'"),
        (ns(zs=lambda: Pairs([("a", 1, 2)])), ValueError, "too many values to unpack (expected 2)"),
        (ns(zs=lambda: Pairs([["a"]])), ValueError, "need more than 1 value to unpack"),
        (ns(zs=lambda: Pairs([()])), ValueError, "need more than 0 values to unpack"),
        (ns(zs=lambda: Pairs([iter("abc")])), ValueError, "too many values to unpack (expected 2)"),
        (ns(zs=lambda: Pairs([iter("a")])), ValueError, "need more than 1 value to unpack"),
        (ns(zs=lambda: Pairs([iter("")])), ValueError, "need more than 0 values to unpack"),
        (ns(zs=lambda: Pairs([5])), TypeError, "'int' object is not iterable"),
        (ns(zs=lambda: Pairs([([], 1.0)])), TypeError, raised_text(lambda: {[]: 1.0})),
        (ns(zs=lambda: Pairs([("a", 1.0), ("b", RoundRaises())])), ArithmeticError, "no rounding here"),
    ],
)
@pytest.mark.parametrize("render", [as_details, model_fusion.as_details], ids=["extension", "model"])
def test_errors(render, make, error, text):
    with pytest.raises(error) as caught:
        render(make())
    assert type(caught.value) is error and str(caught.value) == text


def test_zs_none_fails_before_hard_fails_is_read():
    log = []
    with pytest.raises(AttributeError):
        as_details(Reads(log, score=1.0, zs=None, hard_fails=[]))
    assert log == ["score", "zs"]


class Grows:
    """A value whose rounding changes the dict being walked."""

    def __init__(self, zs, change):
        self.zs, self.change = zs, change

    def __round__(self, digits):
        self.change(self.zs)
        return 0


def _add(zs):
    zs["added"] = 1.0


def _swap(zs):
    del zs["a"]
    zs["c"] = 1.0


def _pop(zs):
    del zs["a"]


@pytest.mark.parametrize(
    "change, text",
    [
        (_add, "dictionary changed size during iteration"),
        (_pop, "dictionary changed size during iteration"),
        (_swap, "dictionary keys changed during iteration"),
    ],
)
@pytest.mark.parametrize("render", [as_details, model_fusion.as_details], ids=["extension", "model"])
def test_zs_changed_during_the_walk(render, change, text):
    zs = {"a": 2.0}
    zs["b"] = Grows(zs, change)
    with pytest.raises(RuntimeError) as caught:
        render(SimpleNamespace(score=0, zs=zs, hard_fails=[]))
    assert str(caught.value) == text


def test_failure_carries_the_traceback_entry():
    with pytest.raises(AttributeError) as caught:
        as_details(SimpleNamespace(score=0, zs=None, hard_fails=[]))
    last = traceback.extract_tb(caught.value.__traceback__)[-1]
    assert (last.name, last.filename) == ("dorla.fusion.Fused.as_details", "src/dorla/fusion")


def test_round_is_the_one_fetched_at_load(monkeypatch):
    import builtins

    monkeypatch.setattr(builtins, "round", lambda *args: "replaced")
    monkeypatch.setattr(fusion, "round", lambda *args: "replaced", raising=False)
    assert as_details(SimpleNamespace(score=1.23456, zs={"a": 2.0}, hard_fails=[])) == {
        "part_score": 1.2346, "z": {"a": 2.0}, "hard_fails": []}


class HalfUp(float):
    def __round__(self, digits):
        return ("own", digits)


def test_float_subclass_rounds_by_its_own_hook():
    details = as_details(SimpleNamespace(score=HalfUp(1.5), zs={"a": HalfUp(2.0), "b": 0.123456}, hard_fails=[]))
    assert details == {"part_score": ("own", 4), "z": {"a": ("own", 4), "b": 0.1235}, "hard_fails": []}


def test_round_replaced_before_load_is_the_one_used():
    result = run_fresh("""
        import builtins
        real = builtins.round
        builtins.round = lambda value, digits: ("replaced", real(value, digits))
        import dorla.fusion as fusion
        builtins.round = real
        result = fusion.fuse([]).as_details()["part_score"], fusion.Fused(False, 0.123456, {"a": 1.0}, []).as_details()
    """)
    assert result == (("replaced", 0.0), {"part_score": ("replaced", 0.1235), "z": {"a": ("replaced", 1.0)},
                                          "hard_fails": []})


# --- Differential: the extension against the model -------------------------------------------


values = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(10**30), max_value=10**30),
    st.booleans(),
    st.none(),
    st.sampled_from(["1.5", "x"]),
    st.builds(RoundRaises),
)
keys = st.one_of(st.sampled_from(["a", "b", "c"]), st.integers(-2, 2), st.tuples(st.sampled_from("ab")))
pair_elements = st.one_of(
    st.tuples(keys, values),
    st.lists(st.one_of(keys, values), min_size=0, max_size=3),
    st.tuples(keys, values, values),
)


@st.composite
def records(draw):
    """A plan for one record: (score, zs kind, zs content, hard_fails kind, hard_fails content)."""
    score = draw(values)
    zs_kind = draw(st.sampled_from(["dict", "pairs", "none"]))
    zs = draw(st.lists(st.tuples(keys, values), max_size=4)) if zs_kind == "dict" else draw(
        st.lists(pair_elements, max_size=4))
    hard_kind = draw(st.sampled_from(["list", "tuple", "generator", "none"]))
    hard = draw(st.lists(st.sampled_from(["a", "b", "c", 1]), max_size=3))
    return score, zs_kind, zs, hard_kind, hard


def build_record(plan):
    score, zs_kind, zs, hard_kind, hard = plan
    if zs_kind == "dict":
        zs_value = dict(zs)
    elif zs_kind == "pairs":
        zs_value = Pairs([list(p) if isinstance(p, list) else p for p in zs])
    else:
        zs_value = None
    hard_value = {"list": list, "tuple": tuple, "generator": lambda h: (x for x in h), "none": lambda h: None}[
        hard_kind](hard)
    return SimpleNamespace(score=score, zs=zs_value, hard_fails=hard_value)


@given(records())
def test_as_details_matches_the_model(plan):
    got = result_or_error(as_details, build_record(plan))
    expected = result_or_error(model_fusion.as_details, build_record(plan))
    assert model_fusion.same(got, expected), (got, expected)

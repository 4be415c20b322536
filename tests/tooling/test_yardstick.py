"""The benchmark's plain-Python yardstick (bench/pure_fusion.py) gives what the tests'
models give on the inputs a line hands the module: dicts of statistics, lists of
numbers, results with a details dict and a verdict, NaN and infinities among them.
The models are held to the extension elsewhere, so the yardstick cannot drift from
the module's behaviour unnoticed."""

import importlib.util
import math

from hypothesis import given
from hypothesis import strategies as st

from tests.support import model_fusion, model_normalise, model_score
from tests.support.stand_ins import Result, Verdict
from tests.support.tree import ROOT

_spec = importlib.util.spec_from_file_location("pure_fusion", ROOT / "bench" / "pure_fusion.py")
yardstick = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(yardstick)

# The values where the rules turn, drawn often; any float besides.
floats = st.sampled_from([math.nan, math.inf, -math.inf, 0.0, 3.0]) | st.floats(allow_nan=True, allow_infinity=True)
numbers = floats | st.integers(-10**6, 10**6)
# What a line's statistics hold besides numbers: text that may or may not read as one.
stored = numbers | st.none() | st.sampled_from(["1.5", " 2 ", "x", ""])
params = st.fixed_dictionaries({}, optional={
    "good_scores": st.lists(stored, max_size=6) | st.lists(stored, max_size=6).map(tuple) | stored,
    "good_score_mean": stored,
    "sigma": stored,
})
modes = st.sampled_from(["max", "topk"])
topks = st.integers(-2, 8)


def outcome(call, *args, **kwargs):
    """The call's result, or its exception's type and text."""
    try:
        return call(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001  (the texts are compared)
        return (type(exc), str(exc))


def record_fields(record):
    if isinstance(record, tuple):  # an exception
        return record
    return (record.verdict_ng, record.score, record.zs, record.hard_fails, record.as_details())


@given(params, numbers)
def test_std_from_params(stats, threshold):
    assert model_fusion.same(outcome(yardstick.std_from_params, stats, threshold),
                             outcome(model_normalise.std_from_params, stats, threshold))


@given(numbers, params, numbers)
def test_z_of(score, stats, threshold):
    assert model_fusion.same(outcome(yardstick.z_of, score, stats, threshold),
                             outcome(model_normalise.z_of, score, stats, threshold))


@given(st.lists(numbers, max_size=8), modes, topks)
def test_part_score(zs, mode, topk):
    assert model_fusion.same(outcome(yardstick.part_score, zs, mode=mode, topk=topk),
                             outcome(model_score.part_score, zs, mode=mode, topk=topk))


details = st.none() | st.just({}) | st.fixed_dictionaries({"z": stored})
verdicts = st.none() | st.sampled_from(["OK", "NG", "", "ok"]).map(Verdict)


@st.composite
def results(draw):
    if draw(st.booleans()):
        return Result(draw(details), draw(verdicts))
    return Result(draw(details))  # no verdict attribute at all


@given(st.lists(st.tuples(st.sampled_from("abcd"), results()), max_size=6), floats, modes, topks)
def test_fuse(items, threshold, mode, topk):
    assert model_fusion.same(
        record_fields(outcome(yardstick.fuse, items, threshold=threshold, mode=mode, topk=topk)),
        record_fields(outcome(model_fusion.fuse, items, threshold=threshold, mode=mode, topk=topk)))


def test_a_nan_z_fails_the_part_whatever_its_verdict():
    items = [("a", Result({"z": math.nan}, Verdict("OK"))), ("b", Result({"z": 1.0}, Verdict("OK")))]
    record = yardstick.fuse(items)
    assert (record.verdict_ng, record.zs, record.hard_fails) == (True, {"b": 1.0}, ["a"])

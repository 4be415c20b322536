"""The shortcuts of the common cases give what the steps as written give, down to
which of equal values is returned: part_score's largest of a list or tuple, and
fuse's largest z kept while storing."""

import math
from types import SimpleNamespace

import pytest

from dorla import fusion
from tests.support import model_fusion, model_score

NAN = math.nan


class Name(str):
    pass


def fresh(text):
    """An equal str that is not the same object."""
    return "".join(list(text))


def scored(z):
    return SimpleNamespace(details={"z": z}, verdict=None)


ZS = {
    "equal largest, +0 first": [0.0, -0.0],
    "equal largest, -0 first": [-0.0, 0.0],
    "largest last": [1.0, 2.0, 3.0],
    "largest first": [3.0, 2.0, 3.0],
    "one": [-1.5],
    "nan inside": [1.0, NAN, 2.0],
    "nan first": [NAN, 1.0],
    "int inside": [1.0, 2, 1.5],
    "infinities": [-math.inf, math.inf, math.inf],
}


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("zs", ZS.values(), ids=ZS.keys())
@pytest.mark.parametrize("mode", ["max", fresh("max"), "topk", fresh("topk"), Name("topk"), "other"])
def test_part_score_returns_the_model_object(zs, container, mode):
    values = container(zs)
    got, expected = fusion.part_score(values, mode, 2), model_score.part_score(values, mode, 2)
    assert repr(got) == repr(expected)
    if any(expected is v for v in values):  # the model hands back the very element
        assert got is expected


PAIRS = {
    "equal largest, +0 first": [("a", 0.0), ("b", -0.0)],
    "equal largest, -0 first": [("a", -0.0), ("b", 0.0)],
    "the largest replaced by a smaller": [("a", 3.0), ("b", 1.0), ("a", 0.5)],
    "a smaller replaced by the largest": [("a", 0.5), ("b", 1.0), ("a", 3.0)],
    "an equal name of another object": [("a", 3.0), ("b", 1.0), (fresh("a"), 0.5)],
    "names of a str subclass": [(Name("a"), 1.0), (Name("b"), 2.0)],
    "names of other types": [(1, 2.0), ((), 1.0)],
    "no z at all": [],
}


@pytest.mark.parametrize("shape", [tuple, list])
@pytest.mark.parametrize("pairs", PAIRS.values(), ids=PAIRS.keys())
@pytest.mark.parametrize("mode", ["max", fresh("max"), "topk"])
def test_fuse_score_is_the_model_one(pairs, shape, mode):
    items = [shape((name, scored(z))) for name, z in pairs]
    got = fusion.fuse(items, mode=mode, topk=2)
    expected = model_fusion.fuse(items, mode=mode, topk=2)
    assert repr(got.score) == repr(expected.score)
    assert list(got.zs.items()) == list(expected.zs.items())
    if mode != "topk" and got.zs:
        assert any(got.score is v for v in got.zs.values())

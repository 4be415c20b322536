"""No reference kept or dropped, counted over the whole interpreter.

A debug interpreter (built with Py_DEBUG, as `make test-debug` runs) counts every
reference it hands out in `sys.gettotalrefcount()`. Each case calls one public
entry point a thousand times, three times over, on a hostile input (hooks that raise, mappings that
are not dicts, values that are new objects at every read, wrong types, NaN,
subclasses of the built-in types) and the total must not move: unlike the
per-object counts of test_leaks.py, this also sees a reference kept to an object
that a hook made during the call. Other interpreters have no such count and skip.
"""

import collections.abc
import gc
import math
import sys
import types

import pytest

import dorla.fusion as fusion
from tests.support.stand_ins import FloatsTo, FloatSub, IntSub, ListSub, Pairs, Result, StrSub, TupleSub, Verdict

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="sys.gettotalrefcount exists on debug interpreters only")

WARMUP = 50
ROUNDS = 1000
# A reference kept or dropped per call moves the total by a thousand; what the
# interpreter itself settles (caches, the loop's own objects) stays far below this.
SLACK = 50
NAN = float("nan")


class Boom(Exception):
    pass


class Raising:
    """Raises from every conversion, comparison and read."""

    def get(self, key, default=None):
        raise Boom()

    def __float__(self):
        raise Boom()

    def __index__(self):
        raise Boom()

    def __round__(self, digits=None):
        raise Boom()

    def __eq__(self, other):
        raise Boom()

    def __iter__(self):
        raise Boom()

    __hash__ = object.__hash__


class FreshGet:
    """A mapping through `get` alone that hands out a new copy of the value at each
    read: a reference kept to what `get` returned shows in the total only."""

    def __init__(self, values):
        self.values = values

    def get(self, key, default=None):
        if key not in self.values:
            return default
        value = self.values[key]
        return list(value) if isinstance(value, list) else float(value) if isinstance(value, float) else value


class ReadOnly(collections.abc.Mapping):
    """A registered Mapping that is not a dict."""

    def __init__(self, values):
        self.values = values

    def __getitem__(self, key):
        return self.values[key]

    def __iter__(self):
        return iter(self.values)

    def __len__(self):
        return len(self.values)


class DictWithGet(dict):
    """A dict whose own `get` answers, and makes a new float each time."""

    def get(self, key, default=None):
        value = super().get(key, default)
        return FloatSub(value) if type(value) is float else value


class DictSub(dict):
    pass


class Proxy:
    """Claims to be a list through __class__ and forwards iteration and length."""

    def __init__(self, values):
        self.values = values

    @property
    def __class__(self):
        return list

    def __iter__(self):
        return iter(self.values)

    def __len__(self):
        return len(self.values)


def stats(scores, mean=1.5, sigma=2.0):
    return {"good_scores": scores, "good_score_mean": mean, "sigma": sigma}


STD_FROM_PARAMS = [
    ("dict", lambda: ({"good_scores": [1.0, 2.0, 4.5]}, 3.0), None),
    ("fresh-get", lambda: (FreshGet(stats([1.0, 2.0, 4.5])), 3.0), None),
    ("fresh-get-back", lambda: (FreshGet({"good_score_mean": 1.0, "sigma": 2.0}), 7.0), None),
    ("mapping", lambda: (ReadOnly(stats((1.0, 3.0))), 3.0), None),
    ("mappingproxy", lambda: (types.MappingProxyType(stats([1.0, 3.0])), 3.0), None),
    ("dict-own-get", lambda: (DictWithGet(good_score_mean=1.0, sigma=2.0), 7.0), None),
    ("dict-subclass", lambda: (DictSub(good_scores=ListSub([FloatSub(1.0), IntSub(3)])), 3.0), None),
    ("tuple-subclass", lambda: ({"good_scores": TupleSub((StrSub("1.5"), 2.5))}, 3.0), None),
    ("list-proxy", lambda: ({"good_scores": Proxy([1.0, 2.0])}, 3.0), None),
    ("nan-scores", lambda: ({"good_scores": [NAN, 1.0, 2.0]}, 3.0), None),
    ("nan-sigma", lambda: (stats(None, sigma=NAN), NAN), None),
    ("get-raises", lambda: (Raising(), 3.0), Boom),
    ("no-get", lambda: ([1.0, 2.0], 3.0), AttributeError),
    ("score-raises", lambda: ({"good_scores": [1.0, Raising()]}, 3.0), Boom),
    ("score-hook-raises", lambda: ({"good_scores": [1.0, FloatsTo(Boom())]}, 3.0), Boom),
    ("scores-neither-list-nor-tuple", lambda: (stats(Raising()), 3.0), None),
    ("threshold-raises", lambda: (stats(None), Raising()), Boom),
    ("threshold-wrong-type", lambda: (stats(None), object()), TypeError),
    ("threshold-unparsable", lambda: (stats(None), "x1"), ValueError),
]

Z_OF = [
    ("dict", lambda: (5.0, stats([1.0, 2.0, 4.0]), 3.0), None),
    ("fresh-get", lambda: (5.0, FreshGet(stats([1.0, 2.0, 4.0])), 3.0), None),
    ("fresh-get-back", lambda: (FloatSub(5.0), FreshGet({"good_score_mean": 1.0, "sigma": 2.0}), 7.0), None),
    ("mapping", lambda: ("5.0", ReadOnly(stats(None)), 7.0), None),
    ("dict-own-get", lambda: (5.0, DictWithGet(good_score_mean=1.0, sigma=2.0), 7.0), None),
    ("nan-score", lambda: (NAN, stats(None), 7.0), None),
    ("nan-mean", lambda: (5.0, stats(None, mean=NAN), 7.0), None),
    ("no-mean", lambda: (5.0, FreshGet({"sigma": 2.0}), 7.0), None),
    ("get-raises", lambda: (5.0, Raising(), 7.0), Boom),
    ("score-raises", lambda: (Raising(), stats(None), 7.0), Boom),
    ("score-wrong-type", lambda: ([5.0], stats(None), 7.0), TypeError),
    ("mean-raises", lambda: (5.0, stats(None, mean=Raising()), 7.0), Boom),
    ("params-none", lambda: (5.0, None, 7.0), AttributeError),
]

PART_SCORE = [
    ("list", lambda: ([1.5, -2.0, 0.25],), None),
    ("topk-subclasses", lambda: (ListSub([FloatSub(1.5), IntSub(2), StrSub("0.5")]), StrSub("topk"), IntSub(2)), None),
    ("generator-topk", lambda: ((value for value in [1.0, 2.0, 3.0]), "topk", 5), None),
    ("nan", lambda: ([NAN, 1.0, 2.0],), None),
    ("nan-topk", lambda: ([1.0, NAN, 2.0], "topk", 2), None),
    ("values-view", lambda: ({"a": 1.5, "b": FloatSub(2.5)}.values(),), None),
    ("hooks", lambda: ([FloatsTo(1.5), FloatsTo(2.5)],), None),
    ("value-raises", lambda: ([1.0, Raising()],), Boom),
    ("hook-raises", lambda: ([1.0, FloatsTo(Boom())],), Boom),
    ("iteration-raises", lambda: (Raising(),), Boom),
    ("mode-eq-raises", lambda: ([1.0], Raising()), Boom),
    ("topk-raises", lambda: ([1.0], "topk", Raising()), Boom),
    ("topk-str", lambda: ([1.0, 2.0], "topk", StrSub("3")), None),
    ("topk-wrong-type", lambda: ([1.0], "topk", [3]), TypeError),
    ("not-iterable", lambda: (3.0,), TypeError),
    ("unconvertible", lambda: ([1.0, object()],), TypeError),
]


def rois():
    return [
        ("dict", Result({"z": 1.25})),
        ("fresh-get", Result(FreshGet({"z": 2.5}))),
        ("mapping", Result(ReadOnly({"z": FloatSub(0.5)}))),
        ("dict-own-get", Result(DictWithGet(z=0.75))),
        (StrSub("hook"), Result(DictSub(z=FloatsTo(-0.5)))),
        ("nan", Result({"z": NAN}, Verdict("OK"))),
        ("no-z-ok", Result(FreshGet({}), Verdict("OK"))),
        ("no-z-ng", Result(None, Verdict(StrSub("NG")))),
        ("unusable", Result({"z": "x1"}, Verdict("NG"))),
        ["as-list", Result({"z": object()})],
    ]


FUSE = [
    ("mixed", lambda: (rois(),), {}, None),
    ("mixed-topk", lambda: (rois(),), {"threshold": FloatSub(0.5), "mode": StrSub("topk"), "topk": IntSub(2)}, None),
    ("generator", lambda: ((pair for pair in rois()),), {}, None),
    ("nan-threshold", lambda: ([("a", Result({"z": 1.0}))],), {"threshold": NAN}, ValueError),
    ("details-get-raises", lambda: ([("a", Result(Raising()))],), {}, Boom),
    ("details-without-get", lambda: ([("a", Result([1.0]))],), {}, AttributeError),
    ("z-raises", lambda: ([("a", Result({"z": Raising()}))],), {}, Boom),
    ("verdict-eq-raises", lambda: ([("a", Result(None, Verdict(Raising())))],), {}, Boom),
    ("pair-too-short", lambda: ([("a",)],), {}, ValueError),
    ("pair-not-iterable", lambda: ([3],), {}, TypeError),
    ("items-raise", lambda: (Raising(),), {}, Boom),
    ("unhashable-name", lambda: ([([1], Result({"z": 1.0}))],), {}, TypeError),
    ("threshold-raises", lambda: ([("a", Result({"z": 1.0}))],), {"threshold": Raising()}, Boom),
    ("topk-raises", lambda: ([("a", Result({"z": 1.0}))],), {"mode": "topk", "topk": Raising()}, Boom),
    ("unexpected-keyword", lambda: ([],), {"k": 1}, TypeError),
]

FUSED = [
    ("positional", lambda: (True, 1.5, {"a": 1.0}, ["b"]), {}, None),
    ("keywords", lambda: (), {"verdict_ng": False, "score": FloatSub(NAN), "zs": DictSub(), "hard_fails": ListSub()},
     None),
    ("any-objects", lambda: (Raising(), Raising(), Raising(), Raising()), {}, None),
    ("missing", lambda: (True, 1.5), {}, TypeError),
    ("too-many", lambda: (True, 1.5, {}, [], None), {}, TypeError),
    ("twice", lambda: (True,), {"verdict_ng": True, "score": 1.0, "zs": {}, "hard_fails": []}, TypeError),
    ("unexpected-keyword", lambda: (True, 1.5, {}, []), {"extra": 1}, TypeError),
]


class Record:
    """Any object with the three attributes as_details reads."""

    def __init__(self, score, zs, hard_fails):
        self.score = score
        self.zs = zs
        self.hard_fails = hard_fails


AS_DETAILS = [
    ("record", lambda: (fusion.Fused(True, 3.21456789, {"a": 1.23456789}, ["b"]),), None),
    ("subclasses", lambda: (fusion.Fused(False, FloatSub(2.5), DictSub(a=FloatSub(1.0)), ListSub(["b"])),), None),
    ("nan", lambda: (Record(NAN, {"a": NAN, "b": math.inf}, ()),), None),
    ("int-score", lambda: (Record(IntSub(300), {}, (name for name in ["a"])),), None),
    ("items-pairs", lambda: (Record(1.0, Pairs([["a", 1.5], ("b", FloatSub(2.5))]), []),), None),
    ("round-raises", lambda: (Record(Raising(), {}, []),), Boom),
    ("value-raises", lambda: (Record(1.0, {"a": Raising()}, []),), Boom),
    ("zs-none", lambda: (Record(1.0, None, []),), AttributeError),
    ("value-unroundable", lambda: (Record(1.0, {"a": "x1"}, []),), TypeError),
    ("hard-fails-raise", lambda: (Record(1.0, {}, Raising()),), Boom),
    ("pair-too-long", lambda: (Record(1.0, Pairs([["a", 1.5, None]]), []),), ValueError),
    ("no-record", lambda: (None,), AttributeError),
]


def cases():
    for name, make, error in STD_FROM_PARAMS:
        yield pytest.param(fusion.std_from_params, make, {}, error, id=f"std_from_params-{name}")
    for name, make, error in Z_OF:
        yield pytest.param(fusion.z_of, make, {}, error, id=f"z_of-{name}")
    for name, make, error in PART_SCORE:
        yield pytest.param(fusion.part_score, make, {}, error, id=f"part_score-{name}")
    for name, make, kwargs, error in FUSE:
        yield pytest.param(fusion.fuse, make, kwargs, error, id=f"fuse-{name}")
    for name, make, kwargs, error in FUSED:
        yield pytest.param(fusion.Fused, make, kwargs, error, id=f"Fused-{name}")
    for name, make, error in AS_DETAILS:
        yield pytest.param(fusion.Fused.as_details, make, {}, error, id=f"as_details-{name}")


def call(function, make, kwargs, error):
    """One call on new inputs (a generator is used up by one call); the expected
    exception is caught, any other outcome fails."""
    args = make()
    try:
        function(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - compared with the expected type
        if error is None or not isinstance(exc, error):
            raise
    else:
        assert error is None, f"expected {error.__name__}"


def growth(function, make, kwargs, error):
    """How far the interpreter's total reference count moved over ROUNDS calls."""
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(ROUNDS):
        call(function, make, kwargs, error)
    gc.collect()
    return sys.gettotalrefcount() - before


@pytest.mark.parametrize(("function", "make", "kwargs", "error"), list(cases()))
def test_the_total_reference_count_stays_put(function, make, kwargs, error):
    for _ in range(WARMUP):
        call(function, make, kwargs, error)
    # The smallest of three: one round that meets a cache being filled or a
    # collection does not fail the case, a steady leak moves all three.
    grown = [growth(function, make, kwargs, error) for _ in range(3)]
    assert min(abs(change) for change in grown) < SLACK, grown

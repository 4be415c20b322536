"""No reference or memory leak, on success paths and on every error path.

Each case calls one function a few thousand times after a warm-up; the number of
allocated blocks must stay put and so must the reference count of every input
object, of the captured defaults and of the module's namespace values.
"""

import gc
import sys
import types

import pytest

import dorla.fusion as fusion
from tests.support.stand_ins import FloatsTo, Pairs, Result, Verdict

WARMUP = 200
ROUNDS = 3000
# A leak of one object per call shows as thousands of blocks; caches warmed up
# during the first rounds stay far below this.
BLOCK_SLACK = 100


class Boom(Exception):
    """A hook's own exception; a new instance per raise, so no traceback piles up."""


def fresh(text):
    """A new, uninterned str equal to `text` (counts of literals are shared)."""
    return "".join(list(text))


def num(text):
    """A new float object."""
    return float(text)


class Raising:
    """Raises a new Boom from every numeric conversion, from comparison and from `get`."""

    def get(self, key):
        raise Boom()

    def __float__(self):
        raise Boom()

    def __int__(self):
        raise Boom()

    def __eq__(self, other):
        raise Boom()

    __hash__ = object.__hash__


class StopsInFloat:
    def __float__(self):
        raise StopIteration


class Reiterable:
    """An iterable whose iterator yields `values`, then raises `error` if given."""

    def __init__(self, values, error=None):
        self.values = values
        self.error = error

    def __iter__(self):
        yield from self.values
        if self.error:
            raise self.error()


class Mapping:
    """A mapping that is no dict: read through its own get, which returns what it holds."""

    def __init__(self, **entries):
        self.entries = entries

    def get(self, key, default=None):
        return self.entries.get(key, default)


class DictSub(dict):
    pass


def part_score_cases():
    return [
        ("max-floats", lambda: ([num("1.5"), num("-2.0"), num("0.25")],), {}, None),
        ("topk-floats", lambda: ([num("1.5"), num("-2.0"), num("0.25")], fresh("topk"), int("1000")), {}, None),
        ("tuple-topk-kw", lambda: ((num("1.5"), num("2.5")),), {"mode": fresh("topk"), "topk": num("2.9")}, None),
        ("values-view", lambda: ({fresh("roi-a"): num("1.5"), fresh("roi-b"): num("4.5")}.values(),), {}, None),
        ("long-topk-large-k", lambda: ([num(str(i % 97)) for i in range(700)], fresh("topk"), int("300")), {}, None),
        ("strings-topk", lambda: ([fresh("1.5"), fresh(" 2.5 "), num("nan")], fresh("topk")), {}, None),
        ("hooks", lambda: (Reiterable([FloatsTo(num("7.5")), num("1.25")]),), {}, None),
        ("empty-any-mode", lambda: ([], None, None), {}, None),
        ("not-iterable", lambda: (None,), {}, TypeError),
        ("unparsable", lambda: ([num("1.0"), fresh("x1")],), {}, ValueError),
        ("unconvertible", lambda: ([object()],), {}, TypeError),
        ("float-hook-raises", lambda: ([num("1.0"), Raising()],), {}, Boom),
        ("float-hook-stops", lambda: ([StopsInFloat()],), {}, RuntimeError),
        ("iterator-raises", lambda: (Reiterable([num("1.0")], Boom),), {}, Boom),
        ("mode-eq-raises", lambda: ([num("1.0")], Raising()), {}, Boom),
        ("topk-none", lambda: ([num("1.0")], fresh("topk"), None), {}, TypeError),
        ("topk-int-raises", lambda: ([num("1.0")], fresh("topk"), Raising()), {}, Boom),
    ]


def scores(*texts):
    return [num(text) if text[0].isdigit() or text[0] == "-" else fresh(text) for text in texts]


def back(mean="1.5", sigma="2.0"):
    return {"good_score_mean": num(mean), "sigma": num(sigma)}


def std_from_params_cases():
    return [
        ("direct", lambda: ({"good_scores": scores("1.0", "2.0", "4.5")}, None), {}, None),
        ("direct-long", lambda: ({"good_scores": [num(str(i % 89)) for i in range(700)]}, None), {}, None),
        ("direct-long-overflow", lambda: ({"good_scores": [num("1.0")] * 600 + [num("1e200")]}, None), {},
         OverflowError),
        ("direct-strings", lambda: ({"good_scores": tuple(scores("1.5", " 2.5 "))}, None), {}, None),
        ("direct-hooks", lambda: ({"good_scores": [FloatsTo(num("1.5")), num("3.5")]}, None), {}, None),
        ("back", lambda: (back(), num("7.0")), {}, None),
        ("mapping-direct", lambda: (Mapping(good_scores=scores("1.0", "2.0", "4.5")), None), {}, None),
        ("mapping-back", lambda: (Mapping(**back()), num("7.0")), {}, None),
        ("dict-subclass-back", lambda: (DictSub(back()), num("7.0")), {}, None),
        ("discarded-then-back", lambda: ({"good_scores": scores("1.0", "x1"), **back()}, num("7.0")), {}, None),
        ("equal-then-back", lambda: ({"good_scores": scores("3.0", "3.0"), **back()}, fresh("7.5")), {}, None),
        ("none", lambda: ({"good_scores": scores("3.0", "3.0")}, num("7.0")), {}, None),
        ("sigma-zero", lambda: (back(sigma="0.0"), fresh("x1")), {}, None),
        ("no-get", lambda: (None, num("1.0")), {}, AttributeError),
        ("get-raises", lambda: (Raising(), num("1.0")), {}, Boom),
        ("score-overflow", lambda: ({"good_scores": [num("1.0"), int("1" * 400)]}, None), {}, OverflowError),
        ("square-overflow", lambda: ({"good_scores": scores("1e200", "-1e200")}, None), {}, OverflowError),
        ("score-hook-raises", lambda: ({"good_scores": [num("1.0"), Raising()]}, None), {}, Boom),
        ("mean-hook-raises", lambda: ({"good_score_mean": Raising(), "sigma": num("2.0")}, None), {}, Boom),
        ("threshold-unparsable", lambda: (back(), fresh("x1")), {}, ValueError),
        ("threshold-hook-raises", lambda: (back(), Raising()), {}, Boom),
    ]


def z_of_cases():
    return [
        ("back", lambda: (num("5.0"), back(), num("7.0")), {}, None),
        ("mapping-back", lambda: (num("5.0"), Mapping(**back()), num("7.0")), {}, None),
        ("direct", lambda: (fresh("5.0"), {"good_scores": scores("1.0", "2.0", "4.0"), **back()}, None), {}, None),
        ("no-mean", lambda: (num("5.0"), {"sigma": num("2.0")}, num("7.0")), {}, None),
        ("no-spread", lambda: (fresh("x1"), back(sigma="-1.0"), num("7.0")), {}, None),
        ("no-get", lambda: (num("5.0"), None, num("7.0")), {}, AttributeError),
        ("get-raises", lambda: (num("5.0"), Raising(), num("7.0")), {}, Boom),
        ("mean-overflow", lambda: (num("5.0"), {"good_score_mean": int("1" * 400)}, num("7.0")), {}, OverflowError),
        ("score-unparsable", lambda: (fresh("x1"), back(), num("7.0")), {}, ValueError),
        ("score-hook-raises", lambda: (Raising(), back(), num("7.0")), {}, Boom),
        ("threshold-none", lambda: (num("5.0"), back(), None), {}, TypeError),
    ]


def rois():
    """Every kind of ROI: usable z (float, str, hook), no z with passing, failing
    and missing verdicts, an unusable z, a pair given as a list."""
    return [
        (fresh("roi-a"), Result({fresh("zz"): num("1.0"), "z": num("1.25")})),
        (fresh("roi-b"), Result({"z": fresh("2.5")}, Verdict(fresh("NG")))),
        [fresh("roi-c"), Result({"z": FloatsTo(num("-0.5"))})],
        (fresh("roi-d"), Result(None, Verdict(fresh("OK")))),
        (fresh("roi-e"), Result({"z": None}, Verdict(fresh("NG")))),
        (fresh("roi-f"), Result({"z": fresh("x1")})),
        (fresh("roi-g"), Result({"z": object()})),
        (fresh("roi-h"), Result(0, Verdict(None))),
    ]


def fuse_cases():
    return [
        ("mixed", lambda: (rois(),), {}, None),
        ("mixed-topk", lambda: (rois(),), {"threshold": num("0.5"), "mode": fresh("topk"), "topk": num("2.5")}, None),
        ("iterable-pairs", lambda: (Reiterable([Reiterable([fresh("roi-a"), Result({"z": num("3.5")})])]),), {}, None),
        ("mapping-details", lambda: ([(fresh("roi-a"), Result(Mapping(z=num("1.5"))))],), {}, None),
        ("mapping-details-no-z", lambda: ([(fresh("roi-a"), Result(Mapping(), Verdict(fresh("NG"))))],), {}, None),
        ("dict-subclass-details", lambda: ([(fresh("roi-a"), Result(DictSub(z=num("1.5"))))],), {}, None),
        ("only-z", lambda: ([(fresh("roi-a"), Result({"z": num("3.5")}))],), {"threshold": fresh("3.25")}, None),
        ("hard-ignores-threshold", lambda: (rois(),), {"threshold": fresh("x1")}, None),
        ("not-iterable", lambda: (None,), {}, TypeError),
        ("too-many", lambda: ([(fresh("roi-a"), Result(None), None)],), {}, ValueError),
        ("too-few", lambda: ([(fresh("roi-a"),)],), {}, ValueError),
        ("iterable-too-many", lambda: ([Reiterable([fresh("roi-a"), Result(None), None])],), {}, ValueError),
        ("iterable-too-few", lambda: ([Reiterable([fresh("roi-a")])],), {}, ValueError),
        ("pair-raises", lambda: ([Reiterable([fresh("roi-a")], Boom)],), {}, Boom),
        ("no-details", lambda: ([(fresh("roi-a"), object())],), {}, AttributeError),
        ("details-without-get", lambda: ([(fresh("roi-a"), Result([num("1.0")]))],), {}, AttributeError),
        ("z-overflow", lambda: ([(fresh("roi-a"), Result({"z": int("1" * 400)}))],), {}, OverflowError),
        ("z-hook-raises", lambda: ([(fresh("roi-a"), Result({"z": Raising()}))],), {}, Boom),
        ("unhashable-name", lambda: ([([num("1.0")], Result({"z": num("1.0")}))],), {}, TypeError),
        ("verdict-str", lambda: ([(fresh("roi-a"), Result(None, fresh("OK")))],), {}, AttributeError),
        ("verdict-ne-raises", lambda: ([(fresh("roi-a"), Result(None, Verdict(Raising())))],), {}, Boom),
        ("threshold-unparsable", lambda: ([(fresh("roi-a"), Result({"z": num("1.0")}))],),
         {"threshold": fresh("x1")}, ValueError),
        ("topk-none", lambda: ([(fresh("roi-a"), Result({"z": num("1.0")}))],),
         {"mode": fresh("topk"), "topk": None}, TypeError),
    ]


class Flipping:
    """Rounds to a float while adding a key to, or removing it from, `zs`."""

    def __init__(self, zs):
        self.zs = zs
        self.key = fresh("flip")

    def __round__(self, digits=None):
        if self.key in self.zs:
            del self.zs[self.key]
        else:
            self.zs[self.key] = num("0.5")
        return num("1.5")


class Record:
    """Any object with the three attributes as_details reads."""

    def __init__(self, score, zs, hard_fails):
        self.score = score
        self.zs = zs
        self.hard_fails = hard_fails


def flipping_record():
    zs = {fresh("roi-a"): num("1.0")}
    zs[fresh("roi-b")] = Flipping(zs)
    return Record(num("2.0"), zs, [])


def as_details_cases():
    return [
        ("record", lambda: (fusion.Fused(True, num("3.21456789"), {fresh("roi-a"): num("1.23456789")},
                                   [fresh("roi-b")]),), {}, None),
        ("hooks", lambda: (Record(RoundsTo(num("1.0")), {fresh("roi-a"): RoundsTo(num("0.5"))},
                                  Reiterable([fresh("roi-b")])),), {}, None),
        ("items-pairs", lambda: (Record(num("1.0"), Pairs([[fresh("roi-a"), num("1.5")]]), []),), {}, None),
        ("int-score", lambda: (Record(int("300"), {}, []),), {}, None),
        ("zs-none", lambda: (Record(num("1.0"), None, []),), {}, AttributeError),
        ("value-unroundable", lambda: (Record(num("1.0"), {fresh("roi-a"): fresh("x1")}, []),), {}, TypeError),
        ("round-raises", lambda: (Record(RoundsTo(Boom), {}, []),), {}, Boom),
        ("hard-fails-none", lambda: (Record(num("1.0"), {}, None),), {}, TypeError),
        ("pair-too-long", lambda: (Record(num("1.0"), Pairs([[fresh("roi-a"), num("1.5"), None]]), []),), {},
         ValueError),
        ("pair-too-short", lambda: (Record(num("1.0"), Pairs([[fresh("roi-a")]]), []),), {}, ValueError),
        ("size-changes", lambda: (flipping_record(),), {}, RuntimeError),
    ]


class RoundsTo:
    """Rounds to `value`, or raises it when it is an exception class."""

    def __init__(self, value):
        self.value = value

    def __round__(self, digits=None):
        if isinstance(self.value, type):
            raise self.value()
        return self.value


def binding_cases():
    # Binding errors on every function: the body never runs.
    return [
        ("part_score", "no-args", lambda: (), {}, TypeError),
        ("part_score", "too-many", lambda: ([], fresh("max"), num("1"), num("2")), {}, TypeError),
        ("part_score", "kw-only-mode", lambda: (), {"mode": fresh("max")}, TypeError),
        ("part_score", "unexpected-kw", lambda: ([],), {"k": num("1")}, TypeError),
        ("part_score", "multiple-values", lambda: ([],), {"zs": []}, TypeError),
        ("std_from_params", "too-many", lambda: ({}, num("1"), num("2")), {}, TypeError),
        ("std_from_params", "missing", lambda: (), {"params": {}}, TypeError),
        ("z_of", "missing", lambda: (num("1"),), {"threshold": num("2")}, TypeError),
        ("z_of", "unexpected-kw", lambda: (num("1"), {}, num("2")), {"k": num("1")}, TypeError),
        ("fuse", "too-many", lambda: ([], []), {}, TypeError),
        ("fuse", "kw-only-threshold", lambda: (), {"threshold": num("1")}, TypeError),
        ("fuse", "multiple-values", lambda: ([],), {"items": []}, TypeError),
        ("fuse", "unexpected-kw", lambda: ([],), {"k": num("1")}, TypeError),
        ("Fused.as_details", "no-args", lambda: (), {}, TypeError),
        ("Fused.as_details", "too-many", lambda: (Record(num("1.0"), {}, []), num("1")), {}, TypeError),
        ("Fused.as_details", "non-str-keyword", lambda: (), {1: num("1")}, TypeError),
        ("part_score", "non-str-keyword", lambda: ([],), {2: num("1")}, TypeError),
    ]


CASES = [pytest.param("part_score", make, kwargs, error, id=f"part_score-{name}")
         for name, make, kwargs, error in part_score_cases()]
for function, table in [("std_from_params", std_from_params_cases), ("z_of", z_of_cases),
                        ("fuse", fuse_cases), ("Fused.as_details", as_details_cases)]:
    CASES += [pytest.param(function, make, kwargs, error, id=f"{function}-{name}")
              for name, make, kwargs, error in table()]
CASES += [pytest.param(function, make, kwargs, error, id=f"bind-{function}-{name}")
          for function, name, make, kwargs, error in binding_cases()]


def resolve(path):
    """The module attribute at a dotted path, such as "Fused.as_details"."""
    target = fusion
    for part in path.split("."):
        target = getattr(target, part)
    return target


def leaves(value, seen=None):
    """Every object reachable from `value` through containers and instance dicts."""
    seen = {} if seen is None else seen
    if id(value) in seen:
        return seen
    seen[id(value)] = value
    children = []
    if isinstance(value, (list, tuple, set, frozenset)):
        children = list(value)
    elif isinstance(value, dict):
        children = [*value.keys(), *value.values()]
    elif isinstance(value, (types.FunctionType, type, types.ModuleType)):
        children = []
    elif hasattr(value, "__dict__"):
        children = list(vars(value).values())
    for child in children:
        leaves(child, seen)
    return seen


def shared_by_everyone(obj):
    """Objects whose counts the interpreter itself moves: singletons, small ints,
    interned and one-character strs."""
    if obj is None or obj is NotImplemented or obj is Ellipsis or isinstance(obj, bool):
        return True
    if type(obj) is int and -5 <= obj <= 256:
        return True
    if type(obj) is str and (len(obj) <= 1 or sys.intern(fresh(obj)) is obj):
        return True
    return False


def watched(args, kwargs):
    """Inputs, captured defaults and module namespace values, to count."""
    found = {}
    for value in (*args, *kwargs.values()):
        leaves(value, found)
    for name, value in vars(fusion).items():
        if not name.startswith("__"):
            found[id(value)] = value
    for value in fusion.part_score.__defaults__ or ():
        found[id(value)] = value
    for value in (fusion.fuse.__kwdefaults__ or {}).values():
        found[id(value)] = value
    return list(found.values())


def call_many(function, args, kwargs, error, rounds):
    # Non-str keyword names reach the function only through its call slot.
    if any(not isinstance(key, str) for key in kwargs):
        function = function.__call__
    for _ in range(rounds):
        try:
            function(*args, **kwargs)
        except BaseException as exc:
            if error is None or not isinstance(exc, error):
                raise


@pytest.mark.parametrize(("path", "make", "kwargs", "error"), CASES)
def test_no_leak(path, make, kwargs, error):
    function = resolve(path)
    args = make()
    call_many(function, args, kwargs, error, 1)
    if error is not None:
        with pytest.raises(error):
            call_many(function, args, kwargs, None, 1)
    call_many(function, args, kwargs, error, WARMUP)
    objects = [obj for obj in watched(args, kwargs) if not shared_by_everyone(obj)]
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in objects]
    blocks = sys.getallocatedblocks()
    call_many(function, args, kwargs, error, ROUNDS)
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    after = [sys.getrefcount(obj) for obj in objects]
    changed = [(obj, before, now) for obj, before, now in zip(objects, counts, after) if now != before]
    assert changed == []
    assert grown < BLOCK_SLACK

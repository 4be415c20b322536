"""Hostile objects: hooks that raise at every protocol point, and hooks that change
or free what the module is walking. The outcome is the documented result or the
exception, never a crash; mutation cases are compared with the pure-Python models.
"""

import textwrap
import traceback
import warnings

import pytest

import dorla.fusion as fusion
from tests.support import model_fusion, model_normalise, model_score
from tests.support.stand_ins import FloatSub, fields, outcome, raised_text
from tests.support.subproc import run_fresh


class Custom(Exception):
    pass


class Interrupt(BaseException):
    """Stands for KeyboardInterrupt and the like: not an Exception at all."""


# Exceptions a hook raises. TypeError and ValueError are caught only at the
# conversions that turn them into "no value"; everything else reaches the caller.
KINDS = [Custom, OverflowError, RuntimeError, Interrupt, AttributeError, TypeError, ValueError]
NO_VALUE = (TypeError, ValueError)
PASS = object()  # no conversion at this point turns TypeError or ValueError into a value


def raiser(exc):
    def hook(*args, **kwargs):
        raise exc

    return hook


def hostile(**hooks):
    """An instance of a fresh class with the given special methods or properties."""
    hooks.setdefault("__hash__", object.__hash__)
    return type("Hostile", (), hooks)()


def raising_property(exc):
    return property(raiser(exc))


def result(details=None, **attributes):
    """An ROI result: `details` and whatever else is given, as plain attributes."""
    return hostile(details=details, **attributes)


def verdict(value):
    return hostile(value=value)


def second_read_raises(exc, first):
    """A property that gives `first` once, then raises."""
    reads = []

    def get(self):
        reads.append(None)
        if len(reads) > 1:
            raise exc
        return first

    return property(get)


def fused(verdict_ng, score, zs, hard_fails):
    return fusion.Fused(verdict_ng=verdict_ng, score=score, zs=zs, hard_fails=hard_fails)


def call_part_score(*args):
    return lambda: fusion.part_score(*args)


def call_std(params, threshold):
    return lambda: fusion.std_from_params(params, threshold)


def call_z_of(score, params, threshold):
    return lambda: fusion.z_of(score, params, threshold)


def call_fuse(items, **kwargs):
    return lambda: fusion.fuse(items, **kwargs)


def call_as_details(record):
    return lambda: fusion.Fused.as_details(record)


BACK = {"good_score_mean": 1.0, "sigma": 2.0}  # with threshold 7.0: std 3.0
EMPTY = (False, 0.0, {}, [])

# One row per protocol point: the function whose entry the traceback carries; a
# builder from the exception a hook raises to the call (so the very object can be
# checked at the caller); module names rebound for the call; and, where TypeError
# and ValueError are caught, what the call gives instead.
POINTS = [
    # part_score
    ("part_score", "zs-iter", lambda e: call_part_score(hostile(__iter__=raiser(e))), None, PASS),
    ("part_score", "zs-next", lambda e: call_part_score(
        hostile(__iter__=lambda self: self, __next__=raiser(e))), None, PASS),
    ("part_score", "item-float", lambda e: call_part_score([1.0, hostile(__float__=raiser(e))]), None, PASS),
    ("part_score", "float-subclass-float", lambda e: call_part_score(
        (type("F", (float,), {"__float__": raiser(e)})(1.0),)), None, PASS),
    ("part_score", "view-value-float", lambda e: call_part_score(
        {"a": hostile(__float__=raiser(e))}.values()), None, PASS),
    ("part_score", "mode-eq", lambda e: call_part_score([1.0], hostile(__eq__=raiser(e))), None, PASS),
    ("part_score", "str-mode-eq", lambda e: call_part_score(
        [1.0], type("S", (str,), {"__eq__": raiser(e), "__hash__": str.__hash__})("topk")), None, PASS),
    ("part_score", "mode-eq-bool", lambda e: call_part_score(
        [1.0], hostile(__eq__=lambda self, other: hostile(__bool__=raiser(e)))), None, PASS),
    ("part_score", "topk-int", lambda e: call_part_score([1.0], "topk", hostile(__int__=raiser(e))), None, PASS),
    ("part_score", "topk-index", lambda e: call_part_score(
        [1.0], "topk", hostile(__index__=raiser(e))), None, PASS),
    ("part_score", "int-subclass-topk", lambda e: call_part_score(
        [1.0, 2.0], "topk", type("I", (int,), {"__int__": raiser(e)})(2)), None, PASS),
    # std_from_params
    ("std_from_params", "params-get", lambda e: call_std(hostile(get=raiser(e)), 7.0), None, PASS),
    ("std_from_params", "score-float", lambda e: call_std(
        {"good_scores": [1.0, hostile(__float__=raiser(e))], **BACK}, 7.0), None, 3.0),
    ("std_from_params", "scores-iter", lambda e: call_std(
        {"good_scores": type("L", (list,), {"__iter__": raiser(e)})([1.0, 2.0]), **BACK}, 7.0), None, 3.0),
    ("std_from_params", "mean-float", lambda e: call_std(
        {"good_score_mean": hostile(__float__=raiser(e)), "sigma": 2.0}, 7.0), None, None),
    ("std_from_params", "sigma-float", lambda e: call_std(
        {"good_score_mean": 1.0, "sigma": hostile(__float__=raiser(e))}, 7.0), None, None),
    ("std_from_params", "threshold-float", lambda e: call_std(BACK, hostile(__float__=raiser(e))), None, PASS),
    ("std_from_params", "math-sqrt", lambda e: call_std({"good_scores": [1.0, 2.0]}, 7.0),
     lambda e: {"math": hostile(sqrt=raiser(e))}, PASS),
    # z_of
    ("z_of", "params-get", lambda e: call_z_of(5.0, hostile(get=raiser(e)), 7.0), None, PASS),
    ("z_of", "mean-float", lambda e: call_z_of(
        5.0, {"good_score_mean": hostile(__float__=raiser(e))}, 7.0), None, None),
    ("z_of", "std-from-params", lambda e: call_z_of(5.0, BACK, 7.0),
     lambda e: {"std_from_params": raiser(e)}, PASS),
    ("z_of", "std-bool", lambda e: call_z_of(5.0, BACK, 7.0),
     lambda e: {"std_from_params": lambda p, t: hostile(__bool__=raiser(e))}, PASS),
    ("z_of", "std-divide", lambda e: call_z_of(5.0, BACK, 7.0),
     lambda e: {"std_from_params": lambda p, t: hostile(__bool__=lambda s: True, __rtruediv__=raiser(e))}, PASS),
    ("z_of", "score-float", lambda e: call_z_of(hostile(__float__=raiser(e)), BACK, 7.0), None, PASS),
    # Fused.as_details
    ("Fused.as_details", "score-get", lambda e: call_as_details(
        hostile(score=raising_property(e), zs={}, hard_fails=[])), None, PASS),
    ("Fused.as_details", "score-round", lambda e: call_as_details(
        fused(False, hostile(__round__=raiser(e)), {}, [])), None, PASS),
    ("Fused.as_details", "zs-get", lambda e: call_as_details(
        hostile(score=1.0, zs=raising_property(e), hard_fails=[])), None, PASS),
    ("Fused.as_details", "zs-items", lambda e: call_as_details(
        fused(False, 1.0, hostile(items=raiser(e)), [])), None, PASS),
    ("Fused.as_details", "items-iter", lambda e: call_as_details(
        fused(False, 1.0, hostile(items=lambda self: hostile(__iter__=raiser(e))), [])), None, PASS),
    ("Fused.as_details", "items-next", lambda e: call_as_details(fused(False, 1.0, hostile(
        items=lambda self: hostile(__iter__=lambda it: it, __next__=raiser(e))), [])), None, PASS),
    ("Fused.as_details", "pair-iter", lambda e: call_as_details(
        fused(False, 1.0, hostile(items=lambda self: [hostile(__iter__=raiser(e))]), [])), None, PASS),
    ("Fused.as_details", "value-round", lambda e: call_as_details(
        fused(False, 1.0, {"a": hostile(__round__=raiser(e))}, [])), None, PASS),
    ("Fused.as_details", "hard-fails-get", lambda e: call_as_details(
        hostile(score=1.0, zs={}, hard_fails=raising_property(e))), None, PASS),
    ("Fused.as_details", "hard-fails-iter", lambda e: call_as_details(
        fused(False, 1.0, {}, hostile(__iter__=raiser(e)))), None, PASS),
    # fuse
    ("fuse", "items-iter", lambda e: call_fuse(hostile(__iter__=raiser(e))), None, PASS),
    ("fuse", "items-next", lambda e: call_fuse(hostile(__iter__=lambda self: self, __next__=raiser(e))),
     None, PASS),
    ("fuse", "pair-iter", lambda e: call_fuse([hostile(__iter__=raiser(e))]), None, PASS),
    ("fuse", "pair-next", lambda e: call_fuse(
        [hostile(__iter__=lambda self: self, __next__=raiser(e))]), None, PASS),
    ("fuse", "details-get", lambda e: call_fuse([("a", hostile(details=raising_property(e)))]), None, PASS),
    ("fuse", "details-bool", lambda e: call_fuse([("a", result(hostile(__bool__=raiser(e))))]), None, PASS),
    ("fuse", "details-method-get", lambda e: call_fuse([("a", result(hostile(get=raiser(e))))]), None, PASS),
    ("fuse", "z-float", lambda e: call_fuse([("a", result({"z": hostile(__float__=raiser(e))}))]),
     None, EMPTY),
    ("fuse", "z-float-then-verdict", lambda e: call_fuse(
        [("a", result({"z": hostile(__float__=raiser(e))}, verdict=verdict("NG")))]),
     None, (True, 0.0, {}, ["a"])),
    ("fuse", "name-hash", lambda e: call_fuse([(hostile(__hash__=raiser(e)), result({"z": 1.0}))]), None, PASS),
    ("fuse", "verdict-first-get", lambda e: call_fuse([("a", result(None, verdict=raising_property(e)))]),
     None, PASS),
    ("fuse", "verdict-second-get", lambda e: call_fuse(
        [("a", result(None, verdict=second_read_raises(e, verdict("NG"))))]), None, PASS),
    ("fuse", "verdict-value-get", lambda e: call_fuse(
        [("a", result(None, verdict=hostile(value=raising_property(e))))]), None, PASS),
    ("fuse", "value-ne", lambda e: call_fuse([("a", result(None, verdict=verdict(hostile(__ne__=raiser(e)))))]),
     None, PASS),
    ("fuse", "value-ne-bool", lambda e: call_fuse(
        [("a", result(None, verdict=verdict(hostile(__ne__=lambda s, o: hostile(__bool__=raiser(e))))))]),
     None, PASS),
    ("fuse", "mode-eq", lambda e: call_fuse([("a", result({"z": 1.0}))], mode=hostile(__eq__=raiser(e))),
     None, PASS),
    ("fuse", "topk-int", lambda e: call_fuse(
        [("a", result({"z": 1.0}))], mode="topk", topk=hostile(__int__=raiser(e))), None, PASS),
    ("fuse", "threshold-float", lambda e: call_fuse([], threshold=hostile(__float__=raiser(e))), None, PASS),
    ("fuse", "part-score", lambda e: call_fuse([]), lambda e: {"part_score": raiser(e)}, PASS),
    ("fuse", "fused", lambda e: call_fuse([]), lambda e: {"Fused": raiser(e)}, PASS),
]

def stored_as_key_raises(exc):
    """("itself",) when storing a key whose __hash__ raises `exc` in a dict raises
    `exc` itself; else the type and text of what the dict raises instead."""
    try:
        {hostile(__hash__=raiser(exc)): None}
    except BaseException as raised:  # noqa: BLE001 - whatever the dict gives
        return ("itself",) if raised is exc else (type(raised), str(raised))
    raise AssertionError("the dict stored the key")


# The one point where AttributeError means "absent": reading `verdict` with a default.
ABSENT_ON_ATTRIBUTE_ERROR = {("fuse", "verdict-first-get"): EMPTY}


def as_plain(value):
    """A Fused record as its field tuple; anything else as it is."""
    if isinstance(value, fusion.Fused):
        return fields(value)
    return value


def entry_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.__name__)
@pytest.mark.parametrize(("function", "point", "build", "rebind", "instead"),
                         [pytest.param(*row, id=f"{row[0]}-{row[1]}") for row in POINTS])
def test_hook_exception_reaches_the_caller(monkeypatch, function, point, build, rebind, instead, kind):
    exc = kind(f"from {point}")
    for name, value in (rebind(exc) if rebind else {}).items():
        monkeypatch.setattr(fusion, name, value)
    call = build(exc)
    absent = ABSENT_ON_ATTRIBUTE_ERROR.get((function, point))
    if absent is not None and kind is AttributeError:
        assert as_plain(call()) == absent
        return
    if instead is not PASS and kind in NO_VALUE:
        assert as_plain(call()) == instead
        return
    # What a dict itself gives for such a key: the hook's exception, or from 3.14, for
    # an exact TypeError, the dict's own naming the use.
    expected = stored_as_key_raises(kind(f"from {point}")) if point == "name-hash" else None
    with pytest.raises(BaseException) as caught:
        call()
    if expected is None or expected[0] == "itself":
        assert caught.value is exc
    else:
        assert (type(caught.value), str(caught.value)) == expected
    assert f"dorla.fusion.{function}" in entry_names(caught.value)



# Conversion hooks that break the conversion's own rules: a result that is not a
# float is the conversion's TypeError (caught where TypeError is); a float
# subclass is a DeprecationWarning, under an "error" filter an exception that no
# guarded conversion may swallow.
def converts_to(value):
    return hostile(__float__=lambda self: value)


CONVERSIONS = [
    ("part_score", lambda h: fusion.part_score([h]), PASS),
    ("std_from_params-score", lambda h: fusion.std_from_params({"good_scores": [h, 2.0], **BACK}, 7.0), 3.0),
    ("std_from_params-mean", lambda h: fusion.std_from_params({"good_score_mean": h, "sigma": 2.0}, 7.0), None),
    ("std_from_params-threshold", lambda h: fusion.std_from_params(BACK, h), PASS),
    ("z_of-mean", lambda h: fusion.z_of(5.0, {"good_score_mean": h}, 7.0), None),
    ("z_of-score", lambda h: fusion.z_of(h, BACK, 7.0), PASS),
    ("fuse-z", lambda h: as_plain(fusion.fuse([("a", result({"z": h}))])), EMPTY),
    ("fuse-threshold", lambda h: fusion.fuse([], threshold=h), PASS),
]


def float_raises(value):
    """The text float() gives for a __float__ returning `value` (worded anew in 3.15),
    under an "error" filter for DeprecationWarning."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        return raised_text(lambda: float(converts_to(value)))


@pytest.mark.parametrize(("call", "instead"), [pytest.param(c, i, id=n) for n, c, i in CONVERSIONS])
def test_conversion_hook_returning_a_non_float(call, instead):
    if instead is PASS:
        with pytest.raises(TypeError) as caught:
            call(converts_to(1))
        assert str(caught.value) == float_raises(1)
    else:
        assert call(converts_to(1)) == instead
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as caught:
            call(converts_to(FloatSub(2.0)))
    assert str(caught.value) == float_raises(FloatSub(2.0))


# --- Hooks that change or free what is being walked ----------------------------

def same_outcome(run_extension, run_model):
    """Runs both; compares what they return (by type and repr, so NaN and -0.0 count) or raise."""
    outcomes = [outcome(run) for run in (run_extension, run_model)]
    assert outcomes[0] == outcomes[1]
    return outcomes[0]


class FloatHook:
    """Converts to `value`, running `action()` first."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __float__(self):
        self.action()
        return self.value


def shown(values):
    """A list with its hooks named, so that reprs compare across runs."""
    return [type(value).__name__ if isinstance(value, FloatHook) else value for value in values]


def part_score_walk(change):
    """part_score("topk", 10) over [1.0, hook, 2.0, 3.0]; the hook runs change(list) once."""

    def run(part_score):
        zs = [1.0, None, 2.0, 3.0]
        zs[1] = FloatHook(5.0, lambda: change(zs))
        return part_score(zs, "topk", 10), shown(zs)

    return run


def good_scores_walk(change):
    """std_from_params over [1.0, hook, 4.0, 5.0]; the hook runs change(list) once."""

    def run(std_from_params):
        scores = [1.0, None, 4.0, 5.0]
        scores[1] = FloatHook(2.0, lambda: change(scores))
        return std_from_params({"good_scores": scores, **BACK}, 7.0), shown(scores)

    return run


class Details:
    """A mapping whose `get` runs action() before answering."""

    def __init__(self, z, action):
        self.z = z
        self.action = action

    def get(self, key):
        self.action()
        return self.z


class Result:
    """An ROI result whose `details` getter runs action() before answering."""

    def __init__(self, details, action=lambda: None, verdict=None):
        self._details = details
        self._action = action
        if verdict is not None:
            self.verdict = verdict

    @property
    def details(self):
        self._action()
        return self._details


def items_walk(where, change):
    """fuse over four ROIs; at `where` ("details", "get" or "float") the second
    ROI runs change(items)."""

    def run(fuse):
        items = []
        act = {point: (lambda: change(items)) if point == where else (lambda: None)
               for point in ("details", "get", "float")}
        z = FloatHook(2.0, act["float"])
        items.append(("a", Result({"z": 1.0})))
        items.append(("b", Result(Details(z, act["get"]), act["details"])))
        items.append(("c", Result(None, verdict=verdict("NG"))))
        items.append(("d", Result({"z": 4.0})))
        return fields(fuse(items, threshold=3.5)), len(items)

    return run


def add_roi(items):
    items.append(("e", Result({"z": 9.0})))


WALKS = {
    "part_score-clear": (part_score_walk(lambda zs: zs.clear()), "part_score"),
    "part_score-extend": (part_score_walk(lambda zs: zs.extend([7.0, "8.5"])), "part_score"),
    "part_score-shrink": (part_score_walk(lambda zs: zs.pop()), "part_score"),
    "part_score-replace": (part_score_walk(lambda zs: zs.__setitem__(slice(None), [0.5])), "part_score"),
    "good_scores-clear": (good_scores_walk(lambda scores: scores.clear()), "std_from_params"),
    "good_scores-extend": (good_scores_walk(lambda scores: scores.append(100.0)), "std_from_params"),
    "good_scores-poison": (good_scores_walk(lambda scores: scores.append("x")), "std_from_params"),
    "good_scores-replace": (good_scores_walk(lambda s: s.__setitem__(slice(None), [3.0, 3.0])), "std_from_params"),
}
for point in ("details", "get", "float"):
    WALKS[f"items-{point}-clears"] = (items_walk(point, lambda items: items.clear()), "fuse")
    WALKS[f"items-{point}-extends"] = (items_walk(point, add_roi), "fuse")
    # Drops the list's references to the pair being examined, its name and its result.
    WALKS[f"items-{point}-drops-pair"] = (items_walk(point, lambda items: items.__delitem__(slice(0, 2))), "fuse")

MODELS = {
    "part_score": model_score.part_score,
    "std_from_params": model_normalise.std_from_params,
    "fuse": model_fusion.fuse,
}


@pytest.mark.parametrize(("run", "function"), WALKS.values(), ids=WALKS.keys())
def test_container_changed_by_a_hook_during_the_walk(run, function):
    same_outcome(lambda: run(getattr(fusion, function)), lambda: run(MODELS[function]))


@pytest.mark.parametrize("z", [2.5, None], ids=["usable-z", "hard-verdict"])
def test_details_getter_frees_the_result_being_examined(z):
    # The pair, its (uninterned) name and its result live only in the list until
    # the getter empties it: the walk itself must hold what it still reads.
    def run(fuse):
        items = [("".join(["ro", "i"]), None)]

        class Vanishing:
            verdict = verdict("NG")

            @property
            def details(self):
                items.clear()
                return {"z": None if z is None else FloatHook(z, items.clear)}

        items[0] = (items[0][0], Vanishing())
        return fields(fuse(items))

    expected = (False, 2.5, {"roi": 2.5}, []) if z else (True, 0.0, {}, ["roi"])
    assert same_outcome(lambda: run(fusion.fuse), lambda: run(model_fusion.fuse)) == ("returns", tuple, repr(expected))


class RoundHook:
    """Rounds to `value`, running `change(record)` first."""

    def __init__(self, value, change):
        self.value = value
        self.change = change
        self.record = None

    def __round__(self, digits=None):
        self.change(self.record)
        return self.value


def rendering(change, where):
    """as_details of a record with three z values; the hook in `where` ("value"
    or "score") runs change(record)."""

    def run(make_record, as_details):
        hook = RoundHook(1.5, change)
        zs = {"a": 1.0, "b": hook if where == "value" else 1.0, "c": 3.0}
        record = make_record(verdict_ng=False, score=hook if where == "score" else 2.0, zs=zs, hard_fails=["h"])
        hook.record = record
        return as_details(record)

    return run


def add_key(record):
    record.zs["new"] = 0.0


RENDERINGS = {
    "value-adds-key": rendering(add_key, "value"),
    "value-deletes-key": rendering(lambda record: record.zs.pop("c"), "value"),
    "value-clears": rendering(lambda record: record.zs.clear(), "value"),
    "value-replaces-values": rendering(lambda record: record.zs.update(a=9.0, c=7.123456), "value"),
    # The old dict then lives only in the walk over it.
    "value-rebinds-zs": rendering(lambda record: setattr(record, "zs", {"x": 1.0}), "value"),
    "value-rebinds-hard-fails": rendering(lambda record: setattr(record, "hard_fails", ["y"]), "value"),
    "score-rebinds-zs": rendering(lambda record: setattr(record, "zs", {"x": 2.0}), "score"),
    "score-adds-key": rendering(add_key, "score"),
}


@pytest.mark.parametrize("run", RENDERINGS.values(), ids=RENDERINGS.keys())
def test_record_changed_while_rendered(run):
    outcome = same_outcome(lambda: run(fusion.Fused, fusion.Fused.as_details),
                           lambda: run(model_fusion.Fused, model_fusion.as_details))
    if outcome[0] == "raises":
        assert outcome[1:] == (RuntimeError, "dictionary changed size during iteration")


@pytest.mark.parametrize("call", [
    "fusion.std_from_params({'good_scores': [1.0, Deep(), 3.0]}, None)",
    "fusion.z_of(Deep(), {'good_score_mean': 0.0, 'sigma': 1.0}, 2.0)",
    "fusion.part_score([1.0, Deep()])",
    "fusion.fuse([('a', types.SimpleNamespace(details={'z': Deep()}))])",
])
def test_hooks_calling_back_in_reach_the_recursion_limit(call):
    # A conversion hook that calls the function again, as deep as the interpreter
    # lets it: RecursionError at the default limit, and no exhausted C stack.
    result = run_fresh(f"""
        import types
        import dorla.fusion as fusion
        class Deep:
            def __float__(self):
                return float({call} or 0.0)
        try:
            {call}
            result = "returned"
        except RecursionError:
            result = "RecursionError"
    """)
    assert result == "RecursionError"


# A module function installed as a protocol slot of the very object it is handed
# re-enters itself through C alone, with no Python frame in between.
C_ONLY_CYCLES = {
    "std_from_params-get": """
        class Params(dict):
            get = fusion.std_from_params
        fusion.std_from_params(Params(), 1.0)
    """,
    "std_from_params-getattr": """
        class Params:
            __getattr__ = fusion.std_from_params
        fusion.std_from_params(Params(), 1.0)
    """,
    "z_of-get-descriptor": """
        class Getter:
            __get__ = fusion.z_of
        class Params:
            get = Getter()
        fusion.z_of(1.0, Params(), 1.0)
    """,
    "z_of-through-std_from_params": """
        class Params(dict):
            get = fusion.std_from_params
        fusion.z_of(1.0, Params(), 1.0)
    """,
    "part_score-iter": """
        class Values:
            __iter__ = fusion.part_score
        fusion.part_score(Values())
    """,
    "part_score-float": """
        class Value(list):
            __float__ = fusion.part_score
        value = Value()
        value.append(value)
        fusion.part_score(value)
    """,
    "fuse-iter": """
        class Items:
            __iter__ = fusion.fuse
        fusion.fuse(Items())
    """,
    "fuse-details": """
        class Result(list):
            details = property(fusion.fuse)
        result = Result()
        result.append(("a", result))
        fusion.fuse(result)
    """,
    "fuse-z-float": """
        class Z(list):
            __float__ = fusion.fuse
        z = Z()
        z.append(("a", types.SimpleNamespace(details={"z": z})))
        fusion.fuse(z)
    """,
    "as_details-property": """
        class Record:
            score = property(fusion.Fused.as_details)
        fusion.Fused.as_details(Record())
    """,
    "as_details-items": """
        class Record:
            score = 1.0
            items = fusion.Fused.as_details
        record = Record()
        record.zs = record
        fusion.Fused.as_details(record)
    """,
}


@pytest.mark.parametrize("cycle", C_ONLY_CYCLES.values(), ids=C_ONLY_CYCLES.keys())
def test_a_c_only_cycle_ends_in_recursion_error(cycle):
    # Without the recursion guard the C stack overflows and the process dies; with
    # it the innermost call raises and the interpreter goes on as before.
    body = textwrap.indent(textwrap.dedent(cycle), "    ")
    result = run_fresh(f"""
import types
import dorla.fusion as fusion
try:
{body}
    caught = "returned"
except RecursionError:
    caught = "RecursionError"
result = caught, fusion.part_score([1.0, 3.0], "topk", 2), fusion.fuse([]).as_details()
""")
    assert result == ("RecursionError", 2.0, {"part_score": 0.0, "z": {}, "hard_fails": []})

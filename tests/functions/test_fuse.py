"""fuse: the verdict of one object from its (ROI name, result) pairs, against the pure-Python model."""

import cProfile
import gc
import math
import pstats
import subprocess
import sys
import traceback

import pytest
from hypothesis import given
from hypothesis import strategies as st

from dorla import fusion
from tests.support import model_fusion
from tests.support.declared import FUSED_FIELDS
from tests.support.extension import build_extension
from tests.support.stand_ins import FloatSub, FloatsTo, Result, StrSub, Verdict, fields, raised_text, result_or_error
from tests.support.subproc import run_fresh

fuse = fusion.fuse
NAN = math.nan
INF = math.inf


def with_z(z, verdict=None):
    return Result({"z": z}, verdict)


def without_z(verdict, details=None):
    return Result(details, verdict)


class TypeErrorSub(TypeError):
    pass


class ValueErrorSub(ValueError):
    pass


# --- The function ----------------------------------------------------------------------


def test_defaults_are_the_ones_captured_at_load(monkeypatch):
    monkeypatch.setattr(fusion, "DEFAULT_PART_THRESHOLD", -100.0)
    monkeypatch.setattr(fusion, "DEFAULT_TOPK", 1)
    items = [("a", with_z(3.0)), ("b", with_z(1.0))]
    assert fields(fuse(items, mode="topk")) == (False, 2.0, {"a": 3.0, "b": 1.0}, [])
    assert fields(fuse(items=[])) == (False, 0.0, {}, [])


# --- Edge cases --------------------------------------------------------------------------

EDGE_CASES = [
    # (items, keywords, verdict_ng, score, zs, hard_fails)
    (lambda: [], {}, False, 0.0, {}, []),
    (lambda: [], {"threshold": -0.5}, True, 0.0, {}, []),
    (lambda: [("a", with_z(1.0)), ("b", with_z(3.0))], {}, False, 3.0, {"a": 1.0, "b": 3.0}, []),
    (lambda: [("a", with_z(1.0)), ("b", with_z(3.0000001))], {}, True, 3.0000001, {"a": 1.0, "b": 3.0000001}, []),
    (lambda: [("a", with_z(0.5, verdict=Verdict("NG")))], {}, False, 0.5, {"a": 0.5}, []),
    (lambda: [("a", without_z(Verdict("OK")))], {}, False, 0.0, {}, []),
    (lambda: [("a", without_z(None))], {}, False, 0.0, {}, []),
    (lambda: [("a", Result(None))], {}, False, 0.0, {}, []),
    (lambda: [("a", without_z(Verdict("ok")))], {}, True, 0.0, {}, ["a"]),
    (lambda: [("a", without_z(Verdict(None)))], {}, True, 0.0, {}, ["a"]),
    (lambda: [("a", without_z(Verdict(0))), ("b", with_z(-9.0))], {}, True, -9.0, {"b": -9.0}, ["a"]),
    (lambda: [("a", without_z(Verdict("NG")))], {"threshold": None}, True, 0.0, {}, ["a"]),
    (lambda: [("a", without_z(Verdict("NG")))], {"threshold": "not a number"}, True, 0.0, {}, ["a"]),
    (lambda: [("a", with_z(2.0))], {"threshold": 2}, False, 2.0, {"a": 2.0}, []),
    (lambda: [("a", with_z(2.0))], {"threshold": " 1.5 "}, True, 2.0, {"a": 2.0}, []),
    (lambda: [("a", with_z(2.0))], {"threshold": FloatSub(1.0)}, True, 2.0, {"a": 2.0}, []),
    (lambda: [("a", Result(details))
      for details in (None, {}, 0, "", {"z": None})], {}, False, 0.0, {}, []),
    (lambda: [("a", with_z("1.5")), ("b", with_z(True)), ("c", with_z(FloatSub(0.25)))], {}, False, 1.5,
     {"a": 1.5, "b": 1.0, "c": 0.25}, []),
    (lambda: [("a", with_z(2)), ("b", with_z(" -2 ")), ("c", with_z(FloatsTo(1.25)))], {}, False, 2.0,
     {"a": 2.0, "b": -2.0, "c": 1.25}, []),
    (lambda: [("a", with_z(bad, verdict=Verdict("NG")))
      for bad in ("x", [], 1j, FloatsTo(TypeErrorSub()), FloatsTo(ValueErrorSub()))], {}, True, 0.0, {},
     ["a"] * 5),
    (lambda: [("a", with_z(1.0)), ("b", with_z(2.0)), ("a", with_z(-1.0))], {}, False, 2.0, {"a": -1.0, "b": 2.0}, []),
    (lambda: [("a", with_z(1.0)), ("a", without_z(Verdict("NG")))], {}, True, 1.0, {"a": 1.0}, ["a"]),
    (lambda: [("a", without_z(Verdict("NG"))), ("b", without_z(Verdict("OK"))), ("a", without_z(Verdict("NG")))], {}, True, 0.0, {},
     ["a", "a"]),
    (lambda: [["a", with_z(1.0)], iter(("b", with_z(2.0)))], {}, False, 2.0, {"a": 1.0, "b": 2.0}, []),
    (lambda: [("a", with_z(1.0, verdict="OK"))], {}, False, 1.0, {"a": 1.0}, []),
    (lambda: [("a", with_z(4.0)), ("b", with_z(1.0))], {"mode": "MEAN"}, True, 4.0, {"a": 4.0, "b": 1.0}, []),
    (lambda: [("a", with_z(4.0)), ("b", with_z(1.0))], {"mode": "topk", "topk": 2}, False, 2.5, {"a": 4.0, "b": 1.0}, []),
    (lambda: [("a", with_z(-0.0))], {"threshold": -0.0}, False, -0.0, {"a": -0.0}, []),
]


@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
@pytest.mark.parametrize("items, keywords, verdict_ng, score, zs, hard_fails", EDGE_CASES)
def test_edge_cases(implementation, items, keywords, verdict_ng, score, zs, hard_fails):
    made = implementation(items(), **keywords)
    assert made.verdict_ng is verdict_ng
    assert type(made.score) is float and made.score == score and math.copysign(1, made.score) == math.copysign(1, score)
    assert list(made.zs.items()) == list(zs.items())
    assert all(type(z) is float for z in made.zs.values())
    assert made.hard_fails == hard_fails


def test_an_exact_float_z_is_stored_as_given():
    z = 1.25
    assert fuse([("a", with_z(z))]).zs["a"] is z


PAIRS_OUT_OF_SHAPE = [
    (lambda: (("a", with_z(1.0), 3),), ValueError, "too many values to unpack (expected 2)"),
    (lambda: (("a",),), ValueError, "need more than 1 value to unpack"),
    (lambda: ((),), ValueError, "need more than 0 values to unpack"),
    (lambda: (["a", with_z(1.0), 3],), ValueError, "too many values to unpack (expected 2)"),
    (lambda: ([],), ValueError, "need more than 0 values to unpack"),
    (lambda: (iter(()),), ValueError, "need more than 0 values to unpack"),
    (lambda: (iter(["a"]),), ValueError, "need more than 1 value to unpack"),
    (lambda: (iter(["a", with_z(1.0), 3]),), ValueError, "too many values to unpack (expected 2)"),
    (lambda: (5,), TypeError, "'int' object is not iterable"),
    (lambda: None, TypeError, "'NoneType' object is not iterable"),
    (lambda: (("a", object()),), AttributeError, "'object' object has no attribute 'details'"),
    (lambda: (("a", Result([1])),), AttributeError, "'list' object has no attribute 'get'"),
    (lambda: (("a", with_z(10**400)),), OverflowError, "int too large to convert to float"),
    (lambda: (("a", with_z(FloatsTo(ArithmeticError("hook")))),), ArithmeticError, "hook"),
    (lambda: (([], with_z(1.0)),), TypeError, raised_text(lambda: {[]: None})),
    (lambda: (("a", without_z("OK")),), AttributeError, "'str' object has no attribute 'value'"),
]


@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
@pytest.mark.parametrize("items, error, text", PAIRS_OUT_OF_SHAPE)
def test_errors(implementation, items, error, text):
    with pytest.raises(error) as caught:
        implementation(items())
    assert type(caught.value) is error and str(caught.value) == text


@pytest.mark.parametrize(
    "threshold, error, text",
    [
        (None, TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
        ("x", ValueError, "could not convert string to float: 'x'"),
        (10**400, OverflowError, "int too large to convert to float"),
    ],
)
def test_threshold_conversion_errors_without_a_hard_fail(threshold, error, text):
    with pytest.raises(error) as caught:
        fuse([("a", with_z(1.0))], threshold=threshold)
    assert str(caught.value) == text
    last = traceback.extract_tb(caught.value.__traceback__)[-1]
    assert (last.name, last.filename) == ("dorla.fusion.fuse", "src/dorla/fusion")


# --- The protocol: what is read, in which order, how often ----------------------------------


class Logged:
    """A result whose attribute reads, get calls and comparisons are logged."""

    def __init__(self, log, name, details, verdict=None, has_verdict=True):
        self._log, self._name, self._details = log, name, details
        self._verdict, self._has_verdict = verdict, has_verdict

    @property
    def details(self):
        self._log.append((self._name, "details"))
        return self._details

    @property
    def verdict(self):
        self._log.append((self._name, "verdict"))
        if not self._has_verdict:
            raise AttributeError("verdict")
        return self._verdict


class Mapping:
    def __init__(self, log, z):
        self.log, self.z = log, z

    def __bool__(self):
        self.log.append("bool")
        return True

    def get(self, *args, **kwargs):
        self.log.append(("get", args, kwargs))
        return self.z


class Value:
    def __init__(self, log, differs):
        self.log, self.differs = log, differs

    def __ne__(self, other):
        self.log.append(("!=", other))
        return self.differs


class CountedThreshold:
    def __init__(self, log):
        self.log = log

    def __float__(self):
        self.log.append("threshold")
        return 1.0


def test_reading_order_and_counts():
    log = []
    items = [
        ("a", Logged(log, "a", Mapping(log, 2.0), verdict=Verdict(Value(log, True)))),
        ("b", Logged(log, "b", Mapping(log, None), verdict=Verdict(Value(log, 0)))),
        ("c", Logged(log, "c", None, verdict=None)),
        ("d", Logged(log, "d", {}, has_verdict=False)),
        ("e", Logged(log, "e", Mapping(log, "junk"), verdict=Verdict(Value(log, "yes")))),
    ]
    made = fuse(items, threshold=CountedThreshold(log))
    assert fields(made) == (True, 2.0, {"a": 2.0}, ["e"])
    assert log == [
        ("a", "details"), "bool", ("get", ("z",), {}),
        ("b", "details"), "bool", ("get", ("z",), {}), ("b", "verdict"), ("b", "verdict"), ("!=", "OK"),
        ("c", "details"), ("c", "verdict"),
        ("d", "details"), ("d", "verdict"),
        ("e", "details"), "bool", ("get", ("z",), {}), ("e", "verdict"), ("e", "verdict"), ("!=", "OK"),
    ]


@pytest.mark.parametrize("hard_fail, converted", [(True, []), (False, ["threshold"])])
def test_threshold_is_converted_only_without_a_hard_fail(hard_fail, converted):
    log = []
    items = [("a", without_z(Verdict("NG" if hard_fail else "OK")))]
    fuse(items, threshold=CountedThreshold(log))
    assert log == converted


class GetRaises:
    def get(self, key):
        raise EOFError("get")


class SecondReadFails:
    """A verdict that is there at the first read and gone at the second."""

    details = None

    def __init__(self, error):
        self.reads, self.error = 0, error

    @property
    def verdict(self):
        self.reads += 1
        if self.reads == 2:
            raise self.error
        return Verdict("NG")


class Raises:
    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error

    def __ne__(self, other):
        raise self.error

    def __bool__(self):
        raise self.error


@pytest.mark.parametrize(
    "result, error",
    [
        (SecondReadFails(AttributeError("second read")), AttributeError),
        (Result(Raises(LookupError("truth"))), LookupError),
        (Result({"z": None}, Verdict(Raises(KeyError("ne")))), KeyError),
        (Result(None, Verdict(Value([], Raises(IndexError("truth of !="))))), IndexError),
        (Result(GetRaises()), EOFError),
    ],
)
def test_protocol_errors_propagate(result, error):
    with pytest.raises(error):
        fuse([("a", result)])


def test_verdict_read_with_a_default_turns_only_attribute_errors_into_none():
    class VerdictRaises:
        details = None

        @property
        def verdict(self):
            raise LookupError("not an attribute error")

    with pytest.raises(LookupError):
        fuse([("a", VerdictRaises())])


class LoggingGet(dict):
    def get(self, *args):
        LoggingGet.calls.append(args)
        return 5.0


def test_get_of_a_dict_subclass_is_called():
    LoggingGet.calls = []
    assert fuse([("a", Result(LoggingGet(z=1.0)))]).zs == {"a": 5.0}
    assert LoggingGet.calls == [("z",)]


@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
def test_a_list_of_items_is_read_again_at_every_step(implementation):
    items = []

    class Appends:
        verdict = None

        @property
        def details(self):
            items.extend([("n1", with_z(1.0)), ("n2", with_z(2.0))])
            return None

    items.append(("first", Appends()))
    assert implementation(items).zs == {"n1": 1.0, "n2": 2.0}


@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
def test_items_from_tuples_and_iterators(implementation):
    pairs = (("a", with_z(1.0)), ("b", without_z(Verdict("NG"))))
    for items in (pairs, iter(pairs), (p for p in pairs), dict(pairs).items()):
        assert fields(implementation(items)) == (True, 1.0, {"a": 1.0}, ["b"])


def test_an_error_from_the_items_iterator_propagates():
    def broken():
        yield "a", with_z(1.0)
        raise LookupError("items")

    with pytest.raises(LookupError, match="items"):
        fuse(broken())


# --- Names looked up at call time --------------------------------------------------------------


def test_part_score_gets_the_live_values_view_and_the_keywords(monkeypatch):
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return 0.5

    monkeypatch.setattr(fusion, "part_score", recording)
    mode, topk = object(), object()
    made = fuse([("a", with_z(1.0)), ("b", without_z(Verdict("NG")))], mode=mode, topk=topk)
    (view,), keywords = calls[0]
    assert type(view) is type({}.values()) and view.mapping == {"a": 1.0}
    assert list(keywords) == ["mode", "topk"] and keywords["mode"] is mode and keywords["topk"] is topk
    made.zs["added"] = 2.0
    assert list(view) == [1.0, 2.0]  # the view looks at the record's own dict
    assert fields(made) == (True, 0.5, {"a": 1.0, "added": 2.0}, ["b"])


def test_fused_gets_the_very_dict_and_list(monkeypatch):
    calls = []

    def recording(**kwargs):
        calls.append(kwargs)
        return "record"

    seen = []
    real_part_score = fusion.part_score
    monkeypatch.setattr(fusion, "part_score", lambda view, **kw: seen.append(view) or real_part_score(view, **kw))
    monkeypatch.setattr(fusion, "Fused", recording)
    assert fuse([("a", with_z(1.0)), ("b", without_z(Verdict("NG")))]) == "record"
    (kwargs,) = calls
    assert list(kwargs) == list(FUSED_FIELDS)
    assert kwargs == {"verdict_ng": True, "score": 1.0, "zs": {"a": 1.0}, "hard_fails": ["b"]}
    assert seen[0].mapping == kwargs["zs"]
    kwargs["zs"]["x"] = 0.0
    assert list(seen[0]) == [1.0, 0.0]


def test_record_zs_and_hard_fails_are_the_working_collections():
    made = fuse([("a", with_z(1.0)), ("b", without_z(Verdict("NG")))])
    assert type(made) is fusion.Fused and type(made.zs) is dict and type(made.hard_fails) is list
    other = fuse([("a", with_z(1.0)), ("b", without_z(Verdict("NG")))])
    assert made.zs is not other.zs and made.hard_fails is not other.hard_fails


@pytest.mark.parametrize("name", ["part_score", "Fused"])
def test_a_missing_name_is_a_name_error(monkeypatch, name):
    calls = []
    monkeypatch.setattr(fusion, "part_score", lambda view, **kw: calls.append("part_score") or 0.0)
    monkeypatch.delattr(fusion, name)
    with pytest.raises(NameError) as caught:
        fuse([("a", without_z(Verdict("NG")))], threshold="never converted")
    assert str(caught.value) == f"name '{name}' is not defined"
    assert calls == ([] if name == "part_score" else ["part_score"])


def test_a_builtin_of_the_name_is_found(monkeypatch):
    import builtins

    monkeypatch.delattr(fusion, "part_score")
    monkeypatch.setattr(builtins, "part_score", lambda view, **kw: 7.0, raising=False)
    assert fuse([]).score == 7.0


def test_part_score_errors_propagate_with_both_entries():
    with pytest.raises(TypeError) as caught:
        fuse([("a", with_z(1.0))], mode="topk", topk=None)
    assert str(caught.value) == "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert names[-2:] == ["dorla.fusion.fuse", "dorla.fusion.part_score"]
    assert fuse([], mode="topk", topk=None).score == 0.0


# --- NaN never passes an object ------------------------------------------------------------


class VerdictUnread:
    """A result whose verdict must not be read: reading it fails the test."""

    def __init__(self, z):
        self.details = {"z": z}

    @property
    def verdict(self):
        raise AssertionError("the verdict of a result with a z was read")


@pytest.mark.parametrize("nan", [NAN, -NAN, "nan", " NaN ", FloatSub(NAN), FloatsTo(NAN)])
@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
def test_a_nan_z_is_a_failed_measurement(implementation, nan):
    # Its own verdict (OK, as comparing a NaN score gives) is not read; the part is NG.
    for verdict in (Verdict("OK"), Verdict("NG"), None):
        assert fields(implementation([("a", with_z(nan, verdict=verdict))])) == (True, 0.0, {}, ["a"])
    assert fields(implementation([("a", VerdictUnread(nan))])) == (True, 0.0, {}, ["a"])
    # A hard verdict failed, so the threshold is not converted.
    assert implementation([("a", with_z(nan))], threshold="not a number").verdict_ng is True


@pytest.mark.parametrize("mode", ["max", "topk"])
@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
def test_a_nan_z_beside_good_rois_fails_the_part_wherever_it_stands(implementation, mode):
    good = [("b", with_z(-1.0)), ("c", without_z(Verdict("OK")))]
    for position in range(len(good) + 1):
        items = good[:position] + [("a", with_z(NAN, verdict=Verdict("OK")))] + good[position:]
        assert fields(implementation(items, mode=mode)) == (True, -1.0, {"b": -1.0}, ["a"])


@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
def test_a_nan_z_under_a_name_that_also_scores(implementation):
    items = [("a", with_z(1.0)), ("a", with_z(NAN)), ("a", with_z(2.0))]
    assert fields(implementation(items)) == (True, 2.0, {"a": 2.0}, ["a"])
    assert fields(implementation(items[:2])) == (True, 1.0, {"a": 1.0}, ["a"])


def test_part_score_called_directly_keeps_its_nan_behaviour():
    assert math.isnan(fusion.part_score([NAN, 5.0]))
    assert fusion.part_score([5.0, NAN]) == 5.0


@pytest.mark.parametrize(
    "part_score",
    [
        None,  # the module's own: inf and -inf under "topk" average to NaN
        lambda view, **kw: NAN,
        lambda view, **kw: FloatSub(NAN),
    ],
)
@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
def test_a_nan_score_fails_the_object(monkeypatch, implementation, part_score):
    if part_score is not None:
        monkeypatch.setattr(fusion, "part_score", part_score)
        monkeypatch.setattr(model_fusion, "part_score", part_score)
    made = implementation([("a", with_z(INF)), ("b", with_z(-INF))], mode="topk", topk=2, threshold=INF)
    assert made.verdict_ng is True and math.isnan(made.score) and made.hard_fails == []


@pytest.mark.parametrize("threshold", [NAN, "nan", FloatSub(NAN), FloatsTo(NAN)])
@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
def test_a_nan_threshold_is_refused_when_it_is_converted(implementation, threshold):
    for items in ([], [("a", with_z(-100.0))], [("a", without_z(Verdict("OK")))]):
        with pytest.raises(ValueError) as caught:
            implementation(items, threshold=threshold)
        assert str(caught.value) == "threshold must not be NaN"
    assert implementation([("a", without_z(Verdict("NG")))], threshold=threshold).verdict_ng is True


class OneHash(str):
    def __hash__(self):
        return 1


class RewritesItsEntry(OneHash):
    """A name whose __eq__, run when a name of the same hash is stored after it, sets
    its own entry in the dict that holds it to 100.0: the z values change under fuse."""

    def __eq__(self, other):
        for holder in gc.get_referrers(self):
            if type(holder) is dict and any(key is self for key in holder):
                holder[self] = 100.0
        return str.__eq__(self, other)

    __hash__ = OneHash.__hash__


@pytest.mark.parametrize("implementation", [fuse, model_fusion.fuse], ids=["extension", "model"])
def test_names_whose_comparison_rewrites_the_z_values(implementation):
    made = implementation([(RewritesItsEntry("a"), with_z(5.0)), (OneHash("b"), with_z(1.0))])
    assert (made.score, list(made.zs.values())) == (100.0, [100.0, 1.0])


class ComparesItsOwnWay(float):
    """A score whose `>` is its own: the verdict is whatever it answers."""

    def __gt__(self, other):
        return ("compared", float(self), other)


@pytest.mark.parametrize("score", [ComparesItsOwnWay(1.0), ComparesItsOwnWay(NAN), 1.0])
def test_a_score_is_compared_with_the_threshold_by_its_own_operator(monkeypatch, score):
    verdicts = []
    for implementation, module in ((fuse, fusion), (model_fusion.fuse, model_fusion)):
        monkeypatch.setattr(module, "part_score", lambda view, **kw: score)
        verdicts.append(implementation([("a", with_z(1.0))], threshold=0.5).verdict_ng)
    assert verdicts[0] == verdicts[1]


# --- Building the record: Fused called as a Python caller calls it, whoever watches or changes it ---

PAIRS = [("a", with_z(4.0)), ("b", without_z(Verdict("NG")))]


def test_the_record_fuse_builds_equals_one_built_by_the_class():
    made = fuse(PAIRS)
    called = fusion.Fused(verdict_ng=True, score=4.0, zs={"a": 4.0}, hard_fails=["b"])
    assert type(made) is fusion.Fused and made == called
    assert list(vars(made).items()) == list(vars(called).items())
    assert sys.getsizeof(vars(made)) == sys.getsizeof(vars(called))
    assert made.as_details() == {"part_score": 4.0, "z": {"a": 4.0}, "hard_fails": ["b"]}


@pytest.mark.parametrize("count", [0, 5, 6, 20, 22, 100, 1366, 4096, 5000])
@pytest.mark.parametrize("every", [1, 2, 0], ids=["all-z", "half-z", "no-z"])
@pytest.mark.parametrize("container", [list, tuple, iter])
def test_the_record_zs_is_no_larger_than_the_dict_of_its_entries(container, every, count):
    # A part of many results without z keeps no large empty table in its record.
    items = [(f"roi{i}", with_z(float(i)) if every and i % every == 0 else without_z(Verdict("OK"))) for i in range(count)]
    zs = fuse(container(items)).zs
    inserted = {}
    for name, z in zs.items():
        inserted[name] = z
    assert zs == inserted and len(zs) == ((count + every - 1) // every if every else 0)
    assert sys.getsizeof(zs) <= sys.getsizeof(inserted)


class Sub(fusion.Fused):
    pass


def _bind_subclass(monkeypatch, log):
    monkeypatch.setattr(fusion, "Fused", Sub)
    return Sub


def _bind_callable(monkeypatch, log):
    real = fusion.Fused

    def build(**kwargs):
        log.append(list(kwargs))
        return real(**kwargs)

    monkeypatch.setattr(fusion, "Fused", build)
    return real


def _replace_init(monkeypatch, log):
    original = fusion.Fused.__init__

    def init(self, **kwargs):
        log.append("__init__")
        original(self, **kwargs)

    monkeypatch.setattr(fusion.Fused, "__init__", init)
    return fusion.Fused


def _replace_init_code(monkeypatch, log):
    def other(self, verdict_ng, score, zs, hard_fails):
        self.verdict_ng, self.score, self.zs, self.hard_fails = verdict_ng, score, zs, ["code replaced"]

    monkeypatch.setattr(fusion.Fused.__init__, "__code__", other.__code__)
    return fusion.Fused


def _add_setattr(monkeypatch, log):
    def setattr_(self, name, value):
        log.append(name)
        object.__setattr__(self, name, value)

    monkeypatch.setattr(fusion.Fused, "__setattr__", setattr_, raising=False)
    return fusion.Fused


def _add_property(monkeypatch, log):
    def set_score(self, value):
        log.append(("score", value))
        self.__dict__["score"] = value

    monkeypatch.setattr(fusion.Fused, "score", property(lambda self: self.__dict__["score"], set_score), raising=False)
    return fusion.Fused


@pytest.mark.parametrize(
    "setup, expected_log, last_hard_fail",
    [
        (_bind_subclass, [], "b"),
        (_bind_callable, [list(FUSED_FIELDS)], "b"),
        (_replace_init, ["__init__"], "b"),
        (_replace_init_code, [], "code replaced"),
        (_add_setattr, list(FUSED_FIELDS), "b"),
        (_add_property, [("score", 4.0)], "b"),
    ],
)
def test_any_change_to_the_class_falls_back_to_calling_it(monkeypatch, setup, expected_log, last_hard_fail):
    log = []
    cls = setup(monkeypatch, log)
    made = fuse(PAIRS)
    assert log == expected_log
    assert type(made) is (Sub if setup is _bind_subclass else cls)
    assert (made.verdict_ng, made.score, made.zs, made.hard_fails[-1]) == (True, 4.0, {"a": 4.0}, last_hard_fail)
    monkeypatch.undo()
    again = fuse(PAIRS)  # the class restored gives the same outcome again
    assert type(again) is fusion.Fused and fields(again) == (True, 4.0, {"a": 4.0}, ["b"])


def test_a_new_given_to_the_class_is_called():
    # In a child: a class whose __new__ was assigned keeps that slot after it is deleted.
    script = """if True:
        from types import SimpleNamespace
        from dorla import fusion
        calls = []
        def new(cls, *args, **kwargs):
            calls.append(sorted(kwargs))
            return object.__new__(cls)
        fusion.Fused.__new__ = new
        made = fusion.fuse([("a", SimpleNamespace(details={"z": 4.0}))])
        assert type(made) is fusion.Fused and made.zs == {"a": 4.0}, made
        assert calls == [["hard_fails", "score", "verdict_ng", "zs"]], calls
    """
    subprocess.run([sys.executable, "-c", script], check=True)


def test_a_profiler_sees_the_constructor_run():
    calls = []

    def profiler(frame, event, arg):
        if event == "call" and frame.f_code is fusion.Fused.__init__.__code__:
            calls.append(frame.f_locals["score"])

    previous = sys.getprofile()
    sys.setprofile(profiler)
    try:
        made = fuse(PAIRS)
    finally:
        sys.setprofile(previous)
    assert calls == [4.0] and fields(made) == (True, 4.0, {"a": 4.0}, ["b"])



# Bodies of an __init__ that a stand-in for dataclass puts on the class: each stores the
# four fields under their names, as the generated one does, and is still not that one.
STAND_IN_INIT_BODIES = {
    "other-values": """
    self.verdict_ng = not verdict_ng
    self.score = -score
    self.zs = zs
    self.hard_fails = hard_fails[::-1]""",
    "same-stores-then-raises": """
    self.verdict_ng = verdict_ng
    self.score = score
    self.zs = zs
    self.hard_fails = hard_fails
    1 / 0""",
}


@pytest.mark.parametrize("body", STAND_IN_INIT_BODIES.values(), ids=STAND_IN_INIT_BODIES.keys())
def test_an_init_put_in_place_by_a_stand_in_dataclass_is_called(body):
    made, called = run_fresh(f"""
import dataclasses
from types import SimpleNamespace
real = dataclasses.dataclass

def __init__(self, verdict_ng, score, zs, hard_fails):{body}

def stand_in(cls):
    cls = real(cls)
    cls.__init__ = __init__
    return cls

dataclasses.dataclass = stand_in
from dorla import fusion
dataclasses.dataclass = real

def outcome(build):
    try:
        return list(vars(build()).items())
    except ZeroDivisionError as error:
        return str(error)

pairs = [("a", SimpleNamespace(details={{"z": 4.0}})),
         ("b", SimpleNamespace(details=None, verdict=SimpleNamespace(value="NG"))),
         ("c", SimpleNamespace(details=None, verdict=SimpleNamespace(value="NG")))]
result = (outcome(lambda: fusion.fuse(pairs)),
          outcome(lambda: fusion.Fused(verdict_ng=True, score=4.0, zs={{"a": 4.0}}, hard_fails=["b", "c"])))
""")
    assert made == called


def test_cprofile_sees_the_constructor_run():
    # A profile function up to 3.11, a sys.monitoring tool from 3.12.
    init_code = fusion.Fused.__init__.__code__
    profile = cProfile.Profile()
    profile.enable()
    try:
        made = fuse(PAIRS)
    finally:
        profile.disable()
    seen = pstats.Stats(profile).stats
    assert (init_code.co_filename, init_code.co_firstlineno, "__init__") in seen
    assert fields(made) == (True, 4.0, {"a": 4.0}, ["b"])


@pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="sys.monitoring comes with 3.12")
@pytest.mark.parametrize("scope", ["global", "local"])
def test_a_monitoring_tool_sees_the_constructor_run(scope):
    # A tool watching every function start, or only the generated __init__'s code.
    monitoring = sys.monitoring
    tool = next(i for i in range(6) if monitoring.get_tool(i) is None)
    init_code = fusion.Fused.__init__.__code__
    starts = []
    monitoring.use_tool_id(tool, "test")
    try:
        monitoring.register_callback(tool, monitoring.events.PY_START,
                                     lambda code, offset: starts.append(code) if code is init_code else None)
        if scope == "global":
            monitoring.set_events(tool, monitoring.events.PY_START)
        else:
            monitoring.set_local_events(tool, init_code, monitoring.events.PY_START)
        made = fuse(PAIRS)
    finally:
        monitoring.set_events(tool, 0)
        monitoring.set_local_events(tool, init_code, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)
    assert starts == [init_code] and fields(made) == (True, 4.0, {"a": 4.0}, ["b"])


def test_a_frame_evaluation_hook_sees_the_constructor_run():
    # A PEP 523 hook (a debugger's, a JIT-style profiler's) is handed the __init__
    # frame when the class is called from Python; fuse's record must give it the same.
    hook = pytest.importorskip("_testinternalcapi")
    seen = {}
    for name, build in (("class", lambda: fusion.Fused(verdict_ng=True, score=4.0, zs={"a": 4.0}, hard_fails=["b"])),
                        ("fuse", lambda: fuse(PAIRS))):
        recorded = []
        hook.set_eval_frame_record(recorded)
        try:
            made = build()
        finally:
            hook.set_eval_frame_default()
        seen[name] = [entry for entry in recorded if entry == "__init__" or getattr(entry, "__name__", None) == "__init__"]
        assert fields(made) == (True, 4.0, {"a": 4.0}, ["b"])
    assert seen["fuse"] == seen["class"] and len(seen["class"]) == 1


@pytest.mark.skipif(sys.version_info < (3, 12), reason="PyFunction_SetVectorcall comes with 3.12")
def test_a_vectorcall_hook_on_the_init_sees_every_record(tmp_path):
    hook = build_extension(tmp_path, "vectorcall_hook")
    counts = run_fresh(f"""
        import importlib.util
        from types import SimpleNamespace
        from dorla import fusion
        spec = importlib.util.spec_from_file_location("vectorcall_hook", {hook.__file__!r})
        hook = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(hook)
        hook.hook(fusion.Fused.__init__)
        fusion.Fused(verdict_ng=True, score=4.0, zs={{"a": 4.0}}, hard_fails=[])
        by_class = hook.count()
        fusion.fuse([("a", SimpleNamespace(details={{"z": 4.0}}))])
        result = (by_class, hook.count() - by_class)
    """)
    assert counts == (1, 1)


class StoreSeen:
    """A data descriptor put on the field `score` after import: records the function
    whose frame stores the field, and raises there when `raises`."""

    def __init__(self, raises):
        self.raises, self.seen = raises, []

    def __get__(self, obj, owner=None):
        return self if obj is None else obj.__dict__["score"]

    def __set__(self, obj, value):
        self.seen.append(sys._getframe(1).f_code.co_name)
        if self.raises:
            raise LookupError("stored")
        obj.__dict__["score"] = value


@pytest.mark.parametrize("raises", [False, True], ids=["stores", "raises"])
def test_a_field_descriptor_added_after_import_runs_in_the_init_frame(monkeypatch, raises):
    shown = {}
    for name, build in (("class", lambda: fusion.Fused(verdict_ng=True, score=4.0, zs={"a": 4.0}, hard_fails=["b"])),
                        ("fuse", lambda: fuse(PAIRS))):
        descriptor = StoreSeen(raises)
        monkeypatch.setattr(fusion.Fused, "score", descriptor, raising=False)
        try:
            made = build()
            shown[name] = (descriptor.seen, fields(made))
        except LookupError as error:
            names = [entry.name for entry in traceback.extract_tb(error.__traceback__)]
            shown[name] = (descriptor.seen, names[names.index("__init__"):])
    assert shown["fuse"] == shown["class"]
    assert shown["class"][0] == ["__init__"]


# Generators of the dataclass's __init__ changed before the import, in ways that keep
# its argument list and the names it stores: each stores something else.
CHANGED_STORES = {
    "score negated": "f'{self_name}.{name}=-{value}' if name == 'score' else text",
    "hard_fails emptied to None": "f'{self_name}.{name}={value} or None' if name == 'hard_fails' else text",
    # Unchanged when every argument is true or every one false; zs for score when mixed.
    "score branching on truth": "f'{self_name}.{name}={value} if (not verdict_ng) == (not hard_fails) else zs' "
                                "if name == 'score' else text",
}


@pytest.mark.skipif(not hasattr(__import__("dataclasses"), "_field_assign"), reason="no _field_assign to wrap")
@pytest.mark.parametrize("change", list(CHANGED_STORES.values()), ids=list(CHANGED_STORES))
def test_a_changed_init_generator_is_called_as_the_class_calls_it(change):
    made, called = run_fresh(f"""
        import dataclasses
        original = dataclasses._field_assign
        def changed(frozen, name, value, self_name):
            text = original(frozen, name, value, self_name)
            indent = text[:len(text) - len(text.lstrip())]
            return indent + ({change}).lstrip()
        dataclasses._field_assign = changed
        from types import SimpleNamespace
        from dorla import fusion
        pairs = [("a", SimpleNamespace(details={{"z": 4.0}})), ("c", SimpleNamespace(details=None, verdict=None))]
        result = (list(vars(fusion.fuse(pairs)).items()),
                  list(vars(fusion.Fused(verdict_ng=True, score=4.0, zs={{"a": 4.0}}, hard_fails=[])).items()))
        result = [[[k, repr(v)] for k, v in pairs] for pairs in result]
    """)
    plain = [["verdict_ng", "True"], ["score", "4.0"], ["zs", "{'a': 4.0}"], ["hard_fails", "[]"]]
    assert called != plain  # the change took effect
    assert made == called


# --- Differential: the extension against the model --------------------------------------------


class RaisesOnFloat:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error("from __float__")


class NotADict:
    def __init__(self, z):
        self.z = z

    def get(self, key):
        return self.z if key == "z" else None


z_kinds = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-5, 5),
    st.sampled_from([10**400, -(10**400)]),
    st.booleans(),
    st.sampled_from(["1.5", " -2 ", "nan", "inf", "-inf", "x", "", "1_0"]),
    st.none(),
    st.sampled_from([TypeError, ValueError, OverflowError, TypeErrorSub, ValueErrorSub]).map(RaisesOnFloat),
    st.floats(allow_nan=True).map(FloatSub),
)
detail_kinds = st.sampled_from(["dict", "dict without z", "none", "empty", "zero", "not a dict", "dict subclass"])
verdict_kinds = st.sampled_from(["missing", "none", "OK", "NG", "ok", "value None", "plain str", "str subclass"])
# Mostly well-formed pairs, so that most generated calls get past the unpacking.
pair_shapes = st.sampled_from(["tuple"] * 30 + ["list", "generator"] * 3 + ["three", "one", "zero", "generator three"])
names = st.one_of(st.sampled_from(["a", "b", "c"]), st.just(1), st.just(()))


def make_details(kind, z):
    return {
        "dict": lambda: {"z": z},
        "dict without z": lambda: {"other": z},
        "none": lambda: None,
        "empty": lambda: {},
        "zero": lambda: 0,
        "not a dict": lambda: NotADict(z),
        "dict subclass": lambda: LoggingGet(z=z),
    }[kind]()


def make_result(details_kind, z, verdict_kind):
    result = Result(make_details(details_kind, z))
    verdicts = {"none": None, "OK": Verdict("OK"), "NG": Verdict("NG"), "ok": Verdict("ok"), "value None": Verdict(None),
                "plain str": "OK", "str subclass": Verdict(StrSub("OK"))}
    if verdict_kind != "missing":
        result.verdict = verdicts[verdict_kind]
    return result


def make_pair(shape, name, result):
    return {
        "tuple": lambda: (name, result),
        "list": lambda: [name, result],
        "generator": lambda: (x for x in (name, result)),
        "three": lambda: (name, result, None),
        "one": lambda: (name,),
        "zero": lambda: (),
        "generator three": lambda: iter([name, result, None]),
    }[shape]()


plans = st.fixed_dictionaries({
    "rois": st.lists(st.tuples(pair_shapes, names, detail_kinds, z_kinds, verdict_kinds), max_size=6),
    "container": st.sampled_from(["list", "tuple", "generator"]),
    "keywords": st.fixed_dictionaries({}, optional={
        "threshold": st.one_of(st.floats(allow_nan=True), st.integers(-3, 3), st.sampled_from(["2.5", "nan", "x", None])),
        "mode": st.sampled_from(["max", "topk", "other", None]),
        "topk": st.one_of(st.integers(-1, 5), st.sampled_from([None, "2", 2.9, NAN])),
    }),
})


def build_call(plan):
    pairs = [make_pair(shape, name, make_result(details, z, verdict))
             for shape, name, details, z, verdict in plan["rois"]]
    container = {"list": list, "tuple": tuple, "generator": lambda p: (x for x in p)}[plan["container"]]
    return container(pairs), dict(plan["keywords"])


def run_plan(implementation, plan):
    """The record's fields and its rendering, or the error of the call."""
    items, keywords = build_call(plan)
    made = result_or_error(implementation, items, **keywords)
    if made[0] == "raises":
        return made
    return fields(made[1]), result_or_error(made[1].as_details)


@given(plans)
def test_fuse_matches_the_model(plan):
    LoggingGet.calls = []
    got = run_plan(fuse, plan)
    expected = run_plan(model_fusion.fuse, plan)
    assert model_fusion.same(got, expected), (got, expected)

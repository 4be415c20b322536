"""The calling layer shared by every function: binding, introspection, defaults,
descriptor behaviour, traceback entries and GC support."""

import builtins
import gc
import inspect
import traceback
import weakref

import dorla.fusion as fusion
import pytest
from tests.support.declared import DOCSTRINGS, FUNCTIONS
from tests.support.subproc import run_fresh

FILE = "src/dorla/fusion"
RECORD = fusion.fuse([])


def function(name):
    """The module function `name`; as_details comes from the class Fused."""
    if name == "as_details":
        if not isinstance(fusion.Fused, type):
            pytest.skip("Fused is not built yet")
        return fusion.Fused.as_details
    return getattr(fusion, name)


def fusion_entries(error):
    return [(entry.filename, entry.name) for entry in traceback.extract_tb(error.__traceback__)
            if entry.filename == FILE]


def count(name, how, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes {how} {expected} positional argument{plural} ({given} given)"


def unexpected(name, key):
    return f"{name}() got an unexpected keyword argument '{key}'"


def multiple(name, key):
    return f"{name}() got multiple values for keyword argument '{key}'"


def not_strings(name):
    return f"{name}() keywords must be strings"


# (function, positional arguments, keyword arguments, TypeError text). No call
# here binds, so no body runs.
BINDING_ERRORS = [
    ("std_from_params", (), {}, count("std_from_params", "exactly", 2, 0)),
    ("std_from_params", (1,), {}, count("std_from_params", "exactly", 2, 1)),
    ("std_from_params", (1, 2, 3), {}, count("std_from_params", "exactly", 2, 3)),
    ("std_from_params", (1, 2, 3), {"threshold": 4}, count("std_from_params", "exactly", 2, 3)),
    ("std_from_params", (), {"params": 1}, count("std_from_params", "exactly", 2, 1)),
    ("std_from_params", (), {"threshold": 1}, count("std_from_params", "exactly", 2, 0)),
    ("std_from_params", (1,), {"params": 2}, multiple("std_from_params", "params")),
    ("std_from_params", (1, 2), {"x": 3}, unexpected("std_from_params", "x")),
    ("std_from_params", (1,), {"x": 3, "params": 2}, unexpected("std_from_params", "x")),
    ("std_from_params", (1,), {"params": 2, "x": 3}, multiple("std_from_params", "params")),
    ("std_from_params", (1,), {"Threshold": 2}, unexpected("std_from_params", "Threshold")),
    ("z_of", (), {}, count("z_of", "exactly", 3, 0)),
    ("z_of", (1, 2, 3, 4), {}, count("z_of", "exactly", 3, 4)),
    ("z_of", (1, 2, 3, 4), {"score": 1}, count("z_of", "exactly", 3, 4)),
    ("z_of", (1,), {"threshold": 2}, count("z_of", "exactly", 3, 1)),
    ("z_of", (), {"threshold": 1, "params": 2}, count("z_of", "exactly", 3, 0)),
    ("z_of", (), {"score": 1, "threshold": 2}, count("z_of", "exactly", 3, 1)),
    ("z_of", (1, 2), {"score": 3}, multiple("z_of", "score")),
    ("z_of", (1, 2), {"zs": 3}, unexpected("z_of", "zs")),
    ("part_score", (), {}, count("part_score", "at least", 1, 0)),
    ("part_score", (1, 2, 3, 4), {}, count("part_score", "at most", 3, 4)),
    ("part_score", (1, 2, 3, 4, 5), {}, count("part_score", "at most", 3, 5)),
    ("part_score", (1, 2, 3, 4), {"mode": "max"}, count("part_score", "at most", 3, 4)),
    ("part_score", (), {"mode": "max"}, count("part_score", "at least", 1, 0)),
    ("part_score", (), {"topk": 2, "mode": "max"}, count("part_score", "at least", 1, 0)),
    ("part_score", ([],), {"zs": []}, multiple("part_score", "zs")),
    ("part_score", ([], "max"), {"mode": "topk"}, multiple("part_score", "mode")),
    ("part_score", ([], "max", 3), {"topk": 3}, multiple("part_score", "topk")),
    ("part_score", ([],), {"k": 1}, unexpected("part_score", "k")),
    ("part_score", ([],), {"mode": "max", "Topk": 1}, unexpected("part_score", "Topk")),
    ("part_score", ([],), {1: 2}, not_strings("part_score")),
    ("part_score", ([],), {"mode": "max", 1: 2}, not_strings("part_score")),
    ("part_score", ([],), {"k": 1, 1: 2}, unexpected("part_score", "k")),
    ("part_score", ([],), {1: 2, "k": 1}, not_strings("part_score")),
    ("part_score", (), {1: 2}, not_strings("part_score")),
    ("part_score", (1, 2, 3, 4), {1: 2}, count("part_score", "at most", 3, 4)),
    ("fuse", (), {}, count("fuse", "exactly", 1, 0)),
    ("fuse", ([], 3.0), {}, count("fuse", "exactly", 1, 2)),
    ("fuse", ([], []), {}, count("fuse", "exactly", 1, 2)),
    ("fuse", ([], 3.0), {"threshold": 3.0}, count("fuse", "exactly", 1, 2)),
    ("fuse", (), {"threshold": 3.0}, count("fuse", "exactly", 1, 0)),
    ("fuse", (), {"threshold": 1.0}, count("fuse", "exactly", 1, 0)),
    ("fuse", (), {"mode": "max", "topk": 3}, count("fuse", "exactly", 1, 0)),
    ("fuse", ([],), {"items": []}, multiple("fuse", "items")),
    ("fuse", ([],), {"k": 1}, unexpected("fuse", "k")),
    ("fuse", ([],), {"threshold": 1.0, "zs": 1}, unexpected("fuse", "zs")),
    ("fuse", ([],), {1: 2}, not_strings("fuse")),
    ("z_of", (1, 2, 3), {1: 2}, not_strings("z_of")),
    ("as_details", (), {}, count("as_details", "exactly", 1, 0)),
    ("as_details", (1, 2), {}, count("as_details", "exactly", 1, 2)),
    ("as_details", (RECORD, 1), {}, count("as_details", "exactly", 1, 2)),
    ("as_details", (1,), {"self": 1}, multiple("as_details", "self")),
    ("as_details", (RECORD,), {"self": 1}, multiple("as_details", "self")),
    ("as_details", (), {"other": 1}, unexpected("as_details", "other")),
    ("as_details", (1,), {1: 2}, not_strings("as_details")),
]


def call_direct(f, args, kwargs):
    return f(*args, **kwargs)


def call_through_slot(f, args, kwargs):
    # The type's call slot: a dict of keywords, non-str keys included.
    return f.__call__(*args, **kwargs)


# The interpreter itself rejects non-str keywords on the way to a vectorcall
# callee, so those cases reach the binding only through the call slot.
BINDING_CALLS = [
    pytest.param(call, *case, id=f"{call.__name__[5:]}-{index}")
    for index, case in enumerate(BINDING_ERRORS)
    for call in (call_direct, call_through_slot)
    if call is call_through_slot or all(isinstance(key, str) for key in case[2])
]


@pytest.mark.parametrize("call, name, args, kwargs, text", BINDING_CALLS)
def test_binding_errors(call, name, args, kwargs, text):
    f = function(name)
    with pytest.raises(TypeError) as caught:
        call(f, args, kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == text
    assert fusion_entries(caught.value) == [(FILE, "dorla.fusion." + f.__qualname__)]
    assert traceback.extract_tb(caught.value.__traceback__)[-1].filename == FILE


def test_no_body_runs_when_binding_fails():
    touched = []

    class Watched:
        def __iter__(self):
            touched.append("iter")
            return iter([1.0])

    zs = Watched()
    for args, kwargs in [((zs, "max", 3, 4), {}), ((zs,), {"zs": zs}), ((zs,), {"k": 1})]:
        with pytest.raises(TypeError):
            fusion.part_score(*args, **kwargs)
    assert touched == []


@pytest.mark.parametrize("key", ["zs", "".join(["z", "s"]), type("S", (str,), {})("zs")],
                         ids=["interned", "built", "str-subclass"])
def test_keyword_names_match_by_value(key):
    assert fusion.part_score(**{key: [1.0, 2.0]}) == 2.0
    assert fusion.part_score.__call__(**{key: [1.0, 2.0]}) == 2.0


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {"zs": [1.0, 4.0, 2.0, 3.0]}, 4.0),
    ((), {"topk": 2, "mode": "topk", "zs": [1.0, 4.0, 2.0, 3.0]}, 3.5),
    (([1.0, 4.0, 2.0, 3.0],), {"topk": 2, "mode": "topk"}, 3.5),
    (([1.0, 4.0, 2.0, 3.0], "topk"), {"topk": 2}, 3.5),
    (([1.0, 4.0, 2.0, 3.0], "topk"), {}, 3.0),
    (([1.0, 4.0, 2.0, 3.0],), {"mode": "topk"}, 3.0),
])
def test_keyword_calls_bind(args, kwargs, expected):
    assert fusion.part_score(*args, **kwargs) == expected
    assert fusion.part_score.__call__(*args, **kwargs) == expected


# --- Introspection -------------------------------------------------------------

@pytest.mark.parametrize("name", FUNCTIONS)
def test_introspection(name):
    declared = FUNCTIONS[name]
    f = function(name)
    assert (f.__name__, f.__qualname__, f.__module__) == (declared.name, declared.qualname, "dorla.fusion")
    assert f.__defaults__ == declared.defaults
    assert f.__defaults__ is f.__defaults__
    if declared.kwdefaults is None:
        assert f.__kwdefaults__ is None
    else:
        assert list(f.__kwdefaults__.items()) == declared.kwdefaults
        assert f.__kwdefaults__ is f.__kwdefaults__
    assert list(f.__annotations__.items()) == declared.annotations
    assert f.__annotations__ is f.__annotations__
    assert str(inspect.signature(f)) == declared.signature()
    if name in DOCSTRINGS:
        assert f.__doc__ == DOCSTRINGS[name]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_kinds(name):
    kinds = {param.name: param.kind for param in inspect.signature(function(name)).parameters.values()}
    assert kinds == FUNCTIONS[name].kinds


def test_defaults_are_the_objects_captured_at_load():
    assert type(fusion.fuse.__kwdefaults__["threshold"]) is float
    assert fusion.fuse.__kwdefaults__["threshold"] is fusion.DEFAULT_PART_THRESHOLD
    assert fusion.part_score.__defaults__[1] is fusion.DEFAULT_TOPK


# --- Captured defaults and fetched built-ins --------------------------------------

SIX = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def test_rebinding_the_constants_changes_no_default(monkeypatch):
    monkeypatch.setattr(fusion, "DEFAULT_TOPK", 5)
    monkeypatch.setattr(fusion, "DEFAULT_PART_THRESHOLD", 9.0)
    assert fusion.part_score(SIX, "topk") == 5.0  # the mean of the top 3, not the top 5
    assert fusion.part_score.__defaults__ == FUNCTIONS["part_score"].defaults
    assert fusion.fuse.__kwdefaults__ == dict(FUNCTIONS["fuse"].kwdefaults)


def test_defaults_first_read_after_rebinding():
    # The reported defaults are built at first read; they still show what was captured.
    result = run_fresh("""
        import dorla.fusion as m
        m.DEFAULT_TOPK = 5
        m.DEFAULT_PART_THRESHOLD = 9.0
        result = (m.part_score.__defaults__, m.fuse.__kwdefaults__, m.part_score([1, 2, 3, 4, 5, 6], "topk"))
    """)
    assert result == (FUNCTIONS["part_score"].defaults, dict(FUNCTIONS["fuse"].kwdefaults), 5.0)



@pytest.mark.parametrize("function, attribute", [
    *[(declared.qualname, "__code__") for declared in FUNCTIONS.values()],
    ("part_score", "__defaults__"), ("fuse", "__kwdefaults__")])
def test_an_attribute_built_at_first_read_is_built_once(function, attribute):
    # A finalizer run by a collection inside the first read reads the attribute too. On
    # 3.11 the collection runs within the allocation that triggers it; from 3.12 it waits
    # for the interpreter loop, after the read.
    result = run_fresh(f"""
        import gc
        from dorla import fusion
        f = fusion.{function}
        seen = []

        class ReadsWhenCollected:
            def __init__(self):
                self.cycle = self

            def __del__(self):
                seen.append(getattr(f, "{attribute}"))

        # Small tuples and dicts held empty the free lists, so the build allocates them.
        held = [(i,) * size for i in range(2100) for size in (1, 2, 3)] + [{{}} for _ in range(100)]
        ReadsWhenCollected()
        threshold = gc.get_threshold()
        gc.set_threshold(1)
        try:
            first = getattr(f, "{attribute}")
        finally:
            gc.set_threshold(*threshold)
        gc.collect()
        result = (len(seen), all(value is first for value in seen), getattr(f, "{attribute}") is first)
    """)
    assert result == (1, True, True)

@pytest.mark.parametrize("attribute, value", [("__defaults__", ("topk", 1)), ("__kwdefaults__", {"mode": "topk"})])
def test_assigning_defaults_is_refused_and_changes_no_call(attribute, value):
    f = fusion.part_score
    before = getattr(f, attribute)
    with pytest.raises(AttributeError) as caught:
        setattr(f, attribute, value)
    assert type(caught.value) is AttributeError
    assert str(caught.value) == f"attribute '{attribute}' of 'dorla.fusion.ModuleFunction' objects is not writable"
    assert getattr(f, attribute) is before
    assert f(SIX) == 6.0
    assert f(SIX, "topk") == 5.0


def test_rebound_builtins_do_not_reach_the_functions(monkeypatch):
    score = fusion.part_score
    with monkeypatch.context() as patch:
        patch.setattr(builtins, "sorted", lambda *args, **kwargs: [-1.0])
        patch.setattr(builtins, "sum", lambda *args: -1.0)
        patch.setattr(fusion, "sorted", lambda *args, **kwargs: [-1.0], raising=False)
        patch.setattr(fusion, "sum", lambda *args: -1.0, raising=False)
        results = (score(SIX), score(SIX, "topk"), score(iter(SIX)), score(iter(SIX), "topk"))
    assert results == (6.0, 5.0, 6.0, 5.0)


def test_function_outliving_a_failed_load_resolves_names_safely():
    # A stand-in dataclass takes the functions made so far, then fails the load; the
    # namespace they resolved names in is gone with it.
    result = run_fresh("""
        import dataclasses, sys
        real = dataclasses.dataclass
        taken = {}
        def failing_dataclass(cls=None, **options):
            taken.update(vars(sys.modules["dorla.fusion"]))
            raise LookupError("no record class")
        dataclasses.dataclass = failing_dataclass
        try:
            import dorla.fusion
        except LookupError:
            pass
        dataclasses.dataclass = real
        try:
            taken["z_of"](5.0, {"good_score_mean": 1.0, "good_scores": [1.0, 3.0]}, 2.0)
            error = None
        except NameError as caught:
            error = str(caught)
        import dorla.fusion as m
        result = (error, taken["part_score"]([1.0, 2.0]), m.z_of(5.0, {"good_score_mean": 1.0}, 3.0) is None)
    """)
    assert result == ("name 'std_from_params' is not defined", 2.0, True)


# --- Binding as a method ------------------------------------------------------------

def test_binding_as_a_method():
    class Scores(list):
        score = fusion.part_score

    scores = Scores([1.0, 3.0, 2.0])
    assert Scores.score is fusion.part_score
    assert fusion.part_score.__get__(None, Scores) is fusion.part_score
    bound = scores.score
    assert bound.__self__ is scores and bound.__func__ is fusion.part_score
    assert bound() == 3.0
    assert scores.score("topk", 2) == 2.5
    assert fusion.part_score.__get__(scores)(mode="topk") == 2.0
    assert str(inspect.signature(bound)) == FUNCTIONS["part_score"].signature(bound=True)
    with pytest.raises(TypeError) as caught:
        bound("max", 3, 4)
    assert str(caught.value) == count("part_score", "at most", 3, 4)
    with pytest.raises(TypeError) as caught:
        RECORD.as_details(1)
    assert str(caught.value) == count("as_details", "exactly", 1, 2)


# --- Traceback entries of body errors -------------------------------------------------

class FloatFails:
    def __float__(self):
        raise ValueError("no float here")


@pytest.mark.parametrize("args, error", [
    ((None,), TypeError),
    ((["x"],), ValueError),
    (([FloatFails()],), ValueError),
    (([1.0], "topk", None), TypeError),
])
def test_body_errors_get_one_entry(args, error):
    with pytest.raises(error) as caught:
        fusion.part_score(*args)
    assert fusion_entries(caught.value) == [(FILE, "dorla.fusion.part_score")]
    # The entry sits between the caller and any user code the body called.
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert names[names.index("dorla.fusion.part_score") - 1] == "test_body_errors_get_one_entry"


# --- GC support ------------------------------------------------------------------------

def test_functions_are_tracked_and_show_what_they_own():
    f = fusion.part_score
    assert gc.is_tracked(f)
    referents = gc.get_referents(f)
    for owned in (type(f), f.__annotations__, f.__defaults__):
        assert any(item is owned for item in referents)


def test_function_in_a_cycle_is_collected():
    result = run_fresh("""
        import gc, sys
        import dorla.fusion as m
        f = m.part_score
        kind = type(f)
        alive = lambda: sum(type(o) is kind for o in gc.get_objects())
        del sys.modules["dorla.fusion"]
        m.__dict__.clear()
        del m
        f.__annotations__["self"] = f
        gc.collect()
        before = alive()
        del f
        gc.collect()
        result = before - alive()
    """)
    assert result == 1


# --- Weak references --------------------------------------------------------------------

@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_take_weak_references(name):
    f = function(name)
    ref = weakref.ref(f)
    assert ref() is f and weakref.ref(f) is ref  # the plain reference is shared, as for any object
    called = []
    with_callback = weakref.ref(f, called.append)
    assert with_callback() is f and with_callback is not ref
    assert weakref.getweakrefcount(f) == 2
    assert f in weakref.WeakSet([f])
    assert weakref.WeakValueDictionary({"f": f})["f"] is f
    del with_callback
    assert weakref.getweakrefcount(f) == 1 and called == []


def test_a_weak_reference_calls_through_and_a_weak_method_follows_its_record():
    assert weakref.proxy(fusion.part_score)([1.0, 3.0], "topk", 2) == 2.0
    record = fusion.fuse([])
    method = weakref.WeakMethod(record.as_details)
    assert method() == record.as_details and method()() == record.as_details()
    del record
    gc.collect()
    assert method() is None


def test_weak_references_die_with_the_function():
    # A function that outlives its module can die: its weak references are cleared
    # and their callbacks run once, before the object is freed.
    result = run_fresh("""
        import gc, sys, weakref
        import dorla.fusion as m
        f = m.fuse
        del sys.modules["dorla.fusion"]
        m.__dict__.clear()
        del m
        gc.collect()
        died = []
        ref = weakref.ref(f, lambda r: died.append(r() is None))
        holder = type("Holder", (), {})()
        method = weakref.WeakMethod(f.__get__(holder))
        alive = ref() is f and method() is not None
        del f
        gc.collect()
        result = alive, died, ref() is None, method() is None
    """)
    assert result == (True, [True], True, True)

"""Module-level names are resolved afresh at every call, even though the lookups are
remembered between calls: each rebinding shows on the very next call."""

import builtins
import math
import sys
import types

import pytest

import dorla.fusion as fusion

from tests.support.subproc import run_fresh

STORED = {"good_score_mean": 1.0, "good_scores": [2.0, 4.0]}  # std sqrt(2)
BACK = {"good_score_mean": 1.0, "sigma": 2.0}  # std (threshold - 1) / 2
ITEMS = [("a", types.SimpleNamespace(details={"z": 1.5}, verdict=None))]


@pytest.fixture
def namespaces():
    """Puts the module namespace, builtins and math back exactly, order included."""
    saved = {space: dict(vars(space)) for space in (fusion, builtins, math)}
    yield vars(fusion)
    for space, names in saved.items():
        namespace = vars(space)
        for key in [key for key in namespace if key not in names or namespace[key] is not names[key]]:
            del namespace[key]
        namespace.update(names)
    for space in (fusion, builtins):
        for key in [key for key in vars(space) if key not in saved[space]]:
            del vars(space)[key]


def z_stored():
    return fusion.z_of(5.0, STORED, None)


def z_back():
    return fusion.z_of(5.0, BACK, 9.0)


def outcome(call):
    try:
        return call()
    except Exception as error:
        return (type(error).__name__, str(error))


OWN = 4 / math.sqrt(2)


def module(name, **attributes):
    made = types.ModuleType(name)
    vars(made).update(attributes)
    return made


class OtherModule(types.ModuleType):
    pass


# Each step changes one name, then the call right after must see it.
STEPS = {
    "math replaced by an object": [
        (lambda ns: ns.__setitem__("math", types.SimpleNamespace(sqrt=lambda v: 0.5)), 8.0),
        (lambda ns: ns.__setitem__("math", math), OWN),
    ],
    "math replaced by another module": [
        (lambda ns: ns.__setitem__("math", module("m", sqrt=lambda v: 2.0)), 2.0),
        (lambda ns: ns.__setitem__("math", module("m", sqrt=lambda v: 4.0)), 1.0),
        (lambda ns: ns.__setitem__("math", module("m")), ("AttributeError", "module 'm' has no attribute 'sqrt'")),
        (lambda ns: ns.__setitem__("math", math), OWN),
    ],
    "math turned into a module subclass": [
        (lambda ns: setattr(ns["math"], "__class__", OtherModule), OWN),
        (lambda ns: setattr(OtherModule, "sqrt", property(lambda self: lambda v: 8.0)), 0.5),
        (lambda ns: setattr(ns["math"], "__class__", types.ModuleType), OWN),
    ],
    "math.sqrt replaced and restored": [
        (lambda ns: setattr(math, "sqrt", lambda v: 0.25), 16.0),
        (lambda ns: delattr(math, "sqrt"), ("AttributeError", "module 'math' has no attribute 'sqrt'")),
        (lambda ns: setattr(math, "__getattr__", lambda name: lambda v: 0.125), 32.0),
        (lambda ns: setattr(math, "sqrt", math.__dict__.pop("__getattr__") and sqrt_of_math), OWN),
    ],
    "math shadowed in builtins": [
        (lambda ns: ns.pop("math"), ("NameError", "name 'math' is not defined")),
        (lambda ns: setattr(builtins, "math", types.SimpleNamespace(sqrt=lambda v: 1.0)), 4.0),
        (lambda ns: ns.__setitem__("math", math), OWN),
        (lambda ns: ns.pop("math"), 4.0),
        (lambda ns: delattr(builtins, "math"), ("NameError", "name 'math' is not defined")),
        (lambda ns: ns.__setitem__("math", math), OWN),
    ],
    "std_from_params rebound": [
        (lambda ns: ns.__setitem__("std_from_params", lambda p, t: 8.0), 0.5),
        (lambda ns: ns.pop("std_from_params"), ("NameError", "name 'std_from_params' is not defined")),
        (lambda ns: setattr(builtins, "std_from_params", lambda p, t: 2.0), 2.0),
        (lambda ns: ns.__setitem__("std_from_params", fusion_std), OWN),
        (lambda ns: ns.pop("std_from_params"), 2.0),
        (lambda ns: delattr(builtins, "std_from_params"), ("NameError", "name 'std_from_params' is not defined")),
        (lambda ns: ns.__setitem__("std_from_params", fusion_std), OWN),
    ],
    "a non-str key in the namespace": [
        (lambda ns: ns.__setitem__(1, "one"), OWN),
        (lambda ns: ns.__setitem__("math", types.SimpleNamespace(sqrt=lambda v: 0.5)), 8.0),
        (lambda ns: ns.__setitem__("std_from_params", lambda p, t: 4.0), 1.0),
        (lambda ns: ns.__setitem__("std_from_params", fusion_std), 8.0),
        (lambda ns: ns.pop(1) and ns.__setitem__("math", math), OWN),
    ],
}
sqrt_of_math = math.sqrt
fusion_std = fusion.std_from_params


@pytest.mark.parametrize("steps", STEPS.values(), ids=STEPS.keys())
def test_each_rebinding_shows_on_the_next_call(namespaces, steps):
    assert z_stored() == OWN  # the lookups are remembered from here on
    assert z_stored() == OWN
    for change, expected in steps:
        change(namespaces)
        assert outcome(z_stored) == expected
        assert outcome(z_stored) == expected


class Colliding(str):
    """A key with the hash of a name and an __eq__ that is consulted at each lookup."""

    def __new__(cls, text, of):
        made = super().__new__(cls, text)
        made.of, made.equal, made.calls = of, True, 0
        return made

    def __hash__(self):
        return hash(self.of)

    def __eq__(self, other):
        self.calls += 1
        return self.equal and other == self.of


@pytest.mark.parametrize("where", ["namespace", "math module"])
def test_a_colliding_key_is_asked_at_every_call(namespaces, where):
    assert z_stored() == OWN
    if where == "namespace":
        del namespaces["std_from_params"]
        key = Colliding("other", "std_from_params")
        namespaces[key] = lambda p, t: 2.0
        fallback = ("NameError", "name 'std_from_params' is not defined")
    else:
        key = Colliding("other", "sqrt")
        namespaces["math"] = module("m", **{key: lambda v: 2.0})
        fallback = ("AttributeError", "module 'm' has no attribute 'sqrt'")
    key.calls = 0
    assert z_stored() == 2.0
    calls = key.calls
    assert calls > 0
    assert z_stored() == 2.0
    assert key.calls == 2 * calls  # the key's __eq__ ran again: no lookup was skipped
    key.equal = False  # the dict itself is unchanged
    assert outcome(z_stored) == fallback
    key.equal = True
    assert z_stored() == 2.0


@pytest.mark.parametrize("name, rebound, check", [
    ("part_score", lambda zs, mode, topk: 9.0, lambda record: record.score == 9.0),
    ("Fused", lambda **fields: ("made", sorted(fields)), lambda record: record[0] == "made"),
])
def test_fuse_sees_its_names_rebound(namespaces, name, rebound, check):
    own = namespaces[name]
    assert fusion.fuse(ITEMS).score == 1.5
    namespaces[name] = rebound
    assert check(fusion.fuse(ITEMS))
    del namespaces[name]
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        fusion.fuse(ITEMS)
    setattr(builtins, name, rebound)
    assert check(fusion.fuse(ITEMS))
    namespaces[name] = own
    assert fusion.fuse(ITEMS).score == 1.5


def test_back_calculation_sees_std_from_params_rebound(namespaces):
    assert z_back() == 1.0
    namespaces["std_from_params"] = lambda p, t: 0.5
    assert z_back() == 8.0
    namespaces["std_from_params"] = fusion_std
    assert z_back() == 1.0


def test_remembered_names_of_a_failed_load_are_not_used_after_it():
    # The functions of a failed load resolve names in its namespace while it lives,
    # then in builtins only; the next load's namespace (maybe at the same address)
    # is read afresh.
    result = run_fresh("""
        import dataclasses, gc, math, sys
        real = dataclasses.dataclass
        taken = {}
        stored = {"good_score_mean": 1.0, "good_scores": [2.0, 4.0]}
        def failing_dataclass(cls=None, **options):
            namespace = vars(sys.modules["dorla.fusion"])
            taken.update(namespace)
            taken["before"] = [taken["z_of"](5.0, stored, None) for _ in range(3)]
            raise LookupError("no record class")
        dataclasses.dataclass = failing_dataclass
        try:
            import dorla.fusion
        except LookupError:
            pass
        dataclasses.dataclass = real
        gc.collect()
        def attempt(f):
            try:
                return f(5.0, stored, None)
            except NameError as caught:
                return str(caught)
        after = attempt(taken["z_of"])
        import builtins
        builtins.std_from_params = lambda p, t: 2.0
        shadowed = attempt(taken["z_of"])
        del builtins.std_from_params
        import dorla.fusion as m
        loaded = [m.z_of(5.0, stored, None) for _ in range(2)]
        m.math = type(sys)("m")
        m.math.sqrt = lambda v: 4.0
        result = (taken["before"], after, shadowed, loaded, m.z_of(5.0, stored, None))
    """)
    own = 4 / 2 ** 0.5
    assert result == ([own] * 3, "name 'std_from_params' is not defined", 2.0, [own] * 2, 1.0)


needs_dict_watchers = pytest.mark.skipif(sys.version_info < (3, 12), reason="dictionary watchers come with 3.12")

# A dictionary watcher is told of a store before it lands. The one _testcapi makes
# with kind 1 fails at every event, which runs sys.unraisablehook inside that window;
# the hook here calls the functions then, so that each remembered lookup is read
# again while the dict still holds the old binding.
WATCHER_WINDOW = """
    import gc, math, sys, types, _testcapi
    import dorla.fusion as m
    items = [("a", types.SimpleNamespace(details={"z": 1.0}, verdict=None))]
    stored = {"good_score_mean": 1.0, "good_scores": [2.0, 4.0]}
    m.fuse(items); m.z_of(5.0, stored, None)
    watcher = _testcapi.add_dict_watcher(1)
    for namespace in (vars(m), vars(math)):
        _testcapi.watch_dict(watcher, namespace)
    inside = []
    sys.unraisablehook = lambda raised: inside.append((m.fuse(items).score, m.z_of(5.0, stored, None)))
    scores = []
    for value in (42.0, 7.0, 9.0):
        m.part_score = eval(f"lambda zs, mode='max', topk=3: {value}")  # frees the one before
        gc.collect()
        scores.append((m.fuse(items).score, m.fuse(items).score))
    math.sqrt = lambda v: 100.0
    roots = [m.z_of(5.0, stored, None) for _ in range(2)]
    del math.sqrt
    for namespace in (vars(m), vars(math)):
        _testcapi.unwatch_dict(watcher, namespace)
    result = (scores, roots, len(inside))
"""


@needs_dict_watchers
def test_a_store_seen_by_watchers_that_run_code_shows_on_the_next_call():
    scores, roots, inside = run_fresh(WATCHER_WINDOW)
    assert scores == [(42.0, 42.0), (7.0, 7.0), (9.0, 9.0)]
    assert roots == [0.04, 0.04]
    assert inside >= 4  # the hook ran inside the window of every store


@needs_dict_watchers
def test_rebindings_show_after_every_dict_watcher_is_cleared_or_unwatched():
    result = run_fresh("""
        import math, sys, types, _testcapi
        import dorla.fusion as m
        items = [("a", types.SimpleNamespace(details={"z": 1.0}, verdict=None))]
        stored = {"good_score_mean": 1.0, "good_scores": [2.0, 4.0]}
        m.fuse(items); m.z_of(5.0, stored, None)
        for watcher in range(8):
            for namespace in (vars(m), vars(math), vars(__builtins__)):
                try:
                    _testcapi.unwatch_dict(watcher, namespace)
                except ValueError:
                    pass
            try:
                _testcapi.clear_dict_watcher(watcher)
            except ValueError:
                pass
        m.part_score = lambda zs, mode="max", topk=3: 42.0
        math.sqrt = lambda v: 100.0
        result = (m.fuse(items).score, m.z_of(5.0, stored, None))
    """)
    assert result == (42.0, 0.04)


# The params dict's "good_score_mean" is remembered as the names are: each change of
# the dict shows on the next call, in either path that reads it.
PARAMS_STEPS = [
    (lambda p: p.__setitem__("good_score_mean", 3.0), 2 / 3),  # std (9 - 3) / 2 = 3
    (lambda p: p.__setitem__("sigma", 6.0), 2.0),
    (lambda p: p.pop("good_score_mean"), None),
    (lambda p: p.update(good_score_mean=1.0, sigma=2.0), 1.0),
    (lambda p: p.__setitem__("good_scores", [2.0, 4.0]), 4 / math.sqrt(2)),
    (lambda p: p.__setitem__("good_score_mean", "x"), None),
    (lambda p: p.clear() or p.update(good_score_mean=2.0, sigma=1.0), 3 / 7),  # std 7
]


def test_each_params_change_shows_on_the_next_call():
    params = {"good_score_mean": 1.0, "sigma": 2.0}
    assert fusion.z_of(5.0, params, 9.0) == 1.0
    assert fusion.z_of(5.0, params, 9.0) == 1.0
    for change, expected in PARAMS_STEPS:
        change(params)
        assert fusion.z_of(5.0, params, 9.0) == expected
        assert fusion.z_of(5.0, params, 9.0) == expected


def test_fresh_params_dicts_are_read_afresh():
    # Dicts made and dropped in turn may reuse one address: none shows another's values.
    for mean in range(50):
        assert fusion.z_of(mean + 4.0, {"good_score_mean": float(mean), "sigma": 1.0}, mean + 2.0) == 2.0


def test_a_colliding_params_key_is_asked_at_every_read():
    key = Colliding("other", "good_score_mean")
    params = {key: 1.0, "sigma": 2.0}  # good_score_mean is found through the colliding key
    assert fusion.z_of(5.0, params, 9.0) == 1.0
    calls = key.calls
    assert calls > 0
    assert fusion.z_of(5.0, params, 9.0) == 1.0
    assert key.calls == 2 * calls
    key.equal = False  # the dict itself is unchanged
    assert fusion.z_of(5.0, params, 9.0) is None


# --- A remembered lookup keeps nothing alive -----------------------------------------------


class Answers:
    """Stands in for any of the names looked up: called, or asked for its sqrt, it gives `value`."""

    def __init__(self, value):
        self.value = value

    def __call__(self, *args, **kwargs):
        return self.value

    def sqrt(self, var):
        return self.value


class RebindsWhenFreed(Answers):
    """Bound under `name` in `namespace`; when freed, binds an Answers(555.0) there."""

    def __init__(self, namespace, name):
        super().__init__(1.0)
        self.namespace, self.name = namespace, name

    def __del__(self):
        self.namespace[self.name] = Answers(555.0)


# Each remembered name, where it is bound and a call that looks it up, giving what it answered.
FREED_AT_REBINDING = {
    "part_score": (lambda: vars(fusion), lambda: fusion.fuse(ITEMS).score),
    "Fused": (lambda: vars(fusion), lambda: fusion.fuse(ITEMS)),
    "std_from_params": (lambda: vars(fusion), lambda: 4 / fusion.z_of(5.0, {"good_score_mean": 1.0}, None)),
    "math": (lambda: vars(fusion), lambda: fusion.std_from_params(STORED, None)),
    "sqrt": (lambda: vars(math), lambda: fusion.std_from_params(STORED, None)),
}


@pytest.mark.parametrize("name", FREED_AT_REBINDING)
def test_a_rebound_name_is_freed_at_the_rebinding(namespaces, name):
    # As with a Python global: the object looked up last is freed when its name is
    # rebound, not at the next call, and its __del__ runs there.
    where, call = FREED_AT_REBINDING[name]
    namespace = where()
    namespace[name] = RebindsWhenFreed(namespace, name)
    assert call() == 1.0
    namespace[name] = Answers(2.0)  # frees the one before, which binds 555.0
    assert (namespace[name].value, call()) == (555.0, 555.0)

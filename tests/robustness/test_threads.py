"""Several threads calling every function on shared inputs get the results one
thread gets. Conversion hooks written in Python let the interpreter switch
threads in the middle of a call, and the switch interval is made tiny."""

import os
import subprocess
import sys
import sysconfig
import threading

import pytest

import dorla.fusion as fusion
from tests.support.stand_ins import Result, Verdict, outcome
from tests.support.subproc import run_fresh

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

THREADS = 8
ROUNDS = 200


class Hooked:
    """A number only through its hooks, so each use runs Python code."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)

    def __round__(self, digits=None):
        return round(self.value, digits)


def shared_calls():
    """(name, call) pairs over inputs that every thread shares."""
    zs = [Hooked(i / 7) if i % 3 else i / 7 - 2 for i in range(40)]
    plain_zs = [i / 9 for i in range(40)]
    by_scores = {"good_scores": [Hooked(1.0), 2.0, "4.0", 7.5], "good_score_mean": 1.5, "sigma": 2.0}
    by_threshold = {"good_score_mean": Hooked(1.0), "sigma": "2.0"}
    items = [(f"roi{i}", Result({"z": Hooked(i / 5)} if i % 4 else None, Verdict("OK" if i % 8 else "NG")))
             for i in range(30)]
    items += [("text", Result({"z": "x"}, Verdict("OK"))), ("code", Result(None))]
    record = fusion.fuse(items, mode="topk", topk=4)
    hooked_record = fusion.Fused(verdict_ng=True, score=Hooked(2.345678),
                                 zs={f"roi{i}": Hooked(i / 3) for i in range(20)}, hard_fails=["a", "b"])
    return [
        ("part_score-max", lambda: fusion.part_score(zs)),
        ("part_score-topk", lambda: fusion.part_score(zs, "topk", 5)),
        ("part_score-fast", lambda: fusion.part_score(plain_zs, "topk", 7)),
        ("part_score-error", lambda: fusion.part_score(zs + ["x"])),
        ("std_from_params-scores", lambda: fusion.std_from_params(by_scores, 9.0)),
        ("std_from_params-threshold", lambda: fusion.std_from_params(by_threshold, 7.0)),
        ("z_of", lambda: fusion.z_of(Hooked(5.0), by_threshold, 7.0)),
        ("z_of-scores", lambda: fusion.z_of("6.5", by_scores, None)),
        ("fuse", lambda: fusion.fuse(items)),
        ("fuse-topk", lambda: fusion.fuse(items, threshold=0.5, mode="topk", topk=Hooked(3))),
        ("fuse-error", lambda: fusion.fuse(items + [("bad", Result(None, "NG"))])),
        ("as_details", lambda: record.as_details()),
        ("as_details-hooks", lambda: fusion.Fused.as_details(hooked_record)),
    ]


@pytest.fixture
def tiny_switch_interval():
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(saved)


def test_threads_get_the_single_threaded_results(tiny_switch_interval):
    calls = shared_calls()
    expected = [outcome(call) for _, call in calls]
    start = threading.Barrier(THREADS)
    mismatches = []
    errors = []

    def work(offset):
        try:
            start.wait()
            for round_ in range(ROUNDS):
                # Each thread walks the calls from its own starting point.
                for step in range(len(calls)):
                    index = (offset + round_ + step) % len(calls)
                    got = outcome(calls[index][1])
                    if got != expected[index]:
                        mismatches.append((calls[index][0], got))
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(offset,)) for offset in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert mismatches == []
    assert [outcome(call) for _, call in calls] == expected


# --- Inputs changed by other threads during the calls --------------------------
# Without the GIL every other thread may change a list or dict that a call is reading;
# with it, the tiny switch interval lets a thread switch between two of a call's
# reads wherever the call runs Python code. Each case runs its readers against its
# writers for a bounded time: no crash, no error but the ones a change during
# iteration may raise, and results of the right kind, made of values that were
# there at some moment.

RACE_SECONDS = 0.6
WRITERS = 2
READERS = 4
VALUES = [i / 4 - 3 for i in range(25)]  # every float any writer stores


def race(read, check, write, seconds=RACE_SECONDS):
    """Runs READERS threads calling check(read()) and WRITERS threads calling
    write(rng) until the time is up, then re-raises the first exception any thread
    raised (a failed check among them)."""
    import random
    import time

    stop = threading.Event()
    calls, errors = [], []

    def reader():
        count = 0
        try:
            while not stop.is_set():
                check(read())
                count += 1
        except BaseException as error:  # noqa: BLE001 - re-raised below
            errors.append(error)
        calls.append(count)

    def writer(seed):
        rng = random.Random(seed)
        try:
            while not stop.is_set():
                write(rng)
        except BaseException as error:  # noqa: BLE001 - re-raised below
            errors.append(error)

    threads = [threading.Thread(target=reader) for _ in range(READERS)]
    threads += [threading.Thread(target=writer, args=(seed,)) for seed in range(WRITERS)]
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    assert sum(calls) > 0


def check_score(score):
    assert type(score) is float
    assert score == 0.0 or min(VALUES) <= score <= max(VALUES)


def change_list(values, rng):
    """One change of a shared list of floats from VALUES: grown, shrunk, an item
    replaced, emptied or replaced whole. Another writer may shorten it between the
    length read and the change."""
    op = rng.randrange(6)
    if op == 0:
        values.append(rng.choice(VALUES))
    elif op in (1, 2):
        try:
            if op == 1:
                values.pop(rng.randrange(len(values) or 1))
            else:
                values[rng.randrange(len(values) or 1)] = rng.choice(VALUES)
        except IndexError:
            pass
    elif op == 3:
        values.extend(rng.sample(VALUES, 8))
    elif op == 4 and len(values) > 40:
        values.clear()
    else:
        values[:] = rng.sample(VALUES, rng.randrange(1, 12))


@pytest.mark.parametrize("call", [
    pytest.param(lambda zs: fusion.part_score(zs), id="max"),
    pytest.param(lambda zs: fusion.part_score(zs, "topk", 3), id="topk"),
    pytest.param(lambda zs: fusion.part_score(zs, "topk", 100), id="topk-large-k"),
    pytest.param(lambda zs: fusion.part_score(iter(zs), "topk", 2), id="iterator"),
])
def test_thread_changing_the_list_under_part_score(tiny_switch_interval, call):
    zs = list(VALUES[:10])
    race(lambda: call(zs), check_score, lambda rng: change_list(zs, rng))


def test_thread_changing_the_dict_under_part_score_of_its_values(tiny_switch_interval):
    zs = {f"roi{i}": VALUES[i] for i in range(10)}

    def write(rng):
        key = f"roi{rng.randrange(30)}"
        if rng.random() < 0.5:
            zs[key] = rng.choice(VALUES)
        else:
            zs.pop(key, None)

    for call in (lambda: fusion.part_score(zs.values()), lambda: fusion.part_score(zs.values(), "topk", 4)):
        race(call, check_score, write, RACE_SECONDS / 2)


def test_thread_changing_details_under_fuse_and_as_details(tiny_switch_interval):
    details = [{"z": VALUES[i]} for i in range(12)]
    items = [(f"roi{i}", Result(d, Verdict("OK" if i % 3 else "NG"))) for i, d in enumerate(details)]

    def write(rng):
        d = rng.choice(details)
        op = rng.randrange(5)
        if op == 0:
            d["z"] = rng.choice(VALUES)
        elif op == 1:
            d.pop("z", None)
        elif op == 2:
            d["z"] = str(rng.choice(VALUES))
        elif op == 3:
            d.update({f"k{n}": n for n in range(rng.randrange(20))})  # grows the table
        else:
            d.clear()
            d["z"] = rng.choice(VALUES)

    def read():
        record = fusion.fuse(items, mode="topk", topk=3)
        return record, record.as_details()

    names, values = {name for name, _ in items}, set(VALUES)

    def check(pair):
        record, shown = pair
        assert type(record.verdict_ng) is bool and type(record.score) is float
        assert record.zs.keys() <= names and set(map(type, record.zs.values())) <= {float}
        assert set(record.zs.values()) <= values and set(record.hard_fails) <= names
        assert set(shown) == {"part_score", "z", "hard_fails"}
        assert shown["z"] == {name: round(z, 4) for name, z in record.zs.items()}

    race(read, check, write)


def test_thread_changing_stored_scores_and_params_under_std_from_params_and_z_of(tiny_switch_interval):
    scores = [1.0, 2.0, 4.0, 7.5]
    params = {"good_scores": scores, "good_score_mean": 1.5, "sigma": 2.0}

    def write(rng):
        op = rng.randrange(6)
        if op < 3:
            change_list(scores, rng)
        elif op == 3:
            params["good_score_mean"] = rng.choice(VALUES)
        elif op == 4:
            params["sigma"] = rng.choice([2.0, -1.0, "3.0", None])
        else:
            key = rng.choice(["good_scores", "good_score_mean", "sigma"])
            saved = params.pop(key, None)
            params[key] = saved if key != "good_scores" else scores

    def read():
        return fusion.std_from_params(params, 9.0), fusion.z_of(0.5, params, 9.0)

    def check(pair):
        std, z = pair
        assert std is None or (type(std) is float and std > 0)
        assert z is None or type(z) is float

    race(read, check, write)


def test_thread_changing_a_records_zs_under_as_details(tiny_switch_interval):
    zs = {f"roi{i}": VALUES[i] for i in range(10)}
    record = fusion.Fused(verdict_ng=False, score=1.25, zs=zs, hard_fails=["code"])

    def write(rng):
        key = f"roi{rng.randrange(30)}"
        if rng.random() < 0.5:
            zs[key] = rng.choice(VALUES)
        else:
            zs.pop(key, None)

    def read():
        try:
            return record.as_details()
        except RuntimeError as error:  # the dict changed between two steps of the walk
            assert str(error) in {f"dictionary {what} during iteration" for what in ("changed size", "keys changed")}
            return None

    names, rounded = {f"roi{i}" for i in range(30)}, {round(v, 4) for v in VALUES}

    def check(shown):
        if shown is not None:
            assert shown["part_score"] == 1.25 and shown["hard_fails"] == ["code"]
            assert shown["z"].keys() <= names and set(shown["z"].values()) <= rounded

    race(read, check, write)


class FakeMath:
    """A stand-in for the math module: sqrt gives its argument's square root, negated."""

    @staticmethod
    def sqrt(value):
        return -(value ** 0.5)


@pytest.fixture
def restored_names():
    saved = {name: getattr(fusion, name) for name in ("part_score", "std_from_params", "math")}
    yield
    for name, value in saved.items():
        setattr(fusion, name, value)


def test_thread_rebinding_module_names_under_fuse_and_z_of(tiny_switch_interval, restored_names):
    originals = {name: getattr(fusion, name) for name in ("part_score", "std_from_params", "math")}
    replacements = {
        "part_score": lambda zs, mode="max", topk=3: 42.0,
        "std_from_params": lambda params, threshold: 0.5,
        "math": FakeMath,
    }
    items = [(f"roi{i}", Result({"z": VALUES[i]})) for i in range(8)]
    params = {"good_scores": [1.0, 2.0, 4.0], "good_score_mean": 1.0}

    def write(rng):
        name = rng.choice(list(originals))
        setattr(fusion, name, rng.choice([originals[name], replacements[name]]))
        if rng.random() < 0.05:
            vars(fusion).pop(name, None)  # a NameError for the readers, if they look now
            setattr(fusion, name, originals[name])

    def read():
        try:
            return fusion.fuse(items).score, fusion.z_of(3.0, params, 9.0)
        except NameError as error:
            assert str(error) in {f"name '{name}' is not defined" for name in originals}
            return None

    expected_std = fusion.std_from_params(params, 9.0)

    def check(pair):
        if pair is not None:
            score, z = pair
            assert score in (42.0, max(VALUES[:8]))
            assert z in (2.0 / expected_std, 2.0 / 0.5, 2.0 / -expected_std)

    race(read, check, write)


# --- The process -----------------------------------------------------------------

@pytest.mark.slow
@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build runs without the GIL")
def test_import_on_a_free_threaded_build_leaves_the_gil_off_without_a_warning():
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    code = "import sys, dorla.fusion; print(sys._is_gil_enabled())"
    proc = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True,
                          env=env, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "False\n", "")


@pytest.mark.slow
def test_failed_calls_after_a_second_thread_ran_keep_no_memory():
    # Each failure carries the module's traceback entry. On free-threaded 3.13 every
    # code object made once a second thread has run stays for good.
    grown = run_fresh("""
        import threading, tracemalloc
        import dorla.fusion as fusion

        thread = threading.Thread(target=fusion.part_score, args=([1.0],))
        thread.start()
        thread.join()
        failing = [
            lambda: fusion.part_score(["x"]),
            lambda: fusion.part_score(),
            lambda: fusion.fuse([("a", None)]),
            lambda: fusion.std_from_params(None, 1.0),
            lambda: fusion.z_of("x", {"good_score_mean": 1.0, "sigma": 1.0}, 2.0),
            lambda: fusion.Fused.as_details(None),
        ]

        def fail_all(rounds):
            for _ in range(rounds):
                for call in failing:
                    try:
                        call()
                    except (ValueError, TypeError, AttributeError):
                        pass

        fail_all(100)
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        fail_all(5000)
        result = tracemalloc.get_traced_memory()[0] - before
    """)
    assert grown < 64_000  # one block kept per failure would be megabytes

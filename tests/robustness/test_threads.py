"""Several threads calling every function on shared inputs get the results one
thread gets. Conversion hooks written in Python let the interpreter switch
threads in the middle of a call, and the switch interval is made tiny."""

import sys
import threading

import pytest

import dorla.fusion as fusion
from tests.support.stand_ins import Result, Verdict, outcome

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

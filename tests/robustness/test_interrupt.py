"""A signal handler's exception (Ctrl-C's KeyboardInterrupt) stops a long call in its
loops over user data, with nothing leaked and no result, instead of after the call."""

import itertools
import signal
import sys
import time
import traceback

import pytest

import dorla.fusion as fusion
from tests.support.stand_ins import Pairs, Result, Verdict

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no interval timer signal here")

DELAY = 0.05  # seconds until the signal; each call below runs for a second or more without it


class Interrupted(Exception):
    pass


def interrupted(call):
    """Runs call() with a handler raising Interrupted due after DELAY; the exception
    and the seconds from the start of the call until it ended."""

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, DELAY)
        try:
            call()
        except Interrupted as caught:
            return caught, time.perf_counter() - start
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, previous)
    pytest.fail("the call returned before the signal")


def entries(error):
    return [entry.name for entry in traceback.extract_tb(error.__traceback__) if entry.name.startswith("dorla.")]


BIG = 10**30  # converted to a new float each time, and counted (small ints are immortal on 3.12+)
WITH_Z = ("roi", Result({"z": 1.5}, None))
HARD = ("roi", Result(None, Verdict("NG")))


# (function, make the call's arguments, the object held by every element)
CALLS = {
    "fuse-list": ("fuse", lambda: ([WITH_Z] * 10_000_000,), WITH_Z),
    "fuse-tuple": ("fuse", lambda: ((WITH_Z,) * 10_000_000,), WITH_Z),
    "fuse-iterator": ("fuse", lambda: (itertools.repeat(HARD, 20_000_000),), HARD),
    "part_score-iterator": ("part_score", lambda: (itertools.repeat(BIG, 20_000_000),), BIG),
    "std_from_params-list": ("std_from_params", lambda: ({"good_scores": [BIG] * 20_000_000}, 1.0), BIG),
    "std_from_params-list-subclass": (
        "std_from_params", lambda: ({"good_scores": type("Scores", (list,), {})([BIG] * 3_000_000)}, 1.0), BIG),
    "std_from_params-floats": ("std_from_params", lambda: ({"good_scores": [1.0, 2.5] * 15_000_000}, 1.0), None),
    # Squares that x * x may not give exactly, each taken again with the float power.
    "std_from_params-unsure-squares": ("std_from_params", lambda: ({"good_scores": [0.5, 1.5] * 15_000_000}, 1.0), None),
    "as_details-dict": ("as_details", lambda: (fusion.Fused(False, 1.0, dict.fromkeys(range(2_000_000), BIG), []),), BIG),
    "as_details-items": (
        "as_details", lambda: (fusion.Fused(False, 1.0, Pairs(itertools.repeat(("a", BIG), 20_000_000)), []),), BIG),
}


@pytest.mark.parametrize(("name", "make", "element"), CALLS.values(), ids=CALLS.keys())
def test_a_signal_stops_a_long_call_inside_it(name, make, element):
    function = fusion.Fused.as_details if name == "as_details" else getattr(fusion, name)
    args = make()
    held = sys.getrefcount(element)
    caught, seconds = interrupted(lambda: function(*args))
    # Raised inside the call (it carries the function's entry), soon after the signal.
    assert entries(caught) == [f"dorla.fusion.{'Fused.' if name == 'as_details' else ''}{name}"]
    assert seconds < DELAY + 0.5
    del caught
    assert element is None or sys.getrefcount(element) == held

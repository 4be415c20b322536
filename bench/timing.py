"""Alternating rounds of two contenders in one process, reduced to medians."""

import statistics
import timeit
from dataclasses import dataclass


@dataclass
class Pair:
    """Median seconds per call of the extension and of the pure-Python equivalent."""

    ext: float
    py: float

    @property
    def ratio(self) -> float:
        return self.py / self.ext


def calls_per_round(timer: timeit.Timer, round_seconds: float) -> int:
    """The smallest power-of-two call count whose round lasts round_seconds."""
    number = 1
    while True:
        if timer.timeit(number) >= round_seconds:
            return number
        number *= 2


def compare(stmt: str, ext_ns: dict, py_ns: dict, rounds: int, round_seconds: float) -> Pair:
    """Times stmt in both namespaces, round by round, the order swapping every round
    so drift on a shared machine falls on both sides alike."""
    timers = [timeit.Timer(stmt, globals=ns) for ns in (ext_ns, py_ns)]
    numbers = [calls_per_round(timer, round_seconds) for timer in timers]
    samples: list[list[float]] = [[], []]
    for r in range(rounds):
        order = (0, 1) if r % 2 == 0 else (1, 0)
        for side in order:
            samples[side].append(timers[side].timeit(numbers[side]) / numbers[side])
    return Pair(statistics.median(samples[0]), statistics.median(samples[1]))

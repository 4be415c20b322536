"""The rule to recommend: "max", unless another catches more defect parts beyond chance."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

from .bounds import sign_test

if TYPE_CHECKING:
    from .calibration import RuleResult

SIGNIFICANCE = 0.05


@dataclass(frozen=True)
class Comparison:
    """A rule against "max" on the same defect parts, each at its own threshold: `b` the
    parts "max" misses and the rule catches, `c` the reverse, and `p` the exact one-sided
    McNemar p-value, P(Binomial(b + c, 1/2) >= b)."""

    b: int
    c: int
    p: float

    @property
    def better(self) -> bool:
        """The rule catches more of the defect parts than "max", beyond chance."""
        return self.b > self.c and self.p < SIGNIFICANCE

    def as_json(self) -> dict[str, object]:
        return {"b": self.b, "c": self.c, "p": self.p}

    def words(self) -> str:
        return f"b = {self.b}, c = {self.c}, p = {self.p:.3g}"


def first_max(results: Sequence[RuleResult]) -> int | None:
    """The "max" rule that meets the target with a threshold, if any."""
    return next((i for i, r in enumerate(results) if r.rule.mode == "max" and r.reachable
                 and r.threshold is not None), None)


def compare(results: Sequence[RuleResult], index: int) -> Comparison | None:
    """Rule `index` against "max" on the defect parts; None for "max" itself, or when either
    has no threshold or there are no defect parts."""
    against = first_max(results)
    result = results[index]
    if against is None or index == against or not result.reachable or result.threshold is None:
        return None
    mine, theirs = result.scores.defect_by_part, results[against].scores.defect_by_part
    if not mine:
        return None
    mine_at, theirs_at = result.threshold, results[against].threshold
    assert theirs_at is not None
    b = c = 0
    for own, other in zip(mine, theirs):
        caught = own != own or own > mine_at  # NaN: NG whatever the threshold
        caught_by_max = other != other or other > theirs_at
        if caught and not caught_by_max:
            b += 1
        elif caught_by_max and not caught:
            c += 1
    return Comparison(b, c, sign_test(b, c))


def recommend(results: Sequence[RuleResult], comparisons: Sequence[Comparison | None],
              defect_parts: int) -> tuple[int | None, str]:
    """The rule to use, and why.

    "max" unless some rule is better on the defect parts by the McNemar test; among
    the better ones the fewest misses, then the fewest false rejects, then the smaller
    k. When "max" cannot meet the target, the rule that can with the fewest misses,
    then the smaller k.
    """
    reachable = [i for i, result in enumerate(results) if result.reachable]
    if not reachable:
        return None, "no rule meets the target"
    chosen_max = first_max(results)
    if chosen_max is None:
        chosen_max = next((i for i in reachable if results[i].rule.mode == "max"), None)
    if chosen_max is None:
        best = min(reachable, key=lambda i: (_misses(results[i]), results[i].rule.k))
        if len(reachable) == 1:
            return best, "the only rule" if len(results) == 1 else "the only rule that meets the target"
        tried = any(result.rule.mode == "max" for result in results)
        lead = '"max" cannot meet the target' if tried else '"max" is not among the rules'
        if not defect_parts:
            return best, f"{lead}, and no part is labelled defect: the smallest k"
        return best, f"{lead}: the fewest misses on the defect parts, then the smaller k"
    if not defect_parts:
        return chosen_max, ('no part is labelled defect, so there are no misses to compare: "max",'
                            " which the worst single place decides")
    better = [i for i in reachable if (comparison := comparisons[i]) is not None and comparison.better]
    if not better:
        closest = [(comparison.p, i) for i, comparison in enumerate(comparisons) if comparison is not None]
        if not closest:
            return chosen_max, 'no other rule to compare "max" with'
        p, i = min(closest)
        comparison = comparisons[i]
        assert comparison is not None
        return chosen_max, (f'no rule catches more defect parts than "max" beyond chance; closest:'
                            f" {results[i].rule.label}, {comparison.words()}")
    best = min(better, key=lambda i: (_misses(results[i]), results[i].false_rejects, results[i].rule.k))
    comparison = comparisons[best]
    assert comparison is not None
    return best, f'catches more defect parts than "max" beyond chance: {comparison.words()}'


def _misses(result: RuleResult) -> float:
    return math.inf if result.misses is None else result.misses

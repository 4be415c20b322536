"""The threshold per rule that meets a false-reject target, and the rule to recommend."""

from __future__ import annotations

import bisect
import math
from collections import Counter
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from fractions import Fraction

from dorla.fusion import fuse

from .bounds import upper_bound95
from .lot import Lot, LotError
from .rules import Rule, candidate_rules
from .target import RESOLVING_REJECTS, as_target

_PROGRESS_EVERY = 1 << 12  # parts between two progress reports


@dataclass(frozen=True, eq=False)
class Scores:
    """What one rule makes of the labelled parts.

    A part is NG at a threshold when a hard verdict failed or its score is NaN (NG
    whatever the threshold: counted, not listed), or when its score is greater than
    the threshold; `good` and `defect` hold the other parts' scores, ascending.
    """

    rule: Rule
    good: list[float]
    good_always_ng: int
    defect: list[float]
    defect_always_ng: int
    good_hard_fails: dict[str, int]  # ROI name: the good parts its own failed verdict makes NG
    good_nan_scores: int  # good parts whose part score is NaN (no hard verdict failed)

    @property
    def good_parts(self) -> int:
        return len(self.good) + self.good_always_ng

    @property
    def defect_parts(self) -> int:
        return len(self.defect) + self.defect_always_ng

    def false_rejects(self, threshold: float) -> int:
        """Good parts NG at `threshold`: a score equal to it passes."""
        return self.good_always_ng + len(self.good) - bisect.bisect_right(self.good, threshold)

    def misses(self, threshold: float) -> int:
        """Defect parts judged OK at `threshold`."""
        return bisect.bisect_right(self.defect, threshold)


@dataclass(frozen=True, eq=False)
class RuleResult:
    """One rule at the target.

    Reachable: `threshold` is the lowest that meets the target (None when no good part
    has a score to place it, all being NG whatever the threshold), and the counts are
    at it. Not reachable: `false_rejects` are the good parts NG whatever the threshold,
    already more than the target allows, and there is no threshold and no misses.
    The rates are shares of the good (defect) parts; None where there are none.
    """

    rule: Rule
    reachable: bool
    threshold: float | None
    false_rejects: int
    false_reject_rate: float | None
    false_reject_upper95: float | None
    misses: int | None
    miss_rate: float | None
    miss_upper95: float | None
    scores: Scores = field(repr=False)

    def as_json(self) -> dict[str, object]:
        return {
            "mode": self.rule.mode,
            "topk": self.rule.topk,
            "threshold": self.threshold,
            "false_rejects": self.false_rejects,
            "false_reject_rate": self.false_reject_rate,
            "false_reject_upper95": self.false_reject_upper95,
            "misses": self.misses,
            "miss_rate": self.miss_rate,
            "miss_upper95": self.miss_upper95,
            "reachable": self.reachable,
        }


@dataclass(frozen=True, eq=False)
class Calibration:
    """Every candidate rule at the target, and the one recommended (an index into `rules`)."""

    source: str
    rows: int
    target: Fraction
    good_parts: int
    defect_parts: int
    unlabelled_parts: int
    rules: tuple[RuleResult, ...]
    recommended: int | None
    why: str  # why that rule, or why none

    @property
    def allowed_rejects(self) -> int:
        """The false rejects the target allows among the good parts: floor(target x n)."""
        return math.floor(self.target * self.good_parts)

    @property
    def resolves_target(self) -> bool:
        """Whether the lot expects at least RESOLVING_REJECTS false rejects at the target."""
        return self.target * self.good_parts >= RESOLVING_REJECTS

    def as_json(self) -> dict[str, object]:
        """What --json writes, for a line to load."""
        return {
            "target": float(self.target),
            "good_parts": self.good_parts,
            "defect_parts": self.defect_parts,
            "unlabelled_parts": self.unlabelled_parts,
            "rules": [result.as_json() for result in self.rules],
            "recommended": self.recommended,
        }


def calibrate(
    lot: Lot,
    target: Fraction | float | str,
    rules: Sequence[Rule] | None = None,
    progress: Callable[[float], None] | None = None,
) -> Calibration:
    """The threshold of every rule (by default candidate_rules()) for at most `target` of
    the lot's good parts rejected, its false rejects and misses there, and the rule to use.

    `target` is a share (0.01), a percentage text ('1%') or a Fraction. Raises LotError
    when no part is labelled good. `progress` is called with the share of parts fused.
    """
    share = as_target(target)
    chosen = candidate_rules() if rules is None else list(rules)
    if not chosen:
        raise ValueError("no rule to calibrate")
    good = lot.count("good")
    if not good:
        raise LotError(lot.source, None, "no part is labelled 'good', so no threshold can be chosen")
    results = tuple(at_target(scores, share) for scores in fuse_lot(lot, chosen, progress))
    recommended, why = recommend(results, lot.count("defect"))
    return Calibration(lot.source, lot.rows, share, good, lot.count("defect"), lot.count(None), results, recommended,
                       why)


def fuse_lot(lot: Lot, rules: Sequence[Rule], progress: Callable[[float], None] | None = None) -> list[Scores]:
    """Fuses every labelled part once per rule; unlabelled parts count for nothing.

    The record at an infinite threshold is NG exactly when the module judges the part
    NG whatever the threshold: a failed hard verdict or a NaN part score.
    """
    good: list[list[float]] = [[] for _ in rules]
    defect: list[list[float]] = [[] for _ in rules]
    good_always, defect_always = [0] * len(rules), [0] * len(rules)
    hard_fails: list[Counter[str]] = [Counter() for _ in rules]
    nan_scores = [0] * len(rules)
    options = [(rule.mode, rule.k) for rule in rules]
    for index in range(len(lot)):
        label = lot.label(index)
        if label is None:
            continue
        items = lot.items(index)
        for r, (mode, k) in enumerate(options):
            record = fuse(items, threshold=math.inf, mode=mode, topk=k)
            if not record.verdict_ng:
                (good if label == "good" else defect)[r].append(record.score)
            elif label == "defect":
                defect_always[r] += 1
            else:
                good_always[r] += 1
                if record.hard_fails:
                    hard_fails[r].update(set(record.hard_fails))
                else:
                    nan_scores[r] += 1
        if progress and index % _PROGRESS_EVERY == 0:
            progress(index / len(lot))
    return [
        Scores(rule, sorted(good[r]), good_always[r], sorted(defect[r]), defect_always[r],
               dict(hard_fails[r].most_common()), nan_scores[r])
        for r, rule in enumerate(rules)
    ]


def at_target(scores: Scores, target: Fraction) -> RuleResult:
    """The lowest threshold at which at most floor(target x n) of the n good parts are NG.

    With the good scores sorted from highest, the (a+1)-th, where a is what the target
    leaves after the parts NG whatever the threshold: a part NG only above it, ties at
    it pass. When a covers them all, the lowest score.
    """
    n = scores.good_parts
    allowed = math.floor(target * n) - scores.good_always_ng
    if allowed < 0:
        rejects = scores.good_always_ng
        return RuleResult(scores.rule, False, None, rejects, rejects / n, upper_bound95(rejects, n),
                          None, None, None, scores)
    ascending = scores.good  # the (a+1)-th highest is at -(a+1)
    threshold: float | None = None
    if allowed < len(ascending):
        threshold = ascending[-(allowed + 1)]
    elif ascending:
        threshold = ascending[0]
    rejects = scores.good_always_ng if threshold is None else scores.false_rejects(threshold)
    misses = miss_rate = miss_upper = None
    d = scores.defect_parts
    if d and threshold is not None:
        misses = scores.misses(threshold)
        miss_rate, miss_upper = misses / d, upper_bound95(misses, d)
    return RuleResult(scores.rule, True, threshold, rejects, rejects / n, upper_bound95(rejects, n),
                      misses, miss_rate, miss_upper, scores)


def trade_off(scores: Scores) -> list[tuple[float, float, float | None]]:
    """(threshold, false-reject rate, miss rate) at every score of the rule's parts, ascending:
    the curve a threshold moves along. The miss rate is None without defect parts."""
    n, d = scores.good_parts, scores.defect_parts
    points: list[tuple[float, float, float | None]] = []
    for cut in sorted(set(scores.good) | set(scores.defect)):
        points.append((cut, scores.false_rejects(cut) / n, scores.misses(cut) / d if d else None))
    return points


def recommend(results: Sequence[RuleResult], defect_parts: int) -> tuple[int | None, str]:
    """The rule to use: the fewest misses on the defect parts, then the fewest false rejects,
    then "max" before "topk", then the smaller k; with no defect parts, "max". And why."""
    candidates = [i for i, result in enumerate(results) if result.reachable]
    if not candidates:
        return None, "no rule meets the target"
    if not defect_parts:
        first_max = next((i for i in candidates if results[i].rule.mode == "max"), None)
        if first_max is not None:
            return first_max, ('no part is labelled defect, so there are no misses to compare: "max",'
                               " which the worst single place decides")

    def order(i: int) -> tuple[float, int, bool, int]:
        result = results[i]
        misses = math.inf if result.misses is None else result.misses
        return misses if defect_parts else 0, result.false_rejects, result.rule.mode != "max", result.rule.k

    ranked = sorted(candidates, key=order)
    if len(ranked) == 1:
        return ranked[0], "the only rule" if len(results) == 1 else "the only rule that meets the target"
    best, runner_up = order(ranked[0]), order(ranked[1])
    other = results[ranked[1]].rule.label
    if best[0] != runner_up[0]:
        why = "the fewest misses on the defect parts"
    elif best[1] != runner_up[1]:
        why = f"as few misses as {other}, and fewer false rejects" if defect_parts else "the fewest false rejects"
    elif best[2] != runner_up[2]:
        why = f'as good as {other} on this lot, and "max" comes first'
    else:
        why = f"as good as {other} on this lot, and the smaller k comes first"
    return ranked[0], why if defect_parts else f"no part is labelled defect; {why}"

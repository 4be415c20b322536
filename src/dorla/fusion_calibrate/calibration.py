"""The threshold per rule that meets a false-reject target, what drives it, and the rule to recommend."""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from fractions import Fraction

from dorla.fusion import fuse

from .bounds import most_within, parts_needed, upper_bound
from .lot import Lot, LotError, LotFile
from .metadata import created_now, json_number, versions
from .recommend import Comparison, compare, recommend
from .rules import Rule, candidate_rules
from .scores import Scores, fuse_lot
from .target import RESOLVING_REJECTS, as_confidence, as_target, percent

DEFAULT_LEVEL = Fraction(95, 100)  # the level of the bounds without --confidence


@dataclass(frozen=True)
class RoiStats:
    """An ROI over the good parts' finite z: how many, their mean and standard deviation."""

    roi: str
    count: int
    mean_z: float
    std_z: float | None  # None below two values

    def as_json(self) -> dict[str, object]:
        # Finite z can still sum past the largest float: strict JSON either way.
        return {"roi": self.roi, "mean_z": json_number(self.mean_z), "std_z": json_number(self.std_z),
                "count": self.count}


@dataclass(frozen=True, eq=False)
class RuleResult:
    """One rule at the target.

    Reachable: `threshold` is the lowest whose false rejects are within the allowance
    (None when no good part has a score to place it, all being NG whatever the
    threshold), and the counts are at it. Not reachable: `false_rejects` are the good
    parts NG whatever the threshold, already more than the allowance, and there is no
    threshold and no misses; `good_parts_needed` says how many good parts would let
    them be (None when none would). The rates are shares of the good (defect) parts,
    None where there are none; the upper bounds are one-sided, at the calibration's
    bound level. `drivers`: per ROI, the false rejects at the threshold it drives (it
    holds the score under "max", it is among the k largest under "topk"), most first.
    """

    rule: Rule
    reachable: bool
    threshold: float | None
    false_rejects: int
    false_reject_rate: float | None
    false_reject_upper: float | None
    misses: int | None
    miss_rate: float | None
    miss_upper: float | None
    good_parts_needed: int | None
    drivers: tuple[tuple[str, int], ...]
    scores: Scores = field(repr=False)

    @property
    def score_rejects(self) -> int:
        """The false rejects its threshold makes: the good parts scoring above it."""
        return self.false_rejects - self.scores.good_always_ng if self.reachable else 0

    def as_json(self, versus_max: Comparison | None = None) -> dict[str, object]:
        s = self.scores
        return {
            "mode": self.rule.mode,
            "topk": self.rule.topk,
            "threshold": json_number(self.threshold),
            "reachable": self.reachable,
            "false_rejects": self.false_rejects,
            "false_reject_rate": self.false_reject_rate,
            "false_reject_upper": self.false_reject_upper,
            "misses": self.misses,
            "miss_rate": self.miss_rate,
            "miss_upper": self.miss_upper,
            "good_parts_needed": self.good_parts_needed,
            "always_ng": {"parts": s.good_always_ng, "hard_fails": s.good_hard_fails,
                          "unmeasured": s.good_unmeasured, "nan_scores": s.good_nan_scores},
            "drivers": [{"roi": roi, "false_rejects": n} for roi, n in self.drivers],
            "versus_max": None if versus_max is None else versus_max.as_json(),
        }


@dataclass(frozen=True, eq=False)
class Calibration:
    """Every candidate rule at the target, and the one recommended (an index into `rules`).

    `confidence`: the level asked for the thresholds (None: the lot's own rate meets
    the target); `bound_level`: the level of every bound, the confidence or 95%.
    `comparisons[i]`: rule i against "max" on the defect parts (None for "max" itself
    and where there is nothing to compare).
    """

    source: str
    rows: int
    target: Fraction
    confidence: Fraction | None
    good_parts: int
    defect_parts: int
    unlabelled_parts: int
    allowed_rejects: int  # the false rejects allowed among the good parts; -1: not even none
    rules: tuple[RuleResult, ...]
    comparisons: tuple[Comparison | None, ...]
    recommended: int | None
    why: str  # why that rule, or why none
    rois: tuple[RoiStats, ...]
    files: tuple[LotFile, ...] = ()
    created: str = field(default_factory=created_now)

    @property
    def bound_level(self) -> Fraction:
        return DEFAULT_LEVEL if self.confidence is None else self.confidence

    @property
    def resolves_target(self) -> bool:
        """Whether the lot expects at least RESOLVING_REJECTS false rejects at the target."""
        return self.target * self.good_parts >= RESOLVING_REJECTS

    @property
    def options(self) -> dict[str, object]:
        return {"target": percent(self.target), "confidence": None if self.confidence is None else
                percent(self.confidence), "rules": [result.rule.label for result in self.rules]}

    def as_json(self) -> dict[str, object]:
        """What --json writes, for a line to load: strict JSON (an infinite threshold is "inf")."""
        tool, module = versions()
        return {
            "tool_version": tool,
            "module_version": module,
            "created": self.created,
            "options": self.options,
            "inputs": [f.as_json() for f in self.files],
            "target": float(self.target),
            "confidence": None if self.confidence is None else float(self.confidence),
            "bound_level": float(self.bound_level),
            "good_parts": self.good_parts,
            "defect_parts": self.defect_parts,
            "unlabelled_parts": self.unlabelled_parts,
            "allowed_false_rejects": self.allowed_rejects,
            "rules": [result.as_json(versus) for result, versus in zip(self.rules, self.comparisons)],
            "recommended": self.recommended,
            "why": self.why,
            "rois": [roi.as_json() for roi in self.rois],
        }


def calibrate(
    lot: Lot,
    target: Fraction | float | str,
    rules: Sequence[Rule] | None = None,
    progress: Callable[[float], None] | None = None,
    confidence: Fraction | float | str | None = None,
) -> Calibration:
    """The threshold of every rule (by default candidate_rules()) for at most `target` of
    the lot's good parts rejected, its false rejects and misses there, and the rule to use.

    `target` is a share (0.01), a text as the command line takes it ('1%') or a
    Fraction. With `confidence` ('95%', 0.95), each threshold allows only as many false
    rejects as keep the one-sided upper bound of the rate at that level within the
    target. Raises LotError when no part is labelled good. `progress` is called with the
    share of parts fused.
    """
    share = as_target(target)
    level = None if confidence is None else as_confidence(confidence)
    chosen = candidate_rules() if rules is None else list(rules)
    if not chosen:
        raise ValueError("no rule to calibrate")
    good = lot.count("good")
    if not good:
        raise LotError(lot.source, None, "no part is labelled 'good', so no threshold can be chosen")
    bound_level = float(DEFAULT_LEVEL if level is None else level)
    allowed = math.floor(share * good) if level is None else most_within(good, share, level)
    results = tuple(at_target(scores, allowed, share, level, bound_level, lot)
                    for scores in fuse_lot(lot, chosen, progress))
    comparisons = tuple(compare(results, i) for i in range(len(results)))
    recommended, why = recommend(results, comparisons, lot.count("defect"))
    rois = tuple(RoiStats(roi, n, mean, None if math.isnan(sd) else sd)
                 for roi, (n, mean, sd) in lot.z_by_roi("good").items())
    return Calibration(lot.source, lot.rows, share, level, good, lot.count("defect"), lot.count(None), allowed,
                       results, comparisons, recommended, why, rois, lot.files)


def at_target(scores: Scores, allowed: int, target: Fraction, confidence: Fraction | None, level: float,
              lot: Lot) -> RuleResult:
    """The lowest threshold at which at most `allowed` of the good parts are NG.

    With the good scores sorted from highest, the (a+1)-th, where a is what the
    allowance leaves after the parts NG whatever the threshold: a part NG only above
    it, ties at it pass. When a covers them all, the lowest score.
    """
    n = scores.good_parts
    a = allowed - scores.good_always_ng
    if a < 0:
        rejects = scores.good_always_ng
        needed = None
        if confidence is not None:
            needed = parts_needed(rejects, target, confidence)
        return RuleResult(scores.rule, False, None, rejects, rejects / n, upper_bound(rejects, n, level),
                          None, None, None, needed, (), scores)
    ascending = scores.good  # the (a+1)-th highest is at -(a+1)
    threshold: float | None = None
    if a < len(ascending):
        threshold = ascending[-(a + 1)]
    elif ascending:
        threshold = ascending[0]
    rejects = scores.good_always_ng if threshold is None else scores.false_rejects(threshold)
    misses = miss_rate = miss_upper = None
    d = scores.defect_parts
    if d and threshold is not None:
        misses = scores.misses(threshold)
        miss_rate, miss_upper = misses / d, upper_bound(misses, d, level)
    drivers = () if threshold is None else drivers_at(scores, threshold, lot)
    return RuleResult(scores.rule, True, threshold, rejects, rejects / n, upper_bound(rejects, n, level),
                      misses, miss_rate, miss_upper, None, drivers, scores)


def drivers_at(scores: Scores, threshold: float, lot: Lot) -> tuple[tuple[str, int], ...]:
    """Per ROI, how many of the good parts scoring above `threshold` it drives: under "max"
    the ROI that holds the score (the first of the largest, in the part's order), under
    "topk" each ROI among its k largest; most first, then in the order first met."""
    rule = scores.rule
    counts: Counter[str] = Counter()
    for position, score in enumerate(scores.good_by_part):
        if not score > threshold:  # NaN: NG whatever the threshold, driven by no score
            continue
        zs = fuse(lot.items(scores.good_index[position]), threshold=math.inf, mode=rule.mode, topk=rule.k).zs
        if not zs:  # no z at all: the part's score is 0.0, held by no ROI
            continue
        if rule.mode == "max":
            counts[max(zs, key=zs.__getitem__)] += 1
        else:
            counts.update(sorted(zs, key=lambda roi: -zs[roi])[:rule.k])
    return tuple(counts.most_common())

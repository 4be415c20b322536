"""What each rule makes of a lot's labelled parts: every part fused once per rule."""

from __future__ import annotations

import bisect
import heapq
import math
from array import array
from collections import Counter
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from dorla.fusion import fuse

from .lot import Lot
from .rules import Rule

_PROGRESS_EVERY = 1 << 12  # parts between two progress reports
_SORTED_RUN = 1 << 16


@dataclass(frozen=True, eq=False)
class Scores:
    """What one rule makes of the labelled parts.

    A part is NG at a threshold when a hard verdict failed, an ROI's z is NaN or its
    score is NaN (NG whatever the threshold: counted, by cause), or when its score is
    greater than the threshold; `good` and `defect` hold the other parts' scores,
    ascending. `good_by_part` and `defect_by_part` hold every part's score in the lot's
    order, NaN for a part NG whatever the threshold, and `good_index` the lot's index
    of each good part.
    """

    rule: Rule
    good: array[float]
    good_always_ng: int
    defect: array[float]
    defect_always_ng: int
    good_hard_fails: dict[str, int]  # ROI: the good parts its failed own verdict makes NG
    good_unmeasured: dict[str, int]  # ROI: the good parts its NaN z makes NG
    good_nan_scores: int  # good parts whose part score is NaN (nothing failed by itself)
    good_by_part: array[float] = field(repr=False)
    defect_by_part: array[float] = field(repr=False)
    good_index: array[int] = field(repr=False)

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


def fuse_lot(lot: Lot, rules: Sequence[Rule], progress: Callable[[float], None] | None = None) -> list[Scores]:
    """Fuses every labelled part once per rule; unlabelled parts count for nothing.

    The record at an infinite threshold is NG exactly when the module judges the part
    NG whatever the threshold: a failed hard verdict, a NaN z or a NaN part score.
    """
    count = len(rules)
    good = [array("d") for _ in rules]
    defect = [array("d") for _ in rules]
    good_always, defect_always = [0] * count, [0] * count
    hard_fails: list[Counter[str]] = [Counter() for _ in rules]
    unmeasured: list[Counter[str]] = [Counter() for _ in rules]
    nan_scores = [0] * count
    good_index = array("I")
    options = [(rule.mode, rule.k) for rule in rules]
    for index in range(len(lot)):
        label = lot.label(index)
        if label is None:
            continue
        if label == "good":
            good_index.append(index)
        items = lot.items(index)
        for r, (mode, k) in enumerate(options):
            record = fuse(items, threshold=math.inf, mode=mode, topk=k)
            if not record.verdict_ng:
                (good if label == "good" else defect)[r].append(record.score)
                continue
            (good if label == "good" else defect)[r].append(math.nan)
            if label == "defect":
                defect_always[r] += 1
                continue
            good_always[r] += 1
            if not record.hard_fails:
                nan_scores[r] += 1
                continue
            missing = lot.unmeasured(index)
            for roi in set(record.hard_fails):
                (unmeasured if roi in missing else hard_fails)[r][roi] += 1
        if progress and index % _PROGRESS_EVERY == 0:
            progress(index / len(lot))
    return [
        Scores(rule, _sorted(good[r]), good_always[r], _sorted(defect[r]), defect_always[r],
               dict(hard_fails[r].most_common()), dict(unmeasured[r].most_common()), nan_scores[r], good[r],
               defect[r], good_index)
        for r, rule in enumerate(rules)
    ]


def _sorted(scores: array[float]) -> array[float]:
    """The scores that are numbers, ascending.

    Sorted in runs of _SORTED_RUN, then merged straight into the array: sorting all at
    once would hold every score as a float object in a list, four times the array.
    """
    runs = [array("d", sorted(s for s in scores[start:start + _SORTED_RUN] if s == s))
            for start in range(0, len(scores), _SORTED_RUN)]
    if len(runs) == 1:
        return runs[0]
    return array("d", heapq.merge(*runs))


def trade_off(scores: Scores, most: int | None = None) -> list[tuple[float, float, float | None]]:
    """(threshold, false-reject rate, miss rate) at every score of the rule's parts, ascending:
    the curve a threshold moves along. The miss rate is None without defect parts.

    With `most`, at no more than about that many scores, spread evenly over the good and
    the defect parts' ranks (the lowest and the highest of each kept): a picture's worth,
    without a point per part of a large lot.
    """
    n, d = scores.good_parts, scores.defect_parts
    if most is None or len(scores.good) + len(scores.defect) <= most:
        cuts = set(scores.good) | set(scores.defect)
    else:
        cuts = _spread(scores.good, most // 2) | _spread(scores.defect, most // 2)
    return [(cut, scores.false_rejects(cut) / n, scores.misses(cut) / d if d else None) for cut in sorted(cuts)]


def _spread(ascending: array[float], count: int) -> set[float]:
    """About `count` of the values at evenly spaced ranks, the first and the last among them."""
    if len(ascending) <= count:
        return set(ascending)
    last = len(ascending) - 1
    return {ascending[round(i * last / (count - 1))] for i in range(count)}

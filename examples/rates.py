"""Part verdicts, their false-reject and miss rates, and the part threshold that meets a target."""

from __future__ import annotations

import bisect
import math
from dataclasses import dataclass
from typing import Callable, Iterable

from dorla.fusion import Fused, fuse
from lot import BARCODE, DEFECT_MIX, Line, Part


def and_verdict_ng(part: Part) -> bool:
    """The old way: every ROI cut at its own threshold, AND-ed; one NG rejects the part."""
    return any(result.verdict.value != "OK" for _, result in part.items)


@dataclass
class Margin:
    """What decides a part under a family of cuts: NG when `hard` or when `value` > the cut."""

    hard: bool
    value: float


def fused_margin(record: Fused) -> Margin:
    return Margin(bool(record.hard_fails), record.score)


def and_margin(part: Part, line: Line) -> Margin:
    """The factor by which every ROI threshold would have to move away from its good mean
    for the part to pass the AND; 1.0 is the thresholds as taught."""
    means = {roi.name: (roi.params["good_score_mean"], roi.threshold) for roi in line.rois}
    worst, hard = -math.inf, False
    for name, result in part.items:
        if name == BARCODE:
            hard = result.verdict.value != "OK"
            continue
        mean, threshold = means[name]
        worst = max(worst, (result.details["score"] - mean) / (threshold - mean))
    return Margin(hard, worst)


@dataclass
class Rates:
    false_rejects: float  # share of good parts judged NG
    misses: float  # share of defective parts judged OK
    misses_by_kind: dict[str, float]


def rates(parts: list[Part], verdicts_ng: Iterable[bool]) -> Rates:
    good = rejected = 0
    bad_by_kind = dict.fromkeys(DEFECT_MIX, 0)
    missed_by_kind = dict.fromkeys(DEFECT_MIX, 0)
    for part, ng in zip(parts, verdicts_ng, strict=True):
        if part.good:
            good += 1
            rejected += ng
        else:
            bad_by_kind[part.kind] += 1
            missed_by_kind[part.kind] += not ng
    bad = sum(bad_by_kind.values())
    return Rates(
        rejected / max(good, 1),
        sum(missed_by_kind.values()) / max(bad, 1),
        {kind: missed_by_kind[kind] / max(bad_by_kind[kind], 1) for kind in DEFECT_MIX},
    )


def cut_for_target(good_margins: list[Margin], target: float) -> float | None:
    """The lowest cut at which at most `target` of these good parts are NG; None when the
    hard verdicts alone already reject more than that."""
    allowed = math.floor(target * len(good_margins) + 1e-9) - sum(m.hard for m in good_margins)
    if allowed < 0:
        return None
    values = sorted((m.value for m in good_margins if not m.hard), reverse=True)
    return values[allowed] if allowed < len(values) else -math.inf


def trade_off(parts: list[Part], margins: list[Margin]) -> list[tuple[float, float, float]]:
    """(cut, false-reject rate, miss rate) for every cut that changes a verdict, ascending."""
    good = sorted(m.value for p, m in zip(parts, margins) if p.good and not m.hard)
    bad = sorted(m.value for p, m in zip(parts, margins) if not p.good and not m.hard)
    n_good = sum(p.good for p in parts)
    n_bad = len(parts) - n_good
    good_hard = n_good - len(good)
    points = []
    for cut in sorted(set(good) | set(bad)):
        rejected = good_hard + len(good) - bisect.bisect_right(good, cut)
        missed = bisect.bisect_right(bad, cut)
        points.append((cut, rejected / max(n_good, 1), missed / max(n_bad, 1)))
    return points


def fuse_all(
    parts: list[Part], *, threshold: float, mode: str, topk: int, rois: int | None = None,
    tick: Callable[[], None] = lambda: None,
) -> list[Fused]:
    """fuse over every part, or over the results of its first `rois` ROIs only."""
    records = []
    for part in parts:
        items = part.items if rois is None else part.items[:rois]
        records.append(fuse(items, threshold=threshold, mode=mode, topk=topk))
        tick()
    return records

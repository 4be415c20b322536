"""What the demo measures: one lot judged the old way and by fusion, at the default and at a target."""

from __future__ import annotations

import math
import random
from dataclasses import dataclass, field
from typing import Callable

from dorla.fusion import DEFAULT_PART_THRESHOLD
from lot import BARCODE, Line, Part, make_lot, teach_line
from rates import Rates, and_margin, and_verdict_ng, cut_for_target, fuse_all, fused_margin, rates, trade_off

ROI_COUNTS = (1, 2, 5, 10, 20, 40)
# Below this many expected false rejects at the target, the calibration run's top few
# good parts alone place the part threshold, and chance moves it a long way.
RESOLVING_REJECTS = 10
AND_LABEL = "every ROI at its own threshold, AND"
RAISED_LABEL = "AND, every ROI threshold pushed out together"


@dataclass
class Settings:
    seed: int = 7
    target_frr: float = 0.01
    good: int = 4000
    bad: int = 300
    calibration: int = 2000
    rois: int = 20
    topk: int = 3

    @property
    def modes(self) -> dict[str, str]:
        return {"max": 'fusion "max"', "topk": f'fusion "topk", k={self.topk}'}

    @property
    def expected_calibration_rejects(self) -> float:
        """The false rejects the calibration run holds at the target rate."""
        return self.target_frr * self.calibration

    @property
    def calibration_resolves_target(self) -> bool:
        return self.expected_calibration_rejects >= RESOLVING_REJECTS

    @property
    def roi_counts(self) -> list[int]:
        return [n for n in ROI_COUNTS if n < self.rois] + [self.rois]

    def steps(self) -> int:
        """Parts simulated plus parts fused, for the progress display."""
        lot = self.good + self.bad
        fused = len(self.modes) * (2 * lot + self.calibration + len(self.roi_counts) * (self.calibration + self.good))
        return self.calibration + lot + fused


@dataclass
class Row:
    label: str
    threshold: str  # the part threshold, or how the ROI thresholds were set
    rates: Rates


@dataclass
class Study:
    settings: Settings
    line: Line
    lot: list[Part]
    per_roi_false_rejects: dict[str, float]  # ROI name to its own false-reject rate on good parts
    as_taught: list[Row] = field(default_factory=list)
    at_target: list[Row] = field(default_factory=list)
    raised_factor: float | None = None  # how far every ROI threshold moves for the AND to meet the target
    raised_per_roi: float | None = None  # one ROI's false-reject rate at the raised thresholds
    growth: list[tuple[int, float, list[tuple[float | None, float]]]] = field(default_factory=list)
    curves: dict[str, tuple[list[tuple[float, float, float]], float | None]] = field(default_factory=dict)


def roi_false_rejects(lot: list[Part]) -> dict[str, float]:
    """Each ROI's share of good parts it judges NG by its own verdict."""
    good = [part for part in lot if part.good]
    counts = {name: 0 for name, _ in good[0].items}
    for part in good:
        for name, result in part.items:
            counts[name] += result.verdict.value != "OK"
    return {name: count / len(good) for name, count in counts.items()}


def raised_roi_rate(line: Line, lot: list[Part], factor: float) -> float:
    """How often, on average, one ROI trips a good part with every threshold pushed out by `factor`."""
    good = [part for part in lot if part.good]
    trips = 0
    for part in good:
        for roi, (_, result) in zip(line.rois, part.items):
            mean = roi.params["good_score_mean"]
            trips += result.details["score"] > mean + factor * (roi.threshold - mean)
    return trips / (len(good) * len(line.rois))


def next_lot(study: Study) -> list[Part]:
    """A later lot of the same line (the next week's parts), as large as the study's own."""
    s = study.settings
    return make_lot(study.line, s.good, s.bad, random.Random(s.seed + 1))


def run_study(settings: Settings, tick: Callable[[], None] = lambda: None) -> Study:
    """Simulates a calibration run and a lot, then judges the lot every way the report shows.

    1. Teach the line, make a calibration run of good parts and a lot of good and defective ones.
    2. The old way as taught, and fusion at the default part threshold.
    3. For each mode, the part threshold the calibration run gives for the target, applied to the lot.
    4. The old way with every ROI threshold pushed out together until it meets the target.
    5. The same good parts through their first n ROIs only, to show how the rates grow with n.
    """
    rng = random.Random(settings.seed)
    line = teach_line(settings.rois, rng)
    calibration = make_lot(line, settings.calibration, 0, rng, tick)
    lot = make_lot(line, settings.good, settings.bad, rng, tick)
    study = Study(settings, line, lot, roi_false_rejects(lot))

    old = rates(lot, (and_verdict_ng(part) for part in lot))
    study.as_taught.append(Row(AND_LABEL, "own", old))
    for mode, label in settings.modes.items():
        options = {"mode": mode, "topk": settings.topk}
        records = fuse_all(lot, threshold=DEFAULT_PART_THRESHOLD, tick=tick, **options)
        study.as_taught.append(Row(label, f"{DEFAULT_PART_THRESHOLD:.2f}", rates(lot, (r.verdict_ng for r in records))))
        taught = fuse_all(calibration, threshold=DEFAULT_PART_THRESHOLD, tick=tick, **options)
        cut = cut_for_target([fused_margin(r) for r in taught], settings.target_frr)
        study.curves[label] = (trade_off(lot, [fused_margin(r) for r in records]), cut)
        if cut is not None:
            at_cut = fuse_all(lot, threshold=cut, tick=tick, **options)
            study.at_target.append(Row(label, f"{cut:.2f}", rates(lot, (r.verdict_ng for r in at_cut))))

    and_margins = [and_margin(part, line) for part in lot]
    factor = cut_for_target([and_margin(part, line) for part in calibration], settings.target_frr)
    study.curves[AND_LABEL] = (trade_off(lot, and_margins), factor)
    if factor is not None:
        raised = rates(lot, (m.hard or m.value > factor for m in and_margins))
        study.at_target.append(Row(RAISED_LABEL, f"x{factor:.2f}", raised))
        study.raised_factor, study.raised_per_roi = factor, raised_roi_rate(line, lot, factor)

    good = [part for part in lot if part.good]
    for n in settings.roi_counts:
        and_rate = sum(any(r.verdict.value != "OK" for _, r in part.items[:n]) for part in good) / len(good)
        cells = []
        for mode in settings.modes:
            options = {"mode": mode, "topk": settings.topk, "rois": n}
            taught = fuse_all(calibration, threshold=DEFAULT_PART_THRESHOLD, tick=tick, **options)
            cut = cut_for_target([fused_margin(r) for r in taught], settings.target_frr)
            seen = fuse_all(good, threshold=math.inf if cut is None else cut, tick=tick, **options)
            cells.append((cut, sum(r.verdict_ng for r in seen) / len(good)))
        study.growth.append((n, and_rate, cells))
    return study


def expected_and_rate(study: Study) -> float:
    """1 - (1 - p1)(1 - p2)...: the AND's false-reject rate if the ROIs erred independently."""
    return 1 - math.prod(1 - share for share in study.per_roi_false_rejects.values())


def scored_roi_rates(study: Study) -> list[float]:
    return [share for name, share in study.per_roi_false_rejects.items() if name != BARCODE]

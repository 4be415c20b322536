"""A simulated production line: ROIs taught on good parts, their inspection modules, and lots of parts."""

from __future__ import annotations

import enum
import random
import statistics
from dataclasses import dataclass, field
from typing import Any, Callable

from dorla.fusion import z_of

BARCODE = "barcode"
TAUGHT_PARTS = 40  # good parts each ROI is taught on
SIGMAS = (2.0, 2.5, 2.5, 3.0)  # the sigmas the ROIs' engineers chose, drawn per ROI
# Shares of the defect kinds among the defective parts.
DEFECT_MIX = {"local": 0.50, "spread": 0.35, "label": 0.15}
SPREAD_ROIS = 4  # ROIs a spread defect pushes out a little each (all of them on a smaller line)


class Verdict(enum.Enum):
    OK = "OK"
    NG = "NG"


@dataclass
class InspectionResult:
    verdict: Verdict
    details: dict[str, Any] = field(default_factory=dict)


@dataclass
class ScoredRoi:
    """An ROI whose module scores it against a good-part distribution it has learnt."""

    name: str
    true_mean: float  # the real good-part distribution, unknown to the line
    true_std: float
    params: dict[str, Any]  # what the module stored when it was taught
    threshold: float  # the module's own cut: good_score_mean + sigma x std

    def good_score(self, rng: random.Random) -> float:
        # Mostly normal, with an occasional wider spread (glare, a dusty lens).
        spread = self.true_std * (1.6 if rng.random() < 0.02 else 1.0)
        return rng.gauss(self.true_mean, spread)

    def inspect(self, score: float) -> InspectionResult:
        """What the inspection module reports: its own verdict, and the z when it can give one."""
        details: dict[str, Any] = {"score": score}
        z = z_of(score, self.params, self.threshold)
        if z is not None:
            details["z"] = z
        return InspectionResult(Verdict.NG if score > self.threshold else Verdict.OK, details)


@dataclass
class BarcodeRoi:
    """A reader: it reads the label or it does not; there is no score distribution."""

    name: str = BARCODE
    misread_rate: float = 0.002

    def inspect(self, readable: bool, rng: random.Random) -> InspectionResult:
        if readable and rng.random() >= self.misread_rate:
            return InspectionResult(Verdict.OK, {"text": f"LOT-{rng.randrange(10**6):06d}"})
        return InspectionResult(Verdict.NG, {})


@dataclass
class Part:
    kind: str  # "good" or one of DEFECT_MIX
    items: list[tuple[str, InspectionResult]]

    @property
    def good(self) -> bool:
        return self.kind == "good"


@dataclass
class Line:
    rois: list[ScoredRoi]
    barcode: BarcodeRoi


def teach_line(n_rois: int, rng: random.Random) -> Line:
    """Teaches every ROI on a few good parts, as a line engineer sets up a product type.

    Each ROI gets its own scale and spread; its threshold is mean + sigma x std with
    the sigma its engineer chose. Most modules keep the good scores they were taught
    on; some older ones keep only the mean and the sigma.
    """
    rois = []
    for i in range(n_rois):
        roi = ScoredRoi(f"roi{i + 1:02d}", rng.uniform(20.0, 80.0), rng.uniform(0.5, 6.0), {}, 0.0)
        taught = [roi.good_score(rng) for _ in range(TAUGHT_PARTS)]
        mean, std = statistics.fmean(taught), statistics.stdev(taught)
        sigma = rng.choice(SIGMAS)
        roi.threshold = mean + sigma * std
        roi.params = {"good_score_mean": mean, "sigma": sigma}
        if i % 4 != 3:
            roi.params["good_scores"] = taught
        rois.append(roi)
    return Line(rois, BarcodeRoi())


def make_part(line: Line, kind: str, rng: random.Random) -> Part:
    """One part through every inspection module of the line.

    A local defect pushes one ROI far out; a spread defect pushes several ROIs a
    little each; a label defect leaves the scores good but the barcode unreadable.
    """
    shifts = [0.0] * len(line.rois)
    if kind == "local":
        shifts[rng.randrange(len(shifts))] = rng.uniform(4.0, 12.0)
    elif kind == "spread":
        for i in rng.sample(range(len(shifts)), min(SPREAD_ROIS, len(shifts))):
            shifts[i] = rng.uniform(2.2, 3.5)
    items = []
    for roi, shift in zip(line.rois, shifts):
        score = roi.good_score(rng) + shift * roi.true_std
        items.append((roi.name, roi.inspect(score)))
    items.append((line.barcode.name, line.barcode.inspect(kind != "label", rng)))
    return Part(kind, items)


def defect_kinds(n_bad: int) -> list[str]:
    """n_bad defect kinds in the shares of DEFECT_MIX."""
    kinds = [kind for kind, share in DEFECT_MIX.items() for _ in range(round(n_bad * share))]
    return (kinds + ["local"] * n_bad)[:n_bad]


def make_lot(
    line: Line, n_good: int, n_bad: int, rng: random.Random, tick: Callable[[], None] = lambda: None
) -> list[Part]:
    """Good parts and defective ones, shuffled into line order."""
    kinds = ["good"] * n_good + defect_kinds(n_bad)
    rng.shuffle(kinds)
    parts = []
    for kind in kinds:
        parts.append(make_part(line, kind, rng))
        tick()
    return parts

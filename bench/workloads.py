"""Inputs shaped like a production line's: inspection results, z lists, ROI statistics."""

import enum
import random
from dataclasses import dataclass, field
from typing import Any


class Verdict(enum.Enum):
    OK = "OK"
    NG = "NG"


@dataclass
class InspectionResult:
    """What an inspection module hands back for one ROI."""

    verdict: Verdict
    score: float
    details: dict[str, Any] = field(default_factory=dict)


def inspection_results(count: int, seed: int = 1) -> list[tuple[str, InspectionResult]]:
    """One object's ROIs: about one in ten a barcode/OCR read without z, the rest scored."""
    rng = random.Random(seed)
    items = []
    for i in range(count):
        name = f"roi_{i:05d}"
        if rng.random() < 0.1:
            text = f"LOT{rng.randrange(10**6):06d}"
            result = InspectionResult(Verdict.OK, 1.0, {"text": text, "reader": "ocr", "confidence": rng.random()})
        else:
            mean, std, sigma = rng.uniform(0.2, 0.5), rng.uniform(0.01, 0.05), 3.0
            score = rng.gauss(mean, std)
            z = (score - mean) / std
            verdict = Verdict.NG if score > mean + sigma * std else Verdict.OK
            details = {"z": z, "score": score, "threshold": mean + sigma * std, "module": "surface"}
            result = InspectionResult(verdict, score, details)
        items.append((name, result))
    return items


def z_values(count: int, seed: int = 2) -> list[float]:
    """z values of good parts: roughly standard normal."""
    rng = random.Random(seed)
    return [rng.gauss(0.0, 1.0) for _ in range(count)]


def roi_params(good_scores: int, seed: int = 3) -> tuple[dict[str, Any], float]:
    """The statistics stored with one ROI and its threshold (mean + sigma * std)."""
    rng = random.Random(seed)
    mean, std, sigma = 0.31, 0.024, 3.0
    params: dict[str, Any] = {"good_score_mean": mean, "sigma": sigma}
    if good_scores:
        params["good_scores"] = [rng.gauss(mean, std) for _ in range(good_scores)]
    return params, mean + sigma * std


def line_part(
    rois: int = 20, good_scores: int = 40, seed: int = 4
) -> tuple[list[tuple[str, float, dict[str, Any], float]], InspectionResult]:
    """One part at a line: each scored ROI's name, score, stored statistics and own
    threshold, as its inspection module holds them, and the barcode reader's result."""
    rng = random.Random(seed)
    scored = []
    for i in range(rois):
        mean, std, sigma = rng.uniform(20.0, 80.0), rng.uniform(0.5, 6.0), rng.choice((2.0, 2.5, 3.0))
        taught = [rng.gauss(mean, std) for _ in range(good_scores)]
        params = {"good_scores": taught, "good_score_mean": sum(taught) / len(taught), "sigma": sigma}
        scored.append((f"roi{i + 1:02d}", rng.gauss(mean, std), params, mean + sigma * std))
    return scored, InspectionResult(Verdict.OK, 1.0, {"text": "LOT-004711"})


def judge_part(scored, barcode, z_of, fuse) -> tuple[bool, dict[str, Any]]:
    """What a line does for one part: each ROI's module reports its z, then one fuse and its details."""
    items = []
    for name, score, params, threshold in scored:
        details: dict[str, Any] = {"score": score}
        z = z_of(score, params, threshold)
        if z is not None:
            details["z"] = z
        items.append((name, InspectionResult(Verdict.NG if score > threshold else Verdict.OK, score, details)))
    items.append(("barcode", barcode))
    record = fuse(items)
    return record.verdict_ng, record.as_details()

"""The module's functions as plain Python: what a careful caller would write without it.

Idiomatic code with the module's behaviour on the inputs a line hands it (dicts of
statistics, lists of numbers, results with a details dict and a verdict): unusable
statistics give None, a z that is not a number falls back to the verdict, a NaN z puts
its ROI among the hard fails and a NaN part score fails the part, so NaN never passes
one. tests/tooling/test_yardstick.py holds it to the tests' models on such inputs.
It is the yardstick of the benchmark, not a test model: on hostile objects (a `get`
that raises, a number only through `__float__`, a rebound global) only the models
and the module follow the literal steps.
"""

import math
from dataclasses import dataclass
from typing import Any, Iterable

DEFAULT_PART_THRESHOLD = 3.0
MODES = ("max", "topk")
DEFAULT_TOPK = 3


def std_from_params(params: dict[str, Any], threshold: float) -> float | None:
    """The good-part standard deviation: from the stored scores, else back-calculated."""
    scores = params.get("good_scores")
    if isinstance(scores, (list, tuple)) and len(scores) >= 2:
        try:
            vals = [float(v) for v in scores]
        except (TypeError, ValueError):
            vals = []
        if len(vals) >= 2:
            mean = sum(vals) / len(vals)
            var = sum((v - mean) ** 2 for v in vals) / (len(vals) - 1)
            if var > 0:
                return math.sqrt(var)
    mean = params.get("good_score_mean")
    sigma = params.get("sigma")
    try:
        mean_f = float(mean)
        sigma_f = float(sigma)
    except (TypeError, ValueError):
        return None
    if sigma_f <= 0:
        return None
    std = (float(threshold) - mean_f) / sigma_f
    return std if std > 0 else None


def z_of(score: float, params: dict[str, Any], threshold: float) -> float | None:
    """The score as a z against the ROI's own good-part distribution, or None."""
    try:
        mean_f = float(params.get("good_score_mean"))
    except (TypeError, ValueError):
        return None
    std = std_from_params(params, threshold)
    if not std:
        return None
    return (float(score) - mean_f) / std


def part_score(zs: Iterable[float], mode: str = "max", topk: int = DEFAULT_TOPK) -> float:
    """The largest z, or under "topk" the mean of the k largest."""
    vals = sorted((float(z) for z in zs), reverse=True)
    if not vals:
        return 0.0
    if mode == "topk":
        k = max(1, min(len(vals), int(topk)))
        return sum(vals[:k]) / k
    return vals[0]


@dataclass
class Fused:
    verdict_ng: bool
    score: float
    zs: dict[str, float]
    hard_fails: list[str]

    def as_details(self) -> dict[str, Any]:
        return {
            "part_score": round(self.score, 4),
            "z": {name: round(z, 4) for name, z in self.zs.items()},
            "hard_fails": list(self.hard_fails),
        }


def fuse(
    items: list[tuple[str, Any]],
    *,
    threshold: float = DEFAULT_PART_THRESHOLD,
    mode: str = "max",
    topk: int = DEFAULT_TOPK,
) -> Fused:
    """One object's verdict: pooled z values against one threshold, hard verdicts beside."""
    zs = {}
    hard = []
    for name, result in items:
        z = (result.details or {}).get("z")
        if z is not None:
            try:
                z = float(z)
            except (TypeError, ValueError):
                z = None
        if z is not None:
            # A z that is NaN is a measurement that failed: the part cannot pass on it,
            # whatever the ROI's own verdict says.
            if math.isnan(z):
                hard.append(name)
            else:
                zs[name] = z
        elif getattr(result, "verdict", None) is not None and result.verdict.value != "OK":
            hard.append(name)
    score = part_score(zs.values(), mode=mode, topk=topk)
    if hard:
        verdict_ng = True
    else:
        limit = float(threshold)
        if math.isnan(limit):
            raise ValueError("threshold must not be NaN")
        verdict_ng = score > limit or math.isnan(score)
    return Fused(verdict_ng=verdict_ng, score=score, zs=zs, hard_fails=hard)

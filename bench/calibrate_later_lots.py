"""Do the calibration tool's thresholds hold on later lots of the same process?

A stationary line (five ROIs: Gaussian, lognormal, heavy-tailed, bimodal and wide z)
makes, per trial, a calibration lot, written as CSV and calibrated by the tool with and
without --confidence, and a later lot of the same process. The figure is the share of
trials whose false-reject rate at the calibrated threshold is above the target, for
"max" and "topk" k=3: the process's own rate (from one sample of 400,000 good parts),
that of a later lot ten times the calibration lot's size, and that of a later lot of
the same size (what --check sees, with that lot's own chance in it).

    python bench/calibrate_later_lots.py [--trials 200] [--good 3000] [--target 1%]
"""

from __future__ import annotations

import argparse
import bisect
import csv
import math
import random
import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from dorla.fusion import part_score
from dorla.fusion_calibrate import Rule, calibrate, parse_target, read_lot

RULES = (Rule("max"), Rule("topk", 3))
LATER_TIMES = 10  # the later lot's size against the calibration lot's
REFERENCE = 400_000  # good parts of the sample that stands for the process itself


def _lognormal(rng: random.Random) -> float:
    sigma = 0.5
    mean, sd = math.exp(sigma**2 / 2), math.sqrt((math.exp(sigma**2) - 1) * math.exp(sigma**2))
    return (math.exp(rng.gauss(0.0, sigma)) - mean) / sd


def _heavy(rng: random.Random) -> float:
    # Student's t with 4 degrees of freedom, to unit variance.
    return rng.gauss(0.0, 1.0) / math.sqrt(rng.gammavariate(2.0, 2.0) / 4) / math.sqrt(2.0)


ROIS: dict[str, Callable[[random.Random], float]] = {
    "gauss": lambda rng: rng.gauss(0.0, 1.0),
    "lognormal": _lognormal,
    "heavy": _heavy,
    "bimodal": lambda rng: rng.gauss(rng.choice((-0.8, 0.8)), 0.6),
    "wide": lambda rng: rng.gauss(0.0, 1.3),
}


def good_part(rng: random.Random) -> list[float]:
    return [draw(rng) for draw in ROIS.values()]


def write_lot(path: Path, parts: list[list[float]]) -> Path:
    with path.open("w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file)
        writer.writerow(("part", "roi", "z", "verdict", "label"))
        for number, zs in enumerate(parts):
            writer.writerows((f"P{number}", roi, repr(z), "", "good") for roi, z in zip(ROIS, zs))
    return path


def rejected(scores: list[float], threshold: float) -> float:
    """The share of sorted `scores` above `threshold`."""
    return (len(scores) - bisect.bisect_right(scores, threshold)) / len(scores)


@dataclass
class Shares:
    """Per rule, how many trials' later lots rejected more than the target."""

    above_process: list[int]  # the process's own rate, from one large reference sample
    above_large: list[int]
    above_same_size: list[int]
    rates: list[list[float]]  # the process's rates


def simulate(trials: int, good: int, target: str, seed: int = 1,
             report: Callable[[int], None] | None = None) -> dict[str, Shares]:
    """The shares for thresholds without and with --confidence 95%, by trial."""
    share = float(parse_target(target))
    rng = random.Random(seed)
    found = {key: Shares([0] * len(RULES), [0] * len(RULES), [0] * len(RULES), [[] for _ in RULES])
             for key in ("plain", "95%")}
    reference_parts = [good_part(rng) for _ in range(REFERENCE)]
    reference = [sorted(part_score(zs, rule.mode, rule.k) for zs in reference_parts) for rule in RULES]
    del reference_parts
    with tempfile.TemporaryDirectory() as folder:
        for trial in range(trials):
            lot = read_lot(write_lot(Path(folder) / "lot.csv", [good_part(rng) for _ in range(good)]))
            later = [good_part(rng) for _ in range(LATER_TIMES * good)]
            for key, confidence in (("plain", None), ("95%", "95%")):
                result = calibrate(lot, target, RULES, confidence=confidence)
                for r, rule_result in enumerate(result.rules):
                    threshold = rule_result.threshold
                    assert rule_result.reachable and threshold is not None
                    scores = sorted(part_score(zs, rule_result.rule.mode, rule_result.rule.k) for zs in later)
                    same_size = sorted(part_score(zs, rule_result.rule.mode, rule_result.rule.k)
                                       for zs in later[:good])
                    process = rejected(reference[r], threshold)
                    found[key].rates[r].append(process)
                    found[key].above_process[r] += process > share
                    found[key].above_large[r] += rejected(scores, threshold) > share
                    found[key].above_same_size[r] += rejected(same_size, threshold) > share
            if report:
                report(trial + 1)
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--good", type=int, default=3000, help="good parts of each calibration lot")
    parser.add_argument("--target", default="1%")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    found = simulate(args.trials, args.good, args.target, args.seed)
    print(f"{args.trials} trials: calibration lots of {args.good} good parts, target {args.target};"
          f" later lots of {LATER_TIMES * args.good} and of {args.good} good parts")
    for key, shares in found.items():
        for r, rule in enumerate(RULES):
            rates = sorted(shares.rates[r])
            print(f"  {'--confidence 95%' if key == '95%' else 'no --confidence':16}  {rule.label:9}"
                  f"  above the target: the process {100 * shares.above_process[r] / args.trials:5.1f}%,"
                  f" a later lot {100 * shares.above_large[r] / args.trials:5.1f}%"
                  f" (same size: {100 * shares.above_same_size[r] / args.trials:5.1f}%);"
                  f" their median rate {100 * rates[len(rates) // 2]:.3f}%")


if __name__ == "__main__":
    main()

"""An earlier calibration's thresholds checked on a later lot: do they still meet the target,
and which ROIs' good parts have moved."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Literal, TypeAlias

from .bounds import lower_bound, upper_bound
from .calibration import Calibration
from .lot import Lot, LotError, LotFile
from .metadata import created_now, json_number, versions
from .rules import Rule
from .scores import fuse_lot

Verdict: TypeAlias = Literal["holds", "above", "exceeds"]
DRIFT_Z = 0.5  # a good part's mean z moved by more than this is named


@dataclass(frozen=True)
class Rules:
    """The rules and thresholds of an earlier run, what it aimed at and its good parts' mean z per ROI."""

    source: str
    rules: tuple[tuple[Rule, float | None], ...]  # None: that rule had no threshold
    target: Fraction
    level: float
    recommended: int | None
    mean_z: dict[str, float]

    @classmethod
    def of(cls, calibration: Calibration, source: str = "the calibration") -> Rules:
        return cls(source, tuple((r.rule, r.threshold if r.reachable else None) for r in calibration.rules),
                   calibration.target, float(calibration.bound_level), calibration.recommended,
                   {roi.roi: roi.mean_z for roi in calibration.rois})

    @classmethod
    def from_json(cls, data: Mapping[str, object], source: str = "the rules") -> Rules:
        """From the JSON an earlier run wrote; LotError naming `source` when it is not one."""
        def refuse(problem: str) -> LotError:
            return LotError(source, None, f"not the JSON of a calibration: {problem}")

        try:
            raw_rules = data["rules"]
            target = Fraction(repr(float(data["target"])))  # type: ignore[arg-type]
            level = float(data.get("bound_level", 0.95))  # type: ignore[arg-type]
            recommended = data.get("recommended")
        except (KeyError, TypeError, ValueError) as error:
            raise refuse(f"no usable {error}") from None
        if not isinstance(raw_rules, list) or not raw_rules:
            raise refuse("no rules")
        rules = []
        for entry in raw_rules:
            try:
                rule = Rule(entry["mode"], entry.get("topk"))
                threshold = entry["threshold"] if entry.get("reachable", True) else None
                rules.append((rule, None if threshold is None else float(threshold)))
            except (KeyError, TypeError, ValueError, AttributeError) as error:
                raise refuse(f"a rule {entry!r} ({error})") from None
        if recommended is not None and (not isinstance(recommended, int) or not 0 <= recommended < len(rules)):
            raise refuse(f"recommended {recommended!r} is not the index of a rule")
        mean_z: dict[str, float] = {}
        rois = data.get("rois", [])
        if isinstance(rois, list):
            for roi in rois:
                if isinstance(roi, dict) and isinstance(roi.get("roi"), str) and isinstance(roi.get("mean_z"), float):
                    mean_z[roi["roi"]] = roi["mean_z"]
        return cls(source, tuple(rules), target, level, recommended, mean_z)


def read_rules(path: str | os.PathLike[str]) -> Rules:
    """The rules of an earlier run's --json file; LotError when it cannot be read or used."""
    source = os.fspath(path)
    try:
        with open(source, encoding="utf-8") as file:
            data = json.load(file)
    except OSError as error:
        raise LotError(source, None, f"cannot be read: {error.strerror or error}") from None
    except (ValueError, UnicodeDecodeError) as error:
        raise LotError(source, None, f"not JSON: {error}") from None
    if not isinstance(data, dict):
        raise LotError(source, None, "not the JSON of a calibration: not an object")
    return Rules.from_json(data, source)


@dataclass(frozen=True)
class Rate:
    """A count of parts among `of`, its rate and one-sided bounds; None without parts."""

    count: int
    of: int
    rate: float | None
    lower: float | None
    upper: float | None

    @classmethod
    def at(cls, count: int, of: int, level: float) -> Rate:
        if not of:
            return cls(count, of, None, None, None)
        return cls(count, of, count / of, lower_bound(count, of, level), upper_bound(count, of, level))

    def as_json(self) -> dict[str, object]:
        return {"count": self.count, "rate": self.rate, "lower": self.lower, "upper": self.upper}


@dataclass(frozen=True)
class RuleCheck:
    """One rule at its fixed threshold on the later lot (no counts when it had no threshold)."""

    rule: Rule
    threshold: float | None
    false_rejects: Rate | None
    misses: Rate | None
    verdict: Verdict | None

    def as_json(self) -> dict[str, object]:
        return {"mode": self.rule.mode, "topk": self.rule.topk, "threshold": json_number(self.threshold),
                "false_rejects": None if self.false_rejects is None else self.false_rejects.as_json(),
                "misses": None if self.misses is None else self.misses.as_json(), "verdict": self.verdict}


@dataclass(frozen=True)
class Drift:
    roi: str
    calibration_mean_z: float
    mean_z: float

    def as_json(self) -> dict[str, object]:
        return {"roi": self.roi, "calibration_mean_z": self.calibration_mean_z, "mean_z": json_number(self.mean_z)}


@dataclass(frozen=True, eq=False)
class Check:
    """The later lot at the earlier thresholds."""

    source: str
    rows: int
    rules_source: str
    target: Fraction
    bound_level: float
    good_parts: int
    defect_parts: int
    unlabelled_parts: int
    results: tuple[RuleCheck, ...]
    recommended: int | None
    drifted: tuple[Drift, ...]
    files: tuple[LotFile, ...] = ()
    created: str = field(default_factory=created_now)

    @property
    def recommended_exceeds(self) -> bool:
        """Whether the earlier run's recommended rule rejects more than the target beyond chance."""
        return self.recommended is not None and self.results[self.recommended].verdict == "exceeds"

    def as_json(self) -> dict[str, object]:
        tool, module = versions()
        return {
            "tool_version": tool, "module_version": module, "created": self.created,
            "options": {"check": self.rules_source}, "inputs": [f.as_json() for f in self.files],
            "target": float(self.target), "bound_level": self.bound_level, "good_parts": self.good_parts,
            "defect_parts": self.defect_parts, "unlabelled_parts": self.unlabelled_parts,
            "rules": [result.as_json() for result in self.results], "recommended": self.recommended,
            "drifted": [drift.as_json() for drift in self.drifted],
        }


def verdict_of(rejects: Rate, target: Fraction) -> Verdict | None:
    """"holds": the rate is within the target; "above": above it, but not its lower bound;
    "exceeds": the lower bound is above the target too."""
    if rejects.rate is None or rejects.lower is None:
        return None
    if Fraction(rejects.count, rejects.of) <= target:
        return "holds"
    return "exceeds" if rejects.lower > target else "above"


def check(lot: Lot, rules: Rules | Calibration | Mapping[str, object],
          progress: Callable[[float], None] | None = None) -> Check:
    """Fuses the lot at the fixed thresholds of an earlier run (its Calibration, its JSON as
    loaded, or read_rules of its file): per rule the false rejects and misses with their
    bounds at the earlier run's level and a verdict on the target, and the ROIs whose good
    parts' mean z moved by more than DRIFT_Z. Raises LotError when no part is labelled good."""
    fixed = rules if isinstance(rules, Rules) else (
        Rules.of(rules) if isinstance(rules, Calibration) else Rules.from_json(rules))
    good = lot.count("good")
    if not good:
        raise LotError(lot.source, None, "no part is labelled 'good', so no threshold can be checked")
    all_scores = fuse_lot(lot, [rule for rule, _ in fixed.rules], progress)
    results = []
    for (rule, threshold), scores in zip(fixed.rules, all_scores):
        if threshold is None:
            results.append(RuleCheck(rule, None, None, None, None))
            continue
        rejects = Rate.at(scores.false_rejects(threshold), good, fixed.level)
        misses = Rate.at(scores.misses(threshold), scores.defect_parts, fixed.level) if scores.defect_parts else None
        results.append(RuleCheck(rule, threshold, rejects, misses, verdict_of(rejects, fixed.target)))
    now = lot.z_by_roi("good")
    drifted = tuple(Drift(roi, before, now[roi][1]) for roi, before in fixed.mean_z.items()
                    if roi in now and math.isfinite(before) and abs(now[roi][1] - before) > DRIFT_Z)
    return Check(lot.source, lot.rows, fixed.source, fixed.target, fixed.level, good, lot.count("defect"),
                 lot.count(None), tuple(results), fixed.recommended, drifted, lot.files)

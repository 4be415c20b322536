"""The calibration as the table the tool prints."""

from __future__ import annotations

import math

from .calibration import Calibration, RuleResult
from .target import RESOLVING_REJECTS, percent as target_percent

HEADER = ("rule", "threshold", "false rejects", "rate", "upper 95%", "misses", "rate", "upper 95%")
LEFT_ALIGNED = {0, 1}


def rate(share: float | None) -> str:
    """A rate to three digits: '1.00%', '10.3%', '0.250%'; '-' when there is none."""
    if share is None:
        return "-"
    if share == 0 or share == 1:
        return f"{100 * share:.0f}%"
    return f"{100 * share:#.3g}%"


def counted(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


def report(calibration: Calibration) -> str:
    """The lot, the target, a row per rule, what fails whatever the threshold, the recommendation."""
    c = calibration
    unlabelled = f", {c.unlabelled_parts} unlabelled" if c.unlabelled_parts else ""
    parts = c.good_parts + c.defect_parts + c.unlabelled_parts
    lines = [
        f"{c.source}: {counted(c.rows, 'row')}, {counted(parts, 'part')}: {c.good_parts} good, {c.defect_parts}"
        f" defect{unlabelled}",
        f"target: at most {target_percent(c.target)} of the good parts rejected,"
        f" {c.allowed_rejects} of {c.good_parts}",
        "",
        *table(c),
        *always_ng(c),
        "",
        *too_small(c),
        recommendation(c),
    ]
    return "\n".join(lines) + "\n"


def table(c: Calibration) -> list[str]:
    rows = [list(HEADER)] + [cells(result) for result in c.rules]
    # A row that only says why a rule has no threshold sets no column but the first.
    full = [row for row in rows if len(row) == len(HEADER)]
    widths = [max(len(row[0]) for row in rows)] + [max(len(row[i]) for row in full) for i in range(1, len(HEADER))]
    lines = []
    for row in rows:
        if len(row) < len(HEADER):  # a rule with no threshold says why in one cell
            lines.append(f"  {row[0]:<{widths[0]}}  {row[1]}")
            continue
        padded = [cell.ljust(w) if i in LEFT_ALIGNED else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append("  " + "  ".join(padded).rstrip())
    if not c.defect_parts:
        lines.append("  (no part is labelled defect: no misses to count)")
    return lines


def cells(result: RuleResult) -> list[str]:
    r = result
    if not r.reachable:
        are = "is" if r.false_rejects == 1 else "are"
        return [r.rule.label, f"cannot meet the target: {counted(r.false_rejects, 'good part')}"
                              f" ({rate(r.false_reject_rate)}) {are} NG whatever the threshold"]
    if r.threshold is None:
        return [r.rule.label, "any: every good part is NG whatever the threshold"]
    misses = "-" if r.misses is None else str(r.misses)
    return [r.rule.label, repr(r.threshold), str(r.false_rejects), rate(r.false_reject_rate),
            rate(r.false_reject_upper95), misses, rate(r.miss_rate), rate(r.miss_upper95)]


def always_ng(c: Calibration) -> list[str]:
    """Which ROIs' hard fails (a failed own verdict, a NaN z) and NaN part scores make good parts NG
    whatever the threshold."""
    causes: dict[str, str] = {}
    for result in c.rules:
        s = result.scores
        if not s.good_always_ng:
            continue
        why = []
        if s.good_hard_fails:
            why.append("hard fails by ROI: " + ", ".join(f"{roi} {n}" for roi, n in s.good_hard_fails.items()))
        if s.good_nan_scores:
            why.append(f"NaN part score: {s.good_nan_scores}")
        causes[result.rule.label] = (f"{counted(s.good_always_ng, 'good part')} NG at any threshold, counted among"
                                     f" the false rejects ({'; '.join(why)})")
    if len(causes) == len(c.rules) and len(set(causes.values())) == 1:
        return [f"  {next(iter(causes.values()))}"]
    return [f"  {label}: {text}" for label, text in causes.items()]


def too_small(c: Calibration) -> list[str]:
    """The warning when the lot expects fewer than RESOLVING_REJECTS false rejects at the target."""
    if c.resolves_target:
        return []
    expected = float(c.target * c.good_parts)
    if c.target:
        needed = math.ceil(RESOLVING_REJECTS / c.target)
        enough = f"{needed} or more expect {RESOLVING_REJECTS}"
    else:
        enough = "no lot resolves a target of 0"
    return [
        f"warning: the lot is too small to resolve the target: {c.good_parts} good parts expect"
        f" {expected:.3g} false rejects at {target_percent(c.target)} ({enough}),",
        "  so the few worst good parts place the threshold; the upper 95% bounds say how far the rates may be off",
        "",
    ]


def recommendation(c: Calibration) -> str:
    if c.recommended is None:
        return f"recommended: none, {c.why}"
    result = c.rules[c.recommended]
    at = "" if result.threshold is None else f" at threshold {result.threshold!r}"
    return f"recommended: {result.rule.label}{at} ({c.why})"

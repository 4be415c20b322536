"""The calibration, and a check of it on a later lot, as the text the tool prints."""

from __future__ import annotations

import math
import textwrap

from .calibration import Calibration, RuleResult
from .check import Check, Rate, RuleCheck
from .target import RESOLVING_REJECTS, percent

LEFT_ALIGNED = {0, 1}
SHOWN_DRIVERS = 3
WIDTH = 100  # the wrapped paragraphs


def rate(share: float | None) -> str:
    """A rate to three digits: '1.00%', '10.3%', '0.250%'; '-' when there is none."""
    if share is None:
        return "-"
    if share == 0 or share == 1:
        return f"{100 * share:.0f}%"
    return f"{100 * share:#.3g}%"


def counted(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


def level_words(level: float) -> str:
    return percent(level)


def report(calibration: Calibration) -> str:
    """The lot, the target, the parts NG whatever the threshold when they weigh, a row per
    rule, what drives each threshold, what the bounds mean, the comparison with "max" and
    the recommendation."""
    c = calibration
    lines = [
        lot_line(c.source, c.rows, c.good_parts, c.defect_parts, c.unlabelled_parts),
        target_line(c),
        *heavy_always_ng(c),
        "",
        *table(c),
        *always_ng(c),
        *drivers(c),
        "",
        *too_small(c),
        *bounds_meaning(c),
        *comparisons(c),
        recommendation(c),
    ]
    return "\n".join(lines) + "\n"


def lot_line(source: str, rows: int, good: int, defect: int, unlabelled: int) -> str:
    others = f", {unlabelled} unlabelled" if unlabelled else ""
    return (f"{source}: {counted(rows, 'row')}, {counted(good + defect + unlabelled, 'part')}: {good} good,"
            f" {defect} defect{others}")


def target_line(c: Calibration) -> str:
    if c.confidence is None:
        return (f"target: at most {percent(c.target)} of the good parts rejected, {c.allowed_rejects} of"
                f" {c.good_parts}")
    level = level_words(float(c.confidence))
    if c.allowed_rejects < 0:
        return (f"target: at most {percent(c.target)} of the good parts rejected at {level} confidence: not even"
                f" 0 false rejects of {c.good_parts} keep the upper {level} bound within it")
    return (f"target: at most {percent(c.target)} of the good parts rejected at {level} confidence:"
            f" {c.allowed_rejects} of {c.good_parts} keep the upper {level} bound within it")


def header(level: float) -> tuple[str, ...]:
    upper = f"upper {level_words(level)}"
    return ("rule", "threshold", "false rejects", "rate", upper, "misses", "rate", upper)


def table(c: Calibration) -> list[str]:
    head = header(float(c.bound_level))
    rows = [list(head)] + [cells(c, result) for result in c.rules]
    # A row that only says why a rule has no threshold sets no column but the first.
    full = [row for row in rows if len(row) == len(head)]
    widths = [max(len(row[0]) for row in rows)] + [max(len(row[i]) for row in full) for i in range(1, len(head))]
    lines = []
    for row in rows:
        if len(row) < len(head):
            lines.append(f"  {row[0]:<{widths[0]}}  {row[1]}")
            continue
        padded = [cell.ljust(w) if i in LEFT_ALIGNED else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append("  " + "  ".join(padded).rstrip())
    if not c.defect_parts:
        lines.append("  (no part is labelled defect: no misses to count)")
    return lines


def cells(c: Calibration, result: RuleResult) -> list[str]:
    r = result
    if not r.reachable:
        if c.allowed_rejects < 0:
            why = "cannot meet the target at this confidence: too few good parts"
        else:
            are = "is" if r.false_rejects == 1 else "are"
            why = (f"cannot meet the target: {counted(r.false_rejects, 'good part')} ({rate(r.false_reject_rate)})"
                   f" {are} NG whatever the threshold")
        if r.good_parts_needed is not None:
            why += f"; the target needs {r.good_parts_needed} or more good parts at {percent(c.bound_level)}"
        elif c.confidence is not None:
            why += "; no lot meets a target of 0 at a confidence"
        return [r.rule.label, why]
    if r.threshold is None:
        return [r.rule.label, "any: every good part is NG whatever the threshold"]
    misses = "-" if r.misses is None else str(r.misses)
    return [r.rule.label, repr(r.threshold), str(r.false_rejects), rate(r.false_reject_rate),
            rate(r.false_reject_upper), misses, rate(r.miss_rate), rate(r.miss_upper)]


def causes(result: RuleResult) -> str:
    """What makes the rule's good parts NG whatever the threshold, by cause and ROI."""
    s = result.scores
    why = []
    if s.good_hard_fails:
        why.append("failed hard verdicts: " + ", ".join(f"{roi} {n}" for roi, n in s.good_hard_fails.items()))
    if s.good_unmeasured:
        why.append("unmeasured (NaN z): " + ", ".join(f"{roi} {n}" for roi, n in s.good_unmeasured.items()))
    if s.good_nan_scores:
        why.append(f"NaN part score: {s.good_nan_scores}")
    return "; ".join(why)


def _per_rule(c: Calibration, texts: dict[str, str]) -> list[str]:
    """One line when every rule says the same, else a line per rule."""
    if len(texts) == len(c.rules) and len(set(texts.values())) == 1:
        return [f"  {next(iter(texts.values()))}"]
    return [f"  {label}: {text}" for label, text in texts.items()]


def always_ng(c: Calibration) -> list[str]:
    texts = {r.rule.label: f"{counted(r.scores.good_always_ng, 'good part')} NG at any threshold, counted among the"
                           f" false rejects ({causes(r)})" for r in c.rules if r.scores.good_always_ng}
    return _per_rule(c, texts)


def heavy_always_ng(c: Calibration) -> list[str]:
    """The warning, before the table, when the parts NG whatever the threshold use more than
    half of the false rejects the target allows."""
    texts = {}
    for r in c.rules:
        h = r.scores.good_always_ng
        if h and 2 * h > c.allowed_rejects:
            texts[r.rule.label] = (f"{counted(h, 'good part')} NG whatever the threshold use {h} of the"
                                   f" {max(c.allowed_rejects, 0)} false rejects allowed ({causes(r)})")
    if not texts:
        return []
    lines = _per_rule(c, texts)
    return ["warning: more than half of the allowance goes to parts no threshold can pass:",
            *lines, "  fix those first: the threshold only has what is left"]


def drivers(c: Calibration) -> list[str]:
    """The ROIs that hold the falsely rejected good parts' scores."""
    texts = {}
    for r in c.rules:
        rejects = r.score_rejects
        if not r.drivers or not rejects:
            continue
        verb = "drives" if r.rule.mode == "max" or r.rule.k == 1 else f"is among the {r.rule.k} largest z in"
        (roi, n), *rest = r.drivers[:SHOWN_DRIVERS]
        more = "".join(f", {other} {m}" for other, m in rest)
        texts[r.rule.label] = f"{roi} {verb} {n} of {counted(rejects, 'false reject')}{more}"
    if not texts:
        return []
    return ["", "what drives the false rejects at each threshold:", *(f"  {label}: {text}" for label, text in
                                                                     texts.items())]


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
        f" {expected:.3g} false rejects at {percent(c.target)} ({enough}),",
        "  so the few worst good parts place the threshold; the upper bounds say how far the rates may be off",
        "",
    ]


def bounds_meaning(c: Calibration) -> list[str]:
    level = level_words(float(c.bound_level))
    if c.confidence is None:
        return [*textwrap.wrap(
            f"upper {level}: the highest rate this lot leaves open at {level} confidence. These thresholds meet the"
            f" target on this lot only: a later lot of the same process rejects more than {percent(c.target)} of its"
            " good parts about half the time, up to the upper bound; --confidence 95% chooses thresholds whose upper"
            " bound is within the target.", WIDTH),
            "",
        ]
    return [*textwrap.wrap(
        f"upper {level}: the highest rate this lot leaves open at {level} confidence. Each threshold keeps it within"
        f" the target, so a later lot of the same process rejects more than {percent(c.target)} of its good parts"
        f" in at most about {percent(1 - c.confidence)} of lots; check it on the next lot with --check.", WIDTH),
        "",
    ]


def comparisons(c: Calibration) -> list[str]:
    rows = [(r.rule.label, comparison) for r, comparison in zip(c.rules, c.comparisons) if comparison is not None]
    if not rows:
        return []
    lines = ['against "max" on the defect parts, each rule at its threshold (b: caught by the rule and',
             'missed by "max", c: the reverse; p: exact one-sided McNemar test, beyond chance below 0.05):']
    lines += [f"  {label}: {comparison.words()}{'  better beyond chance' if comparison.better else ''}"
              for label, comparison in rows]
    return [*lines, ""]


def recommendation(c: Calibration) -> str:
    if c.recommended is None:
        return f"recommended: none, {c.why}"
    result = c.rules[c.recommended]
    at = "" if result.threshold is None else f" at threshold {result.threshold!r}"
    return f"recommended: {result.rule.label}{at} ({c.why})"


def check_report(c: Check) -> str:
    """The later lot at the earlier thresholds: per rule the rates, bounds and verdict; the drift."""
    level = level_words(c.bound_level)
    head = ("rule", "threshold", "false rejects", "rate", f"lower {level}", f"upper {level}", "verdict",
            "misses", "rate", f"upper {level}")
    rows = [list(head)] + [check_cells(result) for result in c.results]
    full = [row for row in rows if len(row) == len(head)]
    widths = [max(len(row[0]) for row in rows)] + [max(len(row[i]) for row in full) for i in range(1, len(head))]
    lines = [lot_line(c.source, c.rows, c.good_parts, c.defect_parts, c.unlabelled_parts),
             f"checked against {c.rules_source}: target {percent(c.target)}, bounds at {level}", ""]
    for row in rows:
        if len(row) < len(head):
            lines.append(f"  {row[0]:<{widths[0]}}  {row[1]}")
            continue
        lines.append("  " + "  ".join(cell.ljust(w) if i in LEFT_ALIGNED | {6} else cell.rjust(w)
                                      for i, (cell, w) in enumerate(zip(row, widths))).rstrip())
    lines += ["", *textwrap.wrap('"holds": the rate is within the target; "above": above it, within chance;'
                                 ' "exceeds": above it beyond chance (the lower bound is above the target).', WIDTH)]
    if c.drifted:
        lines += ["", "drifted: the good parts' mean z moved by more than 0.5 in "
                  + ", ".join(f"{d.roi} ({d.calibration_mean_z:.3g} to {d.mean_z:.3g})" for d in c.drifted)]
    lines.append("")
    if c.recommended is None:
        lines.append("the earlier run recommended no rule")
    else:
        result = c.results[c.recommended]
        lines.append(f"recommended earlier: {result.rule.label}: {result.verdict or 'no threshold to check'}")
    return "\n".join(lines) + "\n"


def check_cells(result: RuleCheck) -> list[str]:
    if result.threshold is None or result.false_rejects is None:
        return [result.rule.label, "no threshold in the earlier run"]
    fr: Rate = result.false_rejects
    m = result.misses
    return [result.rule.label, repr(result.threshold), str(fr.count), rate(fr.rate), rate(fr.lower), rate(fr.upper),
            result.verdict or "-", "-" if m is None else str(m.count), rate(None if m is None else m.rate),
            rate(None if m is None else m.upper)]

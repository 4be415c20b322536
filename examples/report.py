"""The demo's tables, as text."""

from __future__ import annotations

import math

from lot import DEFECT_MIX, SIGMAS, SPREAD_ROIS, TAUGHT_PARTS
from rates import Rates
from study import RAISED_LABEL, RESOLVING_REJECTS, Row, Settings, Study, expected_and_rate, scored_roi_rates

LABEL_WIDTH = 46
NUMBER_WORDS = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine")
# Marks a part threshold that a calibration run too small for its target has chosen.
UNSURE = "*"


def percent(rate: float) -> str:
    """A rate as a percentage, with one more digit below 1%."""
    return f"{100 * rate:.1f}%" if rate >= 0.01 or rate == 0 else f"{100 * rate:.2f}%"


def counted(n: int, noun: str) -> str:
    """'1 scored ROI', '2 scored ROIs'."""
    return f"{n} {noun}{'' if n == 1 else 's'}"


def in_words(n: int) -> str:
    return NUMBER_WORDS[n] if n < len(NUMBER_WORDS) else str(n)


def and_formula(n: int) -> str:
    """1 - (1 - p1)(1 - p2), with every factor written out up to four of them."""
    factors = [f"(1 - p{i})" for i in range(1, n + 1)]
    return "1 - " + ("".join(factors) if n <= 4 else f"{factors[0]}{factors[1]}...{factors[-1]}")


def calibration_note(settings: Settings) -> list[str]:
    """Why the chosen thresholds are unsure, when the calibration run cannot resolve the target."""
    if settings.calibration_resolves_target:
        return []
    needed = math.ceil(RESOLVING_REJECTS / settings.target_frr - 1e-9)
    return [
        f"{UNSURE} calibration run too small for the target: {counted(settings.calibration, 'good part')}"
        f" at {percent(settings.target_frr)} expect {settings.expected_calibration_rejects:.3g} false rejects,",
        f"  so the few worst of them place the threshold; {needed} or more parts expect {RESOLVING_REJECTS}",
    ]


def chosen(cut: str, settings: Settings) -> str:
    """A threshold the calibration run chose, marked when that run is too small."""
    return cut if settings.calibration_resolves_target else cut + UNSURE


def rate_cells(r: Rates) -> str:
    kinds = "".join(f"{percent(r.misses_by_kind[kind]):>8}" for kind in DEFECT_MIX)
    return f"{percent(r.false_rejects):>11}{percent(r.misses):>9}{kinds}"


def row(r: Row, threshold: str | None = None) -> str:
    return f"  {r.label:<{LABEL_WIDTH}}{threshold or r.threshold:>10}{rate_cells(r.rates)}"


def setting(study: Study) -> list[str]:
    s = study.settings
    mix = ", ".join(f"{sum(p.kind == kind for p in study.lot)} {kind}" for kind in DEFECT_MIX)
    return [
        f"dorla.fusion demo: a simulated lot (seed {s.seed})",
        f"  line: {counted(s.rois, 'scored ROI')} and one barcode reader; each ROI taught on {TAUGHT_PARTS} good parts,",
        f"        its own threshold at mean + sigma x std (sigma {min(SIGMAS)} to {max(SIGMAS)})",
        f"  lot: {s.good} good parts and {s.bad} defective ({mix}); calibration run: {s.calibration} good parts",
    ]


def multiplication(study: Study) -> list[str]:
    """Each ROI's own false-reject rate, and what AND-ing them all gives."""
    scored = scored_roi_rates(study)
    n = len(study.per_roi_false_rejects)
    barcode = study.per_roi_false_rejects[study.line.barcode.name]
    measured = study.as_taught[0].rates.false_rejects
    if len(scored) == 1:
        trips = f"  A good part trips the ROI's own threshold {percent(scored[0])} of the time;"
    else:
        spread = (f"{percent(scored[0])} and {percent(scored[1])}" if len(scored) == 2
                  else f"from {percent(min(scored))} to {percent(max(scored))}")
        trips = (f"  A good part trips one ROI's own threshold {percent(sum(scored) / len(scored))} of the time"
                 f" on average ({spread});")
    over = "both" if n == 2 else f"all {n}"
    return [
        "Why AND-ing multiplies false rejects",
        trips,
        f"  the barcode reader misreads {percent(barcode)} of good labels.",
        f"  AND over {over}: {and_formula(n)} = {percent(expected_and_rate(study))} expected,"
        f" {percent(measured)} of good parts rejected.",
    ]


def verdicts(study: Study) -> list[str]:
    """The old way and fusion side by side: as taught, then at the false-reject target."""
    settings = study.settings
    target = percent(settings.target_frr)
    kinds = "".join(f"{kind:>8}" for kind in DEFECT_MIX)
    lines = [
        f"  {'Part verdicts on the lot':<{LABEL_WIDTH}}{'threshold':>10}{'false rej.':>11}{'misses':>9}{kinds}",
        *(row(r) for r in study.as_taught),
        f"  At a {target} false-reject target, the part threshold chosen from the calibration run's good parts:",
        *(row(r, chosen(r.threshold, settings)) for r in study.at_target),
    ]
    labels = [*settings.modes.values(), RAISED_LABEL]
    missing = [label for label in labels if label not in {r.label for r in study.at_target}]
    lines += [f"  {label:<{LABEL_WIDTH}}  the barcode misreads alone exceed the target" for label in missing]
    lines += [f"  {line}" for line in calibration_note(settings)]
    if study.raised_factor is not None:
        per_roi = percent(study.raised_per_roi or 0.0)
        if settings.rois == 1:
            lines.append(f"  (x{study.raised_factor:.2f} the ROI's taught distance from its good mean: it may now"
                         f" trip on only {per_roi} of good parts)")
        else:
            lines.append(f"  (x{study.raised_factor:.2f} each ROI's taught distance from its good mean: one ROI may"
                         f" now trip on only {per_roi} of good parts, on average)")
    pushed = min(SPREAD_ROIS, settings.rois)
    spread = "one ROI a little" if pushed == 1 else f"{in_words(pushed)} ROIs a little each"
    lines.append(f"  (misses by defect: local = one ROI far out, spread = {spread}, label = barcode unreadable)")
    return lines


def growth(study: Study) -> list[str]:
    """How the rates go as ROIs are added."""
    settings = study.settings
    modes = settings.modes.values()
    lines = [
        f"As ROIs are added (the first n ROIs of the same good parts), part threshold for"
        f" {percent(settings.target_frr)}:",
        f"  {'ROIs':>5}{'AND, own thresholds':>22}" + "".join(f"{label:>26}" for label in modes),
        f"  {'':>5}{'false rejects':>22}" + f"{'threshold  false rej.':>26}" * len(modes),
    ]
    for n, and_rate, cells in study.growth:
        text = "".join(f"{'-' if cut is None else chosen(f'{cut:.2f}', settings):>15}{percent(rate):>11}"
                       for cut, rate in cells)
        lines.append(f"  {n:>5}{percent(and_rate):>22}{text}")
    if not settings.calibration_resolves_target:
        lines.append(f"  {UNSURE} the same calibration run chose these: too small for the target, as above")
    if len(study.growth) > 1:
        lines += [
            "  AND: every ROI added brings its own false rejects.",
            "  Fusion: the one part threshold moves up a little, and the false-reject rate stays where it was set.",
        ]
    return lines


def report(study: Study) -> str:
    sections = [setting(study), multiplication(study), verdicts(study), growth(study)]
    return "\n\n".join("\n".join(section) for section in sections) + "\n"

"""The demo's tables, as text."""

from __future__ import annotations

from lot import DEFECT_MIX, SIGMAS, TAUGHT_PARTS
from rates import Rates
from study import RAISED_LABEL, Row, Study, expected_and_rate, scored_roi_rates

LABEL_WIDTH = 46


def percent(rate: float) -> str:
    """A rate as a percentage, with one more digit below 1%."""
    return f"{100 * rate:.1f}%" if rate >= 0.01 or rate == 0 else f"{100 * rate:.2f}%"


def rate_cells(r: Rates) -> str:
    kinds = "".join(f"{percent(r.misses_by_kind[kind]):>8}" for kind in DEFECT_MIX)
    return f"{percent(r.false_rejects):>11}{percent(r.misses):>9}{kinds}"


def row(r: Row) -> str:
    return f"  {r.label:<{LABEL_WIDTH}}{r.threshold:>10}{rate_cells(r.rates)}"


def setting(study: Study) -> list[str]:
    s = study.settings
    mix = ", ".join(f"{sum(p.kind == kind for p in study.lot)} {kind}" for kind in DEFECT_MIX)
    return [
        f"dorla.fusion demo: a simulated lot (seed {s.seed})",
        f"  line: {s.rois} scored ROIs and one barcode reader; each ROI taught on {TAUGHT_PARTS} good parts,",
        f"        its own threshold at mean + sigma x std (sigma {min(SIGMAS)} to {max(SIGMAS)})",
        f"  lot: {s.good} good parts and {s.bad} defective ({mix}); calibration run: {s.calibration} good parts",
    ]


def multiplication(study: Study) -> list[str]:
    """Each ROI's own false-reject rate, and what AND-ing them all gives."""
    scored = scored_roi_rates(study)
    n = len(study.per_roi_false_rejects)
    barcode = study.per_roi_false_rejects[study.line.barcode.name]
    measured = study.as_taught[0].rates.false_rejects
    return [
        "Why AND-ing multiplies false rejects",
        f"  A good part trips one ROI's own threshold {percent(sum(scored) / len(scored))} of the time on average"
        f" (from {percent(min(scored))} to {percent(max(scored))});",
        f"  the barcode reader misreads {percent(barcode)} of good labels.",
        f"  AND over all {n}: 1 - (1 - p1)(1 - p2)...(1 - p{n}) = {percent(expected_and_rate(study))} expected,"
        f" {percent(measured)} of good parts rejected.",
    ]


def verdicts(study: Study) -> list[str]:
    """The old way and fusion side by side: as taught, then at the false-reject target."""
    target = percent(study.settings.target_frr)
    kinds = "".join(f"{kind:>8}" for kind in DEFECT_MIX)
    lines = [
        f"  {'Part verdicts on the lot':<{LABEL_WIDTH}}{'threshold':>10}{'false rej.':>11}{'misses':>9}{kinds}",
        *(row(r) for r in study.as_taught),
        f"  At a {target} false-reject target, the part threshold chosen from the calibration run's good parts:",
        *(row(r) for r in study.at_target),
    ]
    labels = [*study.settings.modes.values(), RAISED_LABEL]
    missing = [label for label in labels if label not in {r.label for r in study.at_target}]
    lines += [f"  {label:<{LABEL_WIDTH}}  the barcode misreads alone exceed the target" for label in missing]
    if study.raised_factor is not None:
        lines.append(f"  (x{study.raised_factor:.2f} each ROI's taught distance from its good mean: one ROI may now"
                     f" trip on only {percent(study.raised_per_roi or 0.0)} of good parts, on average)")
    lines.append("  (misses by defect: local = one ROI far out, spread = four ROIs a little each,"
                 " label = barcode unreadable)")
    return lines


def growth(study: Study) -> list[str]:
    """How the rates go as ROIs are added."""
    modes = study.settings.modes.values()
    lines = [
        f"As ROIs are added (the first n ROIs of the same good parts), part threshold for"
        f" {percent(study.settings.target_frr)}:",
        f"  {'ROIs':>5}{'AND, own thresholds':>22}" + "".join(f"{label:>26}" for label in modes),
        f"  {'':>5}{'false rejects':>22}" + f"{'threshold  false rej.':>26}" * len(modes),
    ]
    for n, and_rate, cells in study.growth:
        text = "".join(f"{'-' if cut is None else f'{cut:.2f}':>15}{percent(rate):>11}" for cut, rate in cells)
        lines.append(f"  {n:>5}{percent(and_rate):>22}{text}")
    lines += [
        "  AND: every ROI added brings its own false rejects.",
        "  Fusion: the one part threshold moves up a little, and the false-reject rate stays where it was set.",
    ]
    return lines


def report(study: Study) -> str:
    sections = [setting(study), multiplication(study), verdicts(study), growth(study)]
    return "\n\n".join("\n".join(section) for section in sections) + "\n"

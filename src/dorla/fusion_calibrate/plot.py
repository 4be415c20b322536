"""The picture: misses against false rejects at every threshold, one curve per rule, in percent.

Only this module needs matplotlib; it draws on a Figure of its own, so no pyplot
state or display backend is touched.
"""

from __future__ import annotations

import math
from typing import BinaryIO

from matplotlib.figure import Figure  # type: ignore[import-not-found, unused-ignore]
from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter, PercentFormatter  # type: ignore[import-not-found, unused-ignore]

from .calibration import Calibration
from .report import rate
from .scores import trade_off
from .target import percent

CURVE_POINTS = 4000  # per curve at most: more than a picture shows
COLOURS = ("tab:blue", "tab:green", "tab:purple", "tab:orange", "tab:brown", "tab:cyan", "tab:olive")


def as_percent(share: float, _position: object = None) -> str:
    """0.001 as '0.1%', 0.01 as '1%'."""
    return f"{100 * share:.10g}%"


def draw(calibration: Calibration, file: BinaryIO, form: str = "png") -> None:
    """Draws the calibration into `file` as `form`: "png", "svg" or "pdf"."""
    figure(calibration).savefig(file, format=form, bbox_inches="tight")


def figure(calibration: Calibration) -> Figure:
    """The calibration's picture.

    x: false rejects, the share of good parts judged NG (log scale, with 0 at the
    left); y: misses, the share of defect parts judged OK, or the threshold itself
    when no part is labelled defect. Each rule's chosen threshold is a dot on its
    curve, the recommended one a star, and the legend, below the plotted area where it
    hides nothing, gives its numbers; the target is a dotted line.
    """
    c = calibration
    with_misses = c.defect_parts > 0
    fig = Figure(figsize=(8.5, 6.8), dpi=120)
    ax = fig.add_subplot()
    shown: list[float] = []  # the y values that matter, for the axis
    for index, result in enumerate(c.rules):
        colour = COLOURS[index % len(COLOURS)]
        points = trade_off(result.scores, CURVE_POINTS)
        xs = [fr for _, fr, _ in points]
        ys = [float(miss) if with_misses and miss is not None else cut for cut, _, miss in points]
        recommended = index == c.recommended
        label = f"{result.rule.label}: {chosen(c, index)}"
        ax.plot(xs, ys, "-", color=colour, linewidth=2.2 if recommended else 1.5, label=label)
        # Where the parts NG whatever the threshold set a floor, a curve rises straight
        # up to the misses of the highest thresholds: leave that out of the axis.
        floor = min(xs, default=0.0)
        shown += [y for x, y in zip(xs, ys) if x >= 1.5 * floor]
        if not result.reachable or result.threshold is None or result.false_reject_rate is None:
            continue
        y = result.miss_rate if with_misses and result.miss_rate is not None else result.threshold
        ax.plot(result.false_reject_rate, y, "*" if recommended else "o", color=colour,
                markersize=14 if recommended else 7, markeredgecolor="black" if recommended else colour, zorder=3)
        shown.append(y)
    if c.target > 0:
        ax.axvline(float(c.target), color="grey", linestyle=":", linewidth=1.2)
        ax.annotate(f"{percent(c.target)} target", (float(c.target), 0.02), xycoords=("data", "axes fraction"),
                    textcoords="offset points", xytext=(4, 0), color="grey", va="bottom")
    # Log scale for the small shares that matter, linear below one good part, so 0 shows too.
    one_part = 1 / c.good_parts
    ax.set_xscale("symlog", linthresh=one_part, linscale=0.5)
    ax.set_xlim(0, 1)
    ax.xaxis.set_major_locator(FixedLocator([0.0] + [10.0**-e for e in range(math.floor(-math.log10(one_part)), -1, -1)]))
    ax.xaxis.set_major_formatter(FuncFormatter(as_percent))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_xlabel("false rejects: good parts judged NG")
    if with_misses:
        ax.yaxis.set_major_formatter(PercentFormatter(xmax=1.0, decimals=0))
        ax.set_ylim(0, min(1.0, 1.15 * max(shown, default=1.0) + 0.02))
        ax.set_ylabel("misses: defect parts judged OK")
        title = "Misses against false rejects as the part threshold moves"
    else:
        ax.set_ylabel("part threshold")
        title = "Part threshold against false rejects (no part is labelled defect, so no misses)"
    ax.set_title(title, fontsize=11, pad=20)
    ax.text(0.5, 1.015, f"{c.source}: {c.good_parts} good parts, {c.defect_parts} defect;"
            f" target {percent(c.target)}{at_confidence(c)}", transform=ax.transAxes, ha="center", va="bottom", fontsize=9)
    if not c.resolves_target:
        ax.text(0.01, 0.01, "the lot is too small to resolve the target: the upper bounds say how far off it may be",
                transform=ax.transAxes, fontsize=8, color="dimgrey", va="bottom")
    ax.grid(True, which="both", alpha=0.3)
    # Below the axes, outside them: no curve or marker is hidden behind it.
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.13), fontsize=8.5, title_fontsize=8.5,
              title="rule: at its threshold for the target", frameon=False)
    return fig


def at_confidence(c: Calibration) -> str:
    return "" if c.confidence is None else f" at {percent(c.confidence)} confidence"


def chosen(c: Calibration, index: int) -> str:
    """A rule's legend entry: its threshold, false rejects and misses, or why it has none."""
    result = c.rules[index]
    if not result.reachable:
        return "cannot meet the target"
    if result.threshold is None:
        return "every good part NG whatever the threshold"
    text = f"threshold {result.threshold:.4g}, {rate(result.false_reject_rate)} false rejects"
    if result.miss_rate is not None:
        text += f", {rate(result.miss_rate)} misses"
    return text + (" (recommended)" if index == c.recommended else "")

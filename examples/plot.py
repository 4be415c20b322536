"""The trade-off plot: false rejects against misses as the part threshold moves."""

from __future__ import annotations

import math
import re
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed

import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, NullFormatter, PercentFormatter  # noqa: E402

from rates import Rates  # noqa: E402

# Colour, line style and label offset of the AND curve, then of each fusion mode.
STYLE = {0: ("tab:red", "--", (8, 6)), 1: ("tab:blue", "-", (12, -20)), 2: ("tab:green", "-", (-124, -16))}


# The false-reject axis, log scale.
X_RANGE = (1e-3, 1.0)

# A fusion mode in the words of the line: each ROI's z is how far its score lies from
# that ROI's good mean, in good-part spreads, so the highest z is the worst ROI.
MODE_WORDS = (
    (re.compile(r'"max"'), "the part is judged by its worst ROI (highest z)"),
    (re.compile(r'"topk", k=(\d+)'), "judged by the mean z of its {0} worst ROIs"),
)


def as_percent(share: float, _position: object = None) -> str:
    """0.001 as '0.1%', 0.01 as '1%'."""
    return f"{100 * share:.10g}%"


def in_words(label: str) -> str:
    """A fusion curve's label with its mode said in words, as 'fusion "max": the part is judged ...'."""
    for pattern, words in MODE_WORDS:
        found = pattern.search(label)
        if found:
            return f"{label}: {words.format(*found.groups())}"
    return label


def label_offset(offset: tuple[int, int], false_rejects: float) -> tuple[int, int]:
    """A dot's label offset, turned to the dot's right when a label on its left would
    leave the axes (the left 30% of the axis)."""
    across = math.log10(false_rejects / X_RANGE[0]) / math.log10(X_RANGE[1] / X_RANGE[0])
    return (12, offset[1]) if offset[0] < 0 and across < 0.3 else offset


def and_in_words(factor: float | None) -> str:
    """The AND curve's legend entry, saying what its factor label (x1.70) means."""
    name = "AND, every ROI threshold scaled together"
    if factor is None:
        return name
    return f"{name}:\nx{factor:.2f}: each at {factor:.2f} times its taught distance from the ROI's good mean"


def trade_off_png(
    curves: dict[str, tuple[list[tuple[float, float, float]], float | None]],
    old_way: Rates,
    target: float,
    path: Path,
    lot: str = "",
    unsure: str | None = None,
) -> Path:
    """One curve per way of deciding, with its cut for the target marked, and the old way as taught.

    `curves` maps a label to its (cut, false-reject rate, miss rate) points and the
    cut chosen for the target; the AND curve comes last and is drawn dashed. `lot`
    describes the simulated lot for the title; `unsure`, when given, says why the
    chosen cuts cannot be trusted, and marks them.
    """
    fig, ax = plt.subplots(figsize=(8.5, 5.8), dpi=120)
    mark = "*" if unsure else ""
    labels = list(curves)
    order = labels[-1:] + labels[:-1]
    for index, label in enumerate(order):
        points, chosen = curves[label]
        colour, dash, offset = STYLE[index % len(STYLE)]
        shown = [(fr, miss) for _, fr, miss in points if fr > 0]
        name = and_in_words(chosen) if index == 0 else in_words(label)
        ax.plot([p[0] for p in shown], [p[1] for p in shown], dash, color=colour, label=name, linewidth=1.8)
        if chosen is not None:
            at = min(points, key=lambda p: abs(p[0] - chosen))
            ax.plot(at[1], at[2], "o", color=colour, markersize=7)
            text = f"x{chosen:.2f}{mark}" if index == 0 else f"part threshold {chosen:.2f}{mark}"
            ax.annotate(text, (at[1], at[2]), textcoords="offset points", xytext=label_offset(offset, at[1]),
                        color=colour,
                        bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none", "alpha": 0.85})
    ax.plot(old_way.false_rejects, old_way.misses, "s", color="tab:red", markersize=9,
            label="the old way: every ROI at its own threshold, AND")
    # The dots carry each curve's colour; one neutral entry explains them all.
    ax.plot([], [], "o", color="dimgrey", markersize=7,
            label=f"threshold chosen for the {as_percent(target)} target, from the calibration run{mark}")
    ax.axvline(target, color="grey", linestyle=":", linewidth=1)
    # At the foot of the line: the legend fills the top, and no curve meets 0% misses this far left.
    ax.annotate(f"{as_percent(target)} target", (target, 0.01), xycoords=("data", "axes fraction"),
                textcoords="offset points", xytext=(4, 2), color="grey", va="bottom")
    ax.set_xscale("log")
    ax.set_xlim(*X_RANGE)
    ax.xaxis.set_major_formatter(FuncFormatter(as_percent))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.yaxis.set_major_formatter(PercentFormatter(xmax=1.0, decimals=0))
    # Above the floor that the barcode misreads set, the curves rise straight up: leave that out.
    floor = min(fr for points, _ in curves.values() for _, fr, _ in points if fr > 0)
    above = [miss for points, _ in curves.values() for _, fr, miss in points if fr >= 1.5 * floor]
    ax.set_ylim(0, min(1.0, 1.1 * max(above, default=1.0) + 0.02))
    ax.set_xlabel("false rejects: good parts judged NG (log scale)")
    ax.set_ylabel("misses: defective parts judged OK")
    header = [line for line in (lot, unsure and f"{mark} {unsure}") if line]
    ax.set_title("One part threshold instead of an AND over every ROI", fontsize=11, pad=6 + 14 * len(header))
    if header:
        ax.text(0.5, 1.015, "\n".join(header), transform=ax.transAxes, ha="center", va="bottom", fontsize=9)
    # No way of deciding reaches the lower left: fewer false rejects and fewer misses at once.
    ax.annotate("better: fewer false rejects\nand fewer misses", (0.005, 0.008), xycoords="axes fraction",
                xytext=(0.05, 0.1), textcoords="axes fraction", fontsize=9, color="dimgrey", va="bottom",
                arrowprops={"arrowstyle": "->", "color": "dimgrey"})
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="upper right", fontsize=8.5)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)
    plt.close(fig)
    return path

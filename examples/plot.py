"""The trade-off plot: false rejects against misses as the part threshold moves."""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed

import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, NullFormatter, PercentFormatter  # noqa: E402

from rates import Rates  # noqa: E402

# Colour, line style and label offset of the AND curve, then of each fusion mode.
STYLE = {0: ("tab:red", "--", (8, 6)), 1: ("tab:blue", "-", (12, -20)), 2: ("tab:green", "-", (-96, -16))}


def as_percent(share: float, _position: object = None) -> str:
    """0.001 as '0.1%', 0.01 as '1%'."""
    return f"{100 * share:.10g}%"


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
        name = "AND, every ROI threshold scaled together" if index == 0 else label
        ax.plot([p[0] for p in shown], [p[1] for p in shown], dash, color=colour, label=name, linewidth=1.8)
        if chosen is not None:
            at = min(points, key=lambda p: abs(p[0] - chosen))
            ax.plot(at[1], at[2], "o", color=colour, markersize=7)
            text = f"x{chosen:.2f}{mark}" if index == 0 else f"threshold {chosen:.2f}{mark}"
            ax.annotate(text, (at[1], at[2]), textcoords="offset points", xytext=offset, color=colour,
                        bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none", "alpha": 0.85})
    ax.plot(old_way.false_rejects, old_way.misses, "s", color="tab:red", markersize=9,
            label="the old way: every ROI at its own threshold, AND")
    # The dots carry each curve's colour; one neutral entry explains them all.
    ax.plot([], [], "o", color="dimgrey", markersize=7,
            label=f"threshold chosen for the {as_percent(target)} target, from the calibration run{mark}")
    ax.axvline(target, color="grey", linestyle=":", linewidth=1)
    ax.annotate(f"{as_percent(target)} target", (target, 0.97), xycoords=("data", "axes fraction"),
                textcoords="offset points", xytext=(4, -2), color="grey", va="top")
    ax.set_xscale("log")
    ax.set_xlim(1e-3, 1)
    ax.xaxis.set_major_formatter(FuncFormatter(as_percent))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.yaxis.set_major_formatter(PercentFormatter(xmax=1.0, decimals=0))
    # Above the floor that the barcode misreads set, the curves rise straight up: leave that out.
    floor = min(fr for points, _ in curves.values() for _, fr, _ in points if fr > 0)
    above = [miss for points, _ in curves.values() for _, fr, miss in points if fr >= 1.5 * floor]
    ax.set_ylim(0, min(1.0, 1.1 * max(above, default=1.0) + 0.02))
    ax.set_xlabel("false rejects: good parts judged NG (log scale)")
    ax.set_ylabel("misses: defective parts judged OK")
    ax.set_title("One part threshold instead of an AND over every ROI", fontsize=11, pad=20 if lot else 6)
    if lot:
        ax.text(0.5, 1.015, lot, transform=ax.transAxes, ha="center", va="bottom", fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="upper right", fontsize=8.5)
    if unsure:
        ax.text(0.01, 0.01, f"{mark} {unsure}", transform=ax.transAxes, fontsize=8, color="dimgrey",
                va="bottom", ha="left", bbox={"boxstyle": "round,pad=0.3", "fc": "white", "ec": "none", "alpha": 0.9})
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)
    plt.close(fig)
    return path

"""Why dorla.fusion: a simulated production lot judged the old way and by fusion.

Every ROI is cut at its own threshold and the verdicts AND-ed (the old way), or the
ROIs' z values are fused into one part score cut once (dorla.fusion.fuse). The demo
prints false-reject and miss rates side by side, picks the part threshold that meets
a false-reject target from good parts alone, and plots the trade-off when matplotlib
is installed.

    python examples/demo.py [--seed N] [--target-frr 0.01] [--good N] [--bad N] ...
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import random
import sys
import time
from pathlib import Path

from dorla.fusion import DEFAULT_PART_THRESHOLD
from lot import BARCODE, DEFECT_MIX, Line, Part, make_lot, teach_line
from rates import Rates, and_margin, and_verdict_ng, cut_for_target, fuse_all, fused_margin, rates, trade_off

OUT_DIR = Path(__file__).resolve().parent / "out"
ROI_COUNTS = (1, 2, 5, 10, 20, 40)


class Progress:
    """Counts steps of the run; once it has taken longer than a moment, shows how far it is."""

    def __init__(self, total: int, quiet_for: float = 2.0) -> None:
        self.total, self.done = total, 0
        self.start = self.last = time.monotonic()
        self.quiet_for, self.shown = quiet_for, False
        self.tty = sys.stderr.isatty()

    def tick(self) -> None:
        self.done += 1
        now = time.monotonic()
        if now - self.start < self.quiet_for or now - self.last < (0.25 if self.tty else 5.0):
            return
        self.last, self.shown = now, True
        text = f"working: {100 * self.done / self.total:3.0f}% ({now - self.start:.0f} s)"
        print(f"\r{text}" if self.tty else text, end="" if self.tty else "\n", file=sys.stderr, flush=True)

    def close(self) -> None:
        if self.shown and self.tty:
            print(file=sys.stderr)


def percent(rate: float) -> str:
    """A rate as a percentage, with one more digit below 1%."""
    return f"{100 * rate:.1f}%" if rate >= 0.01 or rate == 0 else f"{100 * rate:.2f}%"


def row(label: str, cut: str, r: Rates) -> str:
    kinds = "".join(f"{percent(r.misses_by_kind[kind]):>9}" for kind in DEFECT_MIX)
    return f"  {label:<44}{cut:>7}{percent(r.false_rejects):>11}{percent(r.misses):>9}{kinds}"


def print_multiplication(line: Line, lot: list[Part]) -> None:
    """Each ROI's own false-reject rate, and what AND-ing them all gives."""
    good = [part for part in lot if part.good]
    per_roi = {name: 0 for name, _ in good[0].items}
    for part in good:
        for name, result in part.items:
            per_roi[name] += result.verdict.value != "OK"
    shares = {name: count / len(good) for name, count in per_roi.items()}
    scored = [shares[roi.name] for roi in line.rois]
    expected = 1 - math.prod(1 - share for share in shares.values())
    measured = sum(and_verdict_ng(part) for part in good) / len(good)
    print("Why AND-ing multiplies false rejects")
    print(f"  A good part trips one ROI's own threshold {percent(sum(scored) / len(scored)).strip()} of the time on"
          f" average (from {percent(min(scored)).strip()} to {percent(max(scored)).strip()});")
    print(f"  the barcode reader misreads {percent(shares[BARCODE]).strip()} of good labels.")
    print(f"  AND over all {len(shares)}: 1 - (1 - p1)(1 - p2)...(1 - p{len(shares)}) = {percent(expected).strip()}"
          f" expected, {percent(measured).strip()} of good parts rejected.")
    print()


def per_roi_rate(line: Line, lot: list[Part], factor: float) -> float:
    """How often, on average, one ROI trips a good part with every threshold pushed out by `factor`."""
    good = [part for part in lot if part.good]
    trips = 0
    for part in good:
        for roi, (_, result) in zip(line.rois, part.items):
            mean = roi.params["good_score_mean"]
            trips += result.details["score"] > mean + factor * (roi.threshold - mean)
    return trips / (len(good) * len(line.rois))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=7, help="random seed (default 7)")
    parser.add_argument("--target-frr", type=float, default=0.01, help="false-reject target per part (default 0.01)")
    parser.add_argument("--good", type=int, default=4000, help="good parts in the lot (default 4000)")
    parser.add_argument("--bad", type=int, default=300, help="defective parts in the lot (default 300)")
    parser.add_argument("--calibration", type=int, default=2000,
                        help="good parts of the calibration run the part threshold is chosen from (default 2000)")
    parser.add_argument("--rois", type=int, default=20, help="scored ROIs per part (default 20)")
    parser.add_argument("--topk", type=int, default=3, help='k of the "topk" mode (default 3)')
    parser.add_argument("--no-plot", action="store_true", help="print the tables only")
    args = parser.parse_args(argv)
    if not 0 < args.target_frr < 1 or args.rois < 1 or args.good < 1 or args.bad < 1 or args.calibration < 1:
        parser.error("sizes must be positive and the target between 0 and 1")

    rng = random.Random(args.seed)
    line = teach_line(args.rois, rng)
    counts = [n for n in ROI_COUNTS if n < args.rois] + [args.rois]
    n_lot = args.good + args.bad
    steps = args.calibration + n_lot + 2 * (2 * n_lot + args.calibration) + 2 * len(counts) * (args.calibration + args.good)
    progress = Progress(steps)
    calibration = make_lot(line, args.calibration, 0, rng, progress.tick)
    lot = make_lot(line, args.good, args.bad, rng, progress.tick)
    bad_counts = {kind: sum(p.kind == kind for p in lot) for kind in DEFECT_MIX}

    # Fusion at the default part threshold, then at the cut the calibration run's good parts give.
    modes = {"max": 'fusion "max"', "topk": f'fusion "topk", k={args.topk}'}
    default_rows, target_rows, curves = [], [], {}
    for mode, label in modes.items():
        options = {"mode": mode, "topk": args.topk}
        records = fuse_all(lot, threshold=DEFAULT_PART_THRESHOLD, tick=progress.tick, **options)
        default_rows.append(row(label, f"{DEFAULT_PART_THRESHOLD:.2f}", rates(lot, (r.verdict_ng for r in records))))
        taught = fuse_all(calibration, threshold=DEFAULT_PART_THRESHOLD, tick=progress.tick, **options)
        cut = cut_for_target([fused_margin(r) for r in taught], args.target_frr)
        margins = [fused_margin(r) for r in records]
        curves[label] = (trade_off(lot, margins), cut)
        if cut is None:
            target_rows.append(f"  {label:<44}   (the barcode misreads alone exceed the target)")
            continue
        at_cut = fuse_all(lot, threshold=cut, tick=progress.tick, **options)
        target_rows.append(row(label, f"{cut:.2f}", rates(lot, (r.verdict_ng for r in at_cut))))

    # The old way, as taught and with every ROI threshold pushed out until it meets the target.
    old = rates(lot, (and_verdict_ng(p) for p in lot))
    and_margins = [and_margin(p, line) for p in lot]
    factor = cut_for_target([and_margin(p, line) for p in calibration], args.target_frr)
    and_label = "every ROI at its own threshold, AND"
    curves[and_label] = (trade_off(lot, and_margins), factor)
    raised = None if factor is None else rates(lot, (m.hard or m.value > factor for m in and_margins))
    per_roi_raised = None if factor is None else per_roi_rate(line, lot, factor)

    # The same parts seen through their first n ROIs only.
    growth = []
    for n in counts:
        good = [p for p in lot if p.good]
        and_rate = sum(any(r.verdict.value != "OK" for _, r in p.items[:n]) for p in good) / len(good)
        cells = []
        for mode in modes:
            options = {"mode": mode, "topk": args.topk, "rois": n}
            taught = fuse_all(calibration, threshold=DEFAULT_PART_THRESHOLD, tick=progress.tick, **options)
            cut = cut_for_target([fused_margin(r) for r in taught], args.target_frr)
            seen = fuse_all(good, threshold=cut if cut is not None else math.inf, tick=progress.tick, **options)
            cells.append((cut, sum(r.verdict_ng for r in seen) / len(good)))
        growth.append((n, and_rate, cells))
    progress.close()

    print(f"dorla.fusion demo: a simulated lot (seed {args.seed})")
    print(f"  line: {args.rois} scored ROIs and one barcode reader; each ROI taught on 40 good parts,")
    print("        its own threshold at mean + sigma x std (sigma 2.0 to 3.0)")
    mix = ", ".join(f"{count} {kind}" for kind, count in bad_counts.items())
    print(f"  lot: {args.good} good parts and {args.bad} defective ({mix});"
          f" calibration run: {args.calibration} good parts")
    print()
    print_multiplication(line, lot)

    misses = "".join(f"{kind:>9}" for kind in DEFECT_MIX)
    print(f"  {'Part verdicts on the lot':<44}{'cut':>7}{'false rej.':>11}{'misses':>9}{misses}")
    print(row(and_label, "own", old))
    for text in default_rows:
        print(text)
    print(f"  At a {percent(args.target_frr).strip()} false-reject target, the cut chosen from the calibration"
          " run's good parts:")
    for text in target_rows:
        print(text)
    if raised is not None:
        print(row("AND, every ROI threshold pushed out together", f"x{factor:.2f}", raised))
        print(f"  (x{factor:.2f} the taught distance from each good mean: one ROI may now trip on only"
              f" {percent(per_roi_raised).strip()} of good parts, on average)")
    print("  (misses by defect: local = one ROI far out, spread = four ROIs a little each,"
          " label = barcode unreadable)")
    print()

    print(f"As ROIs are added (the first n ROIs of the same good parts), cut for {percent(args.target_frr).strip()}:")
    print(f"  {'ROIs':>5}{'AND, own thresholds':>22}" + "".join(f"{label:>26}" for label in modes.values()))
    print(f"  {'':>5}{'false rejects':>22}" + f"{'cut   false rej.':>26}" * len(modes))
    for n, and_rate, cells in growth:
        text = "".join(f"{'-' if cut is None else f'{cut:.2f}':>16}{percent(rate):>10}" for cut, rate in cells)
        print(f"  {n:>5}{percent(and_rate):>22}{text}")
    print("  AND: every ROI added brings its own false rejects.")
    print("  Fusion: the one part cut moves up a little, and the false-reject rate stays where it was set.")
    print()

    if args.no_plot:
        return 0
    if importlib.util.find_spec("matplotlib") is None:
        print("matplotlib is not installed, so no plot: install the demo extra (pip install 'dorla-fusion[demo]').")
        return 0
    import plot
    path = plot.trade_off_png(curves, old, args.target_frr, OUT_DIR / "tradeoff.png")
    shown = path.relative_to(Path.cwd()) if path.is_relative_to(Path.cwd()) else path
    print(f"Plot of false rejects against misses as the part threshold varies: {shown}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

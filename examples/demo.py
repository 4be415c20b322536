"""Why dorla.fusion: a simulated production lot judged the old way and by fusion.

Every ROI is cut at its own threshold and the verdicts AND-ed (the old way), or the
ROIs' z values are fused into one part score cut once (dorla.fusion.fuse). The demo
prints false-reject and miss rates side by side, picks the part threshold that meets
a false-reject target from good parts alone, and plots the trade-off when matplotlib
is installed. With --lot-csv it also writes the lot as the line's records and runs
the calibration tool (dorla-fusion-calibrate) on it.

    python examples/demo.py [--seed N] [--target-frr 0.01] [--good N] [--bad N] [--lot-csv FILE] ...
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import time
from pathlib import Path

from lot_csv import write_lot_csv
from report import report
from study import AND_LABEL, Settings, Study, next_lot, run_study

OUT_DIR = Path(__file__).resolve().parent / "out"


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


def parse_settings(argv: list[str] | None) -> tuple[Settings, bool, Path | None]:
    d = Settings()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=d.seed, help=f"random seed (default {d.seed})")
    parser.add_argument("--target-frr", type=float, default=d.target_frr,
                        help=f"false-reject target per part, as a fraction (default {d.target_frr})")
    parser.add_argument("--good", type=int, default=d.good, help=f"good parts in the lot (default {d.good})")
    parser.add_argument("--bad", type=int, default=d.bad, help=f"defective parts in the lot (default {d.bad})")
    parser.add_argument("--calibration", type=int, default=d.calibration,
                        help=f"good parts of the run the part threshold is chosen from (default {d.calibration})")
    parser.add_argument("--rois", type=int, default=d.rois, help=f"scored ROIs per part (default {d.rois})")
    parser.add_argument("--topk", type=int, default=d.topk, help=f'k of the "topk" mode (default {d.topk})')
    parser.add_argument("--no-plot", action="store_true", help="print the tables only")
    parser.add_argument("--lot-csv", type=Path, metavar="FILE",
                        help="also write the lot as CSV and run dorla-fusion-calibrate on it")
    args = parser.parse_args(argv)
    if not 0 < args.target_frr < 1:
        parser.error("--target-frr must lie between 0 and 1")
    if min(args.good, args.bad, args.calibration, args.rois, args.topk) < 1:
        parser.error("counts must be at least 1")
    settings = Settings(args.seed, args.target_frr, args.good, args.bad, args.calibration, args.rois, args.topk)
    return settings, not args.no_plot, args.lot_csv


def lot_title(s: Settings) -> str:
    rois = f"{s.rois} scored ROI{'' if s.rois == 1 else 's'}"
    return (f"lot: seed {s.seed}, {s.good} good and {s.bad} defective parts, {rois} and a barcode;"
            f" calibration run {s.calibration} good")


def shown(path: Path) -> Path:
    return path.relative_to(Path.cwd()) if path.is_relative_to(Path.cwd()) else path


def calibrate_on_lot(study: Study, path: Path, want_plot: bool) -> int:
    """Writes the lot and the next week's as the line's records, then runs the calibration tool
    as a line would: week one calibrated at 95% confidence, week two checked at its thresholds."""
    from dorla.fusion_calibrate import main as calibration_tool

    s = study.settings
    write_lot_csv(study.lot, path)
    later = write_lot_csv(next_lot(study), path.with_name(f"{path.stem}-week2.csv"))
    rules = shown(path.with_name(f"{path.stem}-calibration.json"))
    args = [str(shown(path)), "--target", f"{100 * s.target_frr:.10g}%", "--confidence", "95%", "--topk",
            str(s.topk), "--json", str(rules)]
    if want_plot and importlib.util.find_spec("matplotlib") is not None:
        args += ["--plot", str(shown(path.with_name(f"{path.stem}-calibration.png")))]
    print("Week one: the calibration tool on the same lot, written as the line's records. It chooses the")
    print(f"threshold from the lot's own {s.good} good parts, where the demo above chose it from its calibration")
    print("run, and at 95% confidence, so that it still holds on later lots.")
    print(f"  dorla-fusion-calibrate {' '.join(args)}\n", flush=True)
    status = calibration_tool(args)
    if status != 0:
        return status
    check = [str(shown(later)), "--check", str(rules)]
    print(f"\nWeek two: a later lot of the same line, {s.good} good and {s.bad} defective parts, at those thresholds.")
    print(f"  dorla-fusion-calibrate {' '.join(check)}\n", flush=True)
    calibration_tool(check)
    return 0


def main(argv: list[str] | None = None) -> int:
    settings, want_plot, lot_csv = parse_settings(argv)
    progress = Progress(settings.steps())
    study = run_study(settings, progress.tick)
    progress.close()
    print(report(study))
    if want_plot:
        plot_trade_off(study)
    if lot_csv is None:
        return 0
    print()
    return calibrate_on_lot(study, lot_csv.resolve(), want_plot)


def plot_trade_off(study: Study) -> None:
    if importlib.util.find_spec("matplotlib") is None:
        print("matplotlib is not installed, so no plot: install the demo extra (pip install 'dorla-fusion[demo]').")
        return
    import plot

    settings = study.settings
    old_way = next(r.rates for r in study.as_taught if r.label == AND_LABEL)
    unsure = None
    if not settings.calibration_resolves_target:
        unsure = (f"calibration run too small: {settings.calibration} good parts expect"
                  f" {settings.expected_calibration_rejects:.3g} false rejects at the target")
    path = plot.trade_off_png(study.curves, old_way, settings.target_frr, OUT_DIR / "tradeoff.png",
                              lot=lot_title(settings), unsure=unsure)
    print(f"Plot of false rejects against misses as the part threshold varies: {shown(path)}")


if __name__ == "__main__":
    sys.exit(main())

"""The command line: dorla-fusion-calibrate LOT.csv --target 1% [--json FILE] [--plot FILE.png]."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from fractions import Fraction
from typing import cast

from dorla.fusion import DEFAULT_TOPK, MODES

from .calibration import calibrate
from .lot import LotError, read_lot
from .outputs import MATPLOTLIB_MISSING, plot_available, write_outputs
from .progress import Progress
from .report import report
from .rules import Mode, candidate_rules
from .target import parse_target

PROG = "dorla-fusion-calibrate"
DESCRIPTION = """\
Chooses the part threshold of dorla.fusion for a product from a lot of its parts:
for each rule, the lowest threshold that rejects at most the target share of the
good parts, and the defect parts it lets through."""
EPILOG = """\
LOT.csv has a header row and one row per ROI result: part, roi, z (empty when the
ROI has none), verdict (OK, NG or empty), label (good, defect or empty, the same on
every row of a part); columns in any order, others ignored. Exit status 2: the lot
or an option cannot be used (nothing is written)."""


def whole_k(text: str) -> int:
    try:
        k = int(text)
    except ValueError:
        k = 0
    if k < 1:
        raise argparse.ArgumentTypeError(f"k must be a whole number of at least 1, not {text!r}")
    return k


def target(text: str) -> Fraction:
    try:
        return parse_target(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("lot", metavar="LOT.csv", help="the lot's ROI results")
    p.add_argument("--target", type=target, default=Fraction(1, 100), metavar="RATE",
                   help="the false-reject target: a fraction (0.01) or a percentage (1%%); default 1%%")
    p.add_argument("--mode", action="append", choices=MODES,
                   help='only the rules of this mode (repeatable); default "max" and "topk"')
    p.add_argument("--topk", action="append", type=whole_k, default=[], metavar="K",
                   help=f'also try "topk" with this k (repeatable); k={DEFAULT_TOPK} is always tried')
    p.add_argument("--json", metavar="FILE", help="write the result as JSON, for a line to load")
    p.add_argument("--plot", metavar="FILE.png", help="draw misses against false rejects (needs matplotlib)")
    return p


def main(argv: Sequence[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    modes = cast("list[Mode] | None", args.mode)
    if args.topk and modes is not None and "topk" not in modes:
        p.error('--topk adds a "topk" rule, which --mode leaves out')
    if args.plot is not None and not plot_available():
        print(f"{PROG}: {MATPLOTLIB_MISSING}", file=sys.stderr)
        return 2
    progress = Progress(sys.stderr)
    try:
        lot = read_lot(args.lot, progress.stage(f"reading {args.lot}"))
        result = calibrate(lot, args.target, candidate_rules(modes, args.topk), progress.stage("fusing"))
    except LotError as error:
        progress.close()
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        progress.close()
        print(f"{PROG}: interrupted, nothing written", file=sys.stderr)
        return 130
    progress.close()
    try:
        write_outputs(result, args.json, args.plot)
    except OSError as error:
        print(f"{PROG}: cannot write {error.filename}: {error.strerror}", file=sys.stderr)
        return 1
    sys.stdout.write(report(result))
    return 0

"""The command line: dorla-fusion-calibrate LOT.csv [MORE.csv ...] --target 1% [--confidence 95%]
[--json FILE] [--plot FILE.png], or LATER.csv --check RULES.json [--json CHECK.json]."""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from collections.abc import Sequence
from fractions import Fraction
from typing import cast

from dorla.fusion import DEFAULT_TOPK, MODES

from .calibration import Calibration, calibrate
from .check import Check, check, read_rules
from .lot import LotError, read_lot
from .metadata import versions
from .outputs import MATPLOTLIB_MISSING, OutputError, plot_available, plot_format, refuse_clashes, write_outputs
from .progress import Progress
from .report import check_report, report
from .rules import Mode, candidate_rules
from .target import parse_confidence, parse_target

PROG = "dorla-fusion-calibrate"
DESCRIPTION = """\
Chooses the part threshold of dorla.fusion for a product from a lot of its parts:
for each rule, the lowest threshold that rejects at most the target share of the
good parts, and the defect parts it lets through; or, with --check, checks the
thresholds of an earlier run on a later lot."""
EPILOG = """\
LOT.csv has a header row and one row per ROI result: part, roi, z (empty when the
ROI has none), verdict (OK, NG or empty), label (good, defect or empty, the same on
every row of a part); columns in any order, others ignored; separated by commas,
semicolons or tabs (with the last two, z may have a decimal comma); .csv.gz is read
as gzip. Several files are one lot: a part's ROIs may be in different files.

bounds (one-sided, exact binomial, at --confidence or else 95%):
  upper: the highest rate the lot leaves open; the next lot may come up to it
  lower (--check): the lowest rate the lot leaves open; above the target, it exceeds
  --confidence: each threshold allows only the false rejects whose upper bound is
    within the target, so a later lot exceeds it in at most 1 - C of lots

exit status: 0 a rule is recommended (--check: the recommended rule does not exceed
the target); 1 no rule meets the target, outputs still written (--check: the
recommended rule exceeds it); 2 input or options that cannot be used, nothing
written; 130 interrupted, nothing written."""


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


def confidence(text: str) -> Fraction:
    try:
        return parse_confidence(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parser() -> argparse.ArgumentParser:
    tool, module = versions()
    p = argparse.ArgumentParser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("lots", nargs="+", metavar="LOT.csv", help="the lot's ROI results, in one file or several")
    p.add_argument("--target", type=target, metavar="RATE",
                   help="the false-reject target: a percentage (1%%) or a fraction below 0.1 (0.005); default 1%%")
    p.add_argument("--confidence", type=confidence, metavar="LEVEL",
                   help="keep each threshold's upper bound of the false-reject rate at this level within the"
                        " target: 95%% or 0.95, from 50%% to 99.99%%")
    p.add_argument("--mode", action="append", choices=MODES,
                   help='only the rules of this mode (repeatable); default "max" and "topk"')
    p.add_argument("--topk", action="append", type=whole_k, default=[], metavar="K",
                   help=f'also try "topk" with this k (repeatable); k={DEFAULT_TOPK} is always tried')
    p.add_argument("--check", metavar="RULES.json",
                   help="check the thresholds of an earlier run's --json on this later lot instead")
    p.add_argument("--json", metavar="FILE", help="write the result as JSON, for a line to load")
    p.add_argument("--plot", metavar="FILE.png",
                   help="draw misses against false rejects, as PNG, SVG or PDF by the extension (needs matplotlib)")
    p.add_argument("--version", action="version", version=f"{PROG} {tool} (dorla-fusion {module})")
    return p


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return _run(argv)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted, nothing written", file=sys.stderr)
        return 130


def _run(argv: Sequence[str] | None) -> int:
    p = parser()
    args = p.parse_args(argv)
    modes = cast("list[Mode] | None", args.mode)
    if args.check is not None:
        extra = [option for option, value in (("--target", args.target), ("--confidence", args.confidence),
                                              ("--mode", args.mode), ("--topk", args.topk or None),
                                              ("--plot", args.plot)) if value is not None]
        if extra:
            p.error(f"--check takes the rules and the target of the earlier run: {', '.join(extra)} cannot go with it")
    if args.topk and modes is not None and "topk" not in modes:
        p.error('--topk adds a "topk" rule, which --mode leaves out')
    outputs = {option: path for option, path in (("--json", args.json), ("--plot", args.plot)) if path is not None}
    try:
        if args.plot is not None:
            plot_format(args.plot)
        refuse_clashes([*args.lots, *([args.check] if args.check else [])], outputs)
    except OutputError as error:
        return _refused(str(error))
    if args.plot is not None and not plot_available():
        return _refused(MATPLOTLIB_MISSING)
    progress = Progress(sys.stderr)
    try:
        rules = None if args.check is None else read_rules(args.check)
        lot = read_lot(args.lots, progress.stage("reading"))
        if rules is not None:
            checked = check(lot, rules, progress.stage("fusing"))
            text, status = check_report(checked), 1 if checked.recommended_exceeds else 0
            result: Calibration | Check = checked
        else:
            calibration = calibrate(lot, Fraction(1, 100) if args.target is None else args.target,
                                    candidate_rules(modes, args.topk), progress.stage("fusing"), args.confidence)
            text, status = report(calibration), 0 if calibration.recommended is not None else 1
            result = calibration
    except LotError as error:
        return _refused(str(error))
    finally:
        progress.close()
    try:
        write_outputs(result, args.json, args.plot)
    except OSError as error:
        return _refused(f"cannot write {error.filename}: {error.strerror}")
    # What is written stays written: the report is printed through to the end.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if _main_thread() else None
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    return status


def _main_thread() -> bool:
    """Whether SIGINT can be set here, and put back as it was."""
    return threading.current_thread() is threading.main_thread() and signal.getsignal(signal.SIGINT) is not None


def _refused(problem: str) -> int:
    print(f"{PROG}: {problem}", file=sys.stderr)
    return 2

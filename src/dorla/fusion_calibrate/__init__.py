"""Choosing the part threshold of dorla.fusion from a lot of labelled parts, and checking
it on a later lot.

Reads a lot from one or more CSV files of ROI results (read_lot), fuses every part
once per rule and finds, for each rule, the lowest threshold at which at most the
target share of the good parts is rejected (with `confidence`, at which the exact
upper bound of that share stays within the target), with its false rejects and
misses and their bounds, what drives it, and the rule to recommend (calibrate).
check() fuses a later lot at those thresholds. Also a command line:
`python -m dorla.fusion_calibrate LOT.csv --target 1% --confidence 95%` or
`dorla-fusion-calibrate`.

    lot = read_lot("week1.csv")
    result = calibrate(lot, "1%", confidence="95%")
    print(report(result))
    write_outputs(result, json_path="calibration.json")
    later = check(read_lot("week2.csv"), read_rules("calibration.json"))
"""

from .bounds import lower_bound, upper_bound, upper_bound95
from .calibration import Calibration, RoiStats, RuleResult, calibrate
from .check import Check, Drift, Rate, RuleCheck, Rules, check, read_rules
from .cli import main
from .lot import Label, Lot, LotError, LotFile, read_lot
from .metadata import TOOL_VERSION
from .outputs import OutputError, PlotUnavailable, write_outputs
from .recommend import Comparison
from .report import check_report, report
from .rules import Mode, Rule, candidate_rules
from .scores import Scores, trade_off
from .target import parse_confidence, parse_target

__version__ = TOOL_VERSION

__all__ = [
    "Calibration",
    "Check",
    "Comparison",
    "Drift",
    "Label",
    "Lot",
    "LotError",
    "LotFile",
    "Mode",
    "OutputError",
    "PlotUnavailable",
    "Rate",
    "RoiStats",
    "Rule",
    "RuleCheck",
    "RuleResult",
    "Rules",
    "Scores",
    "calibrate",
    "candidate_rules",
    "check",
    "check_report",
    "lower_bound",
    "main",
    "parse_confidence",
    "parse_target",
    "read_lot",
    "read_rules",
    "report",
    "trade_off",
    "upper_bound",
    "upper_bound95",
    "write_outputs",
]

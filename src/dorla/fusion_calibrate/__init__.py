"""Choosing the part threshold of dorla.fusion from a lot of labelled parts.

Reads a lot from a CSV of ROI results (read_lot), fuses every part once per rule and
finds, for each rule, the lowest threshold at which at most the target share of the
good parts is rejected, with its false rejects and misses and their exact 95% upper
bounds (calibrate), and recommends a rule. Also a command line:
`python -m dorla.fusion_calibrate LOT.csv --target 1%` or `dorla-fusion-calibrate`.

    lot = read_lot("lot.csv")
    result = calibrate(lot, "1%")
    print(report(result))
    write_outputs(result, json_path="calibration.json")
"""

from .bounds import upper_bound95
from .calibration import Calibration, RuleResult, Scores, calibrate, trade_off
from .cli import main
from .lot import Label, Lot, LotError, read_lot
from .outputs import PlotUnavailable, write_outputs
from .report import report
from .rules import Mode, Rule, candidate_rules
from .target import parse_target

__all__ = [
    "Calibration",
    "Label",
    "Lot",
    "LotError",
    "Mode",
    "PlotUnavailable",
    "Rule",
    "RuleResult",
    "Scores",
    "calibrate",
    "candidate_rules",
    "main",
    "parse_target",
    "read_lot",
    "report",
    "trade_off",
    "upper_bound95",
    "write_outputs",
]

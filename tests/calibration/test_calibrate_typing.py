"""The calibration tool's Python API under mypy --strict: the installed package itself, a
line's code using it, and misuse."""

import pytest

from tests.support import typecheck

pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")

pytestmark = pytest.mark.slow  # mypy

CLIENT = """
import json
from fractions import Fraction
from pathlib import Path

from dorla.fusion_calibrate import (
    Calibration, Check, Comparison, Lot, LotError, Mode, Rule, RuleCheck, RuleResult, calibrate, candidate_rules,
    check, check_report, lower_bound, parse_confidence, parse_target, read_lot, read_rules, report, trade_off,
    upper_bound, upper_bound95, write_outputs,
)


def thresholds(path: Path, target: str, modes: list[Mode] | None) -> dict[str, float | None]:
    try:
        lot: Lot = read_lot(path, progress=lambda done: None)
    except LotError as error:
        raise SystemExit(f"{error.source}:{error.line}: {error.problem}")
    result: Calibration = calibrate(lot, parse_target(target), candidate_rules(modes, [5]))
    chosen: RuleResult | None = None if result.recommended is None else result.rules[result.recommended]
    print(report(result), chosen.rule.label if chosen else "none", result.why)
    write_outputs(result, json_path=path.with_suffix(".json"), plot_path=None)
    for r in result.rules:
        curve: list[tuple[float, float, float | None]] = trade_off(r.scores)
        upper: float = upper_bound95(r.false_rejects, result.good_parts)
        assert curve and upper and r.false_reject_rate is not None
    return {r.rule.label: r.threshold for r in result.rules}


def from_floats(lot: Lot) -> Calibration:
    return calibrate(lot, 0.01, [Rule("max"), Rule("topk", 3)]) if len(lot) else calibrate(lot, Fraction(1, 100))


def as_loaded(result: Calibration) -> str:
    return json.dumps(result.as_json())


def week_two(first: Path, second: list[Path], rules_file: Path) -> bool:
    result = calibrate(read_lot(first), "1%", confidence=parse_confidence("95%"))
    versus: list[Comparison | None] = list(result.comparisons)
    level: float = float(result.bound_level)
    drivers: tuple[tuple[str, int], ...] = result.rules[0].drivers
    later: Check = check(read_lot(second), read_rules(rules_file))
    again: Check = check(read_lot(second), result)
    loaded: Check = check(read_lot(second), json.loads(rules_file.read_text()))
    rows: list[RuleCheck] = list(later.results)
    bounds = [lower_bound(r.false_rejects.count, r.false_rejects.of, level) <= upper_bound(1, 10, level)
              for r in rows if r.false_rejects is not None]
    print(check_report(again), loaded.drifted, versus, drivers, bounds)
    write_outputs(later, json_path="check.json")
    return later.recommended_exceeds
"""

MISUSES = {
    "mode_in_capitals": ('Rule("MAX")', "arg-type"),
    "topk_as_float": ('Rule("topk", 2.5)', "arg-type"),
    "threshold_may_be_none": ("def f(r: RuleResult) -> float:\n    return r.threshold", "return-value"),
    "target_as_list": ('calibrate(read_lot("lot.csv"), [0.01])', "arg-type"),
    "lot_from_a_number": ("read_lot(3)", "arg-type"),
    "result_is_frozen": ('def g(c: Calibration) -> None:\n    c.recommended = 0', "misc"),
    "confidence_as_list": ('calibrate(read_lot("lot.csv"), "1%", confidence=[95])', "arg-type"),
    "check_without_rules": ('check(read_lot("lot.csv"), 3)', "arg-type"),
    "verdict_not_a_bool": ("def h(c: Check) -> bool:\n    return c.results[0].verdict", "return-value"),
}
HEADER = "from dorla.fusion_calibrate import Calibration, Check, Rule, RuleResult, calibrate, check, read_lot\n"


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy --strict over the installed package, then the client and each misuse; output lines by file."""
    return typecheck.report(tmp_path_factory.mktemp("calibrate_typing"), CLIENT, MISUSES, HEADER,
                            packages=["dorla.fusion_calibrate"])


def test_package_and_client_type_check_clean(mypy_report):
    package = [line for file, lines in mypy_report.items() if "fusion_calibrate" in file for line in lines]
    assert package == [] and mypy_report.get("client.py", []) == []


@pytest.mark.parametrize("name", MISUSES)
def test_misuse_is_reported(mypy_report, name):
    typecheck.assert_misuse_reported(mypy_report, name, MISUSES[name][1])

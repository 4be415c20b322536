"""Fixed thresholds of an earlier run checked on a later lot: rates and bounds per rule, the
verdict on the target, the ROIs that drifted, the exit status; and the verdicts by hand."""

import json
import random
from fractions import Fraction

import pytest

from dorla.fusion_calibrate import LotError, Rate, calibrate, check, lower_bound, read_lot, read_rules, upper_bound
from dorla.fusion_calibrate.check import verdict_of
from tests.support.lot_files import run_tool, write_lot

ROIS = ("a", "b", "c")


def simulated(path, seed, shift_b=0.0, good=3000, defect=100):
    """Good parts with three N(0, 1) ROIs (b moved by `shift_b`), defect parts with a raised."""
    rng = random.Random(seed)
    rows = []
    for n in range(good + defect):
        label = "good" if n < good else "defect"
        for roi in ROIS:
            z = rng.gauss(0.0, 1.0) + (shift_b if roi == "b" else 0.0) + (3.0 if roi == "a" and n >= good else 0.0)
            rows.append((f"P{n}", roi, z, "", label))
    return write_lot(path, rows)


@pytest.fixture(scope="module")
def week_one(tmp_path_factory):
    folder = tmp_path_factory.mktemp("check")
    simulated(folder / "week1.csv", seed=1)
    run = run_tool("week1.csv", "--target", "2%", "--confidence", "95%", "--json", "rules.json", cwd=folder)
    assert run.returncode == 0, run.stderr
    return folder


@pytest.mark.slow
def test_the_same_process_holds(week_one):
    simulated(week_one / "week2.csv", seed=2)
    run = run_tool("week2.csv", "--check", "rules.json", "--json", "check.json", cwd=week_one)
    assert run.returncode == 0, run.stderr
    written = json.loads((week_one / "check.json").read_text())
    rules = json.loads((week_one / "rules.json").read_text())
    assert written["drifted"] == [] and written["bound_level"] == 0.95 and written["target"] == 0.02
    assert [(r["mode"], r["topk"], r["threshold"]) for r in written["rules"]] == [
        (r["mode"], r["topk"], r["threshold"]) for r in rules["rules"]]
    assert all(r["verdict"] in ("holds", "above") for r in written["rules"])
    assert "drifted" not in run.stdout and "recommended earlier: max: " in run.stdout


@pytest.mark.slow
def test_a_lot_drifted_in_one_roi_exceeds_and_names_it(week_one):
    simulated(week_one / "week3.csv", seed=3, shift_b=1.5)
    run = run_tool("week3.csv", "--check", "rules.json", "--json", "check3.json", cwd=week_one)
    assert run.returncode == 1, run.stderr
    written = json.loads((week_one / "check3.json").read_text())
    assert [d["roi"] for d in written["drifted"]] == ["b"]
    drift = written["drifted"][0]
    assert abs(drift["calibration_mean_z"]) < 0.1 and abs(drift["mean_z"] - 1.5) < 0.1
    assert [r["verdict"] for r in written["rules"]] == ["exceeds", "exceeds"]
    fr = written["rules"][0]["false_rejects"]
    assert fr["rate"] == fr["count"] / written["good_parts"] and fr["lower"] == lower_bound(fr["count"], 3000)
    assert fr["upper"] == upper_bound(fr["count"], 3000) and fr["lower"] > 0.02
    assert "drifted: the good parts' mean z moved by more than 0.5 in b (" in run.stdout
    assert run.stdout.endswith("recommended earlier: max: exceeds\n")
    assert list(written)[:5] == ["tool_version", "module_version", "created", "options", "inputs"]


def test_check_from_python_takes_the_calibration_or_its_json(tmp_path):
    rows = [(f"g{i}", "a", float(i), "", "good") for i in range(10)] + [("d1", "a", 20.0, "", "defect")]
    c = calibrate(read_lot(write_lot(tmp_path / "one.csv", rows)), "10%")
    later = read_lot(write_lot(tmp_path / "two.csv", [(f"g{i}", "a", i + 0.5, "", "good") for i in range(10)]))
    (tmp_path / "rules.json").write_text(json.dumps(c.as_json()))
    results = [check(later, c), check(later, c.as_json()), check(later, read_rules(tmp_path / "rules.json"))]
    # Threshold 8.0: 8.5 and 9.5 are rejected, 2 of 10 at a 10% target.
    for result in results:
        assert [(r.threshold, r.false_rejects.count, r.verdict) for r in result.results] == [(8.0, 2, "above")] * 2
        assert [d.roi for d in result.drifted] == [] and result.recommended == 0 and not result.recommended_exceeds


@pytest.mark.parametrize(("count", "of", "verdict"), [(10, 1000, "holds"), (0, 1000, "holds"), (13, 1000, "above"),
                                                      (20, 1000, "exceeds"), (1, 10, "holds"), (2, 10, "above")])
def test_verdicts_by_hand(count, of, verdict):
    # 1% target: 13 of 1000 has a lower 95% bound of 0.77%, 20 of 1000 one of 1.33%.
    target = Fraction(1, 10) if of == 10 else Fraction(1, 100)
    assert verdict_of(Rate.at(count, of, 0.95), target) == verdict


@pytest.mark.parametrize(("content", "problem"), [("[1, 2]", "not the JSON of a calibration: not an object"),
                                                  ("{", "not JSON"), ('{"rules": [], "target": 0.01}', "no rules"),
                                                  ('{"rules": [{"mode": "mean"}], "target": 0.01}', "a rule")])
def test_rules_that_are_not_a_calibrations_are_refused(tmp_path, content, problem):
    (tmp_path / "rules.json").write_text(content)
    with pytest.raises(LotError, match=problem):
        read_rules(tmp_path / "rules.json")

"""What the calibration says beyond its thresholds, on hand-made lots worked out beside them:
thresholds at a confidence, the rule chosen by the McNemar test, what drives the false
rejects, the parts NG whatever the threshold by cause, and the good parts' z per ROI."""

import math
from fractions import Fraction

import pytest

from dorla.fusion_calibrate import Rule, calibrate, read_lot, report
from tests.support.lot_files import scored, write_lot

MAX, TOPK2 = Rule("max"), Rule("topk", 2)


def lot_of(tmp_path, rows):
    return read_lot(write_lot(tmp_path / "lot.csv", rows))


def exact_allowed(n, target, level):
    """The largest f with P(X <= f) <= 1 - level at the rate `target`, in fractions, counting up."""
    def at_most(k):
        return sum(math.comb(n, j) * target**j * (1 - target) ** (n - j) for j in range(k + 1))

    f = -1
    while f < n and at_most(f + 1) <= 1 - level:
        f += 1
    return f


@pytest.mark.parametrize(("good", "target", "level", "hard_failed"),
                         [(300, "2%", "95%", 0), (600, "2%", "95%", 2), (1000, "1%", "90%", 0),
                          (400, "5%", "99%", 3), (200, "3%", "50%", 1)])
def test_thresholds_at_a_confidence_against_an_exact_computation(tmp_path, good, target, level, hard_failed):
    # Distinct scores 0 .. good-1; the hard-failed parts are good parts too.
    rows = scored("good", *(float(i) for i in range(good - hard_failed)))
    rows += [(f"h{i}", "barcode", "", "NG", "good") for i in range(hard_failed)]
    c = calibrate(lot_of(tmp_path, rows), target, [MAX], confidence=level)
    f = exact_allowed(good, Fraction(target[:-1]) / 100, Fraction(level[:-1]) / 100)
    a = f - hard_failed
    result = c.rules[0]
    assert c.allowed_rejects == f and c.confidence == Fraction(level[:-1]) / 100
    assert result.reachable and result.threshold == good - hard_failed - 1 - a
    assert result.false_rejects == f
    # Without --confidence, floor(target x n), today's rule; it allows more.
    plain = calibrate(lot_of(tmp_path, rows), target, [MAX])
    assert plain.allowed_rejects == math.floor(Fraction(target[:-1]) / 100 * good) > f


def test_a_target_too_small_for_the_lot_at_a_confidence_says_how_many_parts_it_needs(tmp_path):
    # 50 good parts at 1%: even 0 false rejects leave the upper 95% bound at 5.8%.
    c = calibrate(lot_of(tmp_path, scored("good", *map(float, range(50)))), "1%", [MAX, TOPK2], confidence="95%")
    assert c.allowed_rejects == -1 and c.recommended is None
    # 0.99^n <= 0.05 from n = 299 on.
    assert [r.good_parts_needed for r in c.rules] == [299, 299]
    assert Fraction(99, 100) ** 299 <= Fraction(1, 20) < Fraction(99, 100) ** 298
    text = report(c)
    assert "cannot meet the target at this confidence: too few good parts; the target needs 299 or more" in text
    assert text.endswith("recommended: none, no rule meets the target\n")


# Three ROIs. Under "max", g1's a and c tie at 5 (a comes first), g2's b holds 6, g3's a 4.5;
# under "topk" k=2, g1's a and c, g2's b and c (1 over a's 0), g3's a and c.
DRIVEN = [
    *[(f"g{n}", roi, z, "", "good") for n, zs in ((1, (5.0, 1.0, 5.0)), (2, (0.0, 6.0, 1.0)), (3, (4.5, 0.2, 0.3)))
      for roi, z in zip("abc", zs)],
    *[(f"q{n}", roi, 0.5, "", "good") for n in range(12) for roi in "abc"],
]


def test_drivers_of_the_false_rejects_worked_out_by_hand(tmp_path):
    # 15 good parts at 20%: 3 false rejects allowed, g1 to g3 above the threshold of 0.5.
    c = calibrate(lot_of(tmp_path, DRIVEN), "20%", [MAX, TOPK2])
    at_max, at_topk = c.rules
    assert at_max.threshold == at_topk.threshold == 0.5 and at_max.false_rejects == at_topk.false_rejects == 3
    assert at_max.drivers == (("a", 2), ("b", 1))
    assert at_topk.drivers == (("c", 3), ("a", 2), ("b", 1))
    assert at_max.as_json()["drivers"] == [{"roi": "a", "false_rejects": 2}, {"roi": "b", "false_rejects": 1}]
    text = report(c)
    assert "  max: a drives 2 of 3 false rejects, b 1\n" in text
    assert "  topk, k=2: c is among the 2 largest z in 3 of 3 false rejects, a 2, b 1\n" in text


def test_parts_ng_whatever_the_threshold_by_cause_and_the_warning_when_they_weigh(tmp_path):
    rows = DRIVEN + [
        ("h1", "a", 0.1, "", "good"), ("h1", "barcode", "", "NG", "good"),  # a failed hard verdict
        ("h2", "a", math.nan, "OK", "good"), ("h2", "b", 0.1, "", "good"),  # unmeasured: a NaN z
        ("h3", "a", math.inf, "", "good"), ("h3", "b", -math.inf, "", "good"),  # NaN mean under "topk"
    ]
    # 18 good parts at 20%: 3 allowed; "topk" has 3 parts NG whatever the threshold, "max" 2.
    c = calibrate(lot_of(tmp_path, rows), "20%", [MAX, TOPK2])
    at_max, at_topk = c.rules
    assert (at_max.scores.good_hard_fails, at_max.scores.good_unmeasured, at_max.scores.good_nan_scores) == (
        {"barcode": 1}, {"a": 1}, 0)
    assert (at_topk.scores.good_hard_fails, at_topk.scores.good_unmeasured, at_topk.scores.good_nan_scores) == (
        {"barcode": 1}, {"a": 1}, 1)
    assert at_topk.as_json()["always_ng"] == {"parts": 3, "hard_fails": {"barcode": 1}, "unmeasured": {"a": 1},
                                              "nan_scores": 1}
    # "max" scores h3 inf: one false reject left for the threshold (the 2nd highest, g2's 6), h3, driven by a.
    assert at_max.threshold == 6.0 and at_max.drivers == (("a", 1),)
    assert at_topk.threshold is not None and at_topk.drivers == ()
    lines = report(c).splitlines()
    # Named first, before the table: more than half of the 3 allowed.
    assert lines[2:6] == [
        "warning: more than half of the allowance goes to parts no threshold can pass:",
        "  max: 2 good parts NG whatever the threshold use 2 of the 3 false rejects allowed (failed hard verdicts:"
        " barcode 1; unmeasured (NaN z): a 1)",
        "  topk, k=2: 3 good parts NG whatever the threshold use 3 of the 3 false rejects allowed (failed hard"
        " verdicts: barcode 1; unmeasured (NaN z): a 1; NaN part score: 1)",
        "  fix those first: the threshold only has what is left",
    ]


def paired_lot(catches_by_topk, catches_by_max):
    """20 good parts whose "max" scores are 0 .. 1.9 and whose "topk" k=2 scores are all 0, and
    defect parts that only "topk" catches (1, 1) or only "max" catches (2.5, -5) at target 0."""
    rows = [(f"g{i}", roi, z, "", "good") for i in range(20) for roi, z in (("a", i / 10), ("b", -i / 10))]
    for n in range(catches_by_topk):
        rows += [(f"t{n}", "a", 1.0, "", "defect"), (f"t{n}", "b", 1.0, "", "defect")]
    for n in range(catches_by_max):
        rows += [(f"m{n}", "a", 2.5, "", "defect"), (f"m{n}", "b", -5.0, "", "defect")]
    return rows


@pytest.mark.parametrize(("by_topk", "by_max", "chosen", "p"),
                         [(10, 1, 1, 12 / 2048),  # p < 0.05: "topk" is better beyond chance
                          (6, 2, 0, 37 / 256),  # fewer misses, but within chance: "max" stays
                          (5, 0, 1, 1 / 32), (4, 0, 0, 1 / 16)])
def test_the_rule_is_switched_only_on_evidence(tmp_path, by_topk, by_max, chosen, p):
    c = calibrate(lot_of(tmp_path, paired_lot(by_topk, by_max)), "0", [MAX, TOPK2])
    at_max, at_topk = c.rules
    assert (at_max.threshold, at_topk.threshold) == (1.9, 0.0)
    assert (at_max.misses, at_topk.misses) == (by_topk, by_max)
    comparison = c.comparisons[1]
    assert c.comparisons[0] is None and (comparison.b, comparison.c) == (by_topk, by_max)
    assert comparison.p == pytest.approx(p, rel=1e-12) and c.recommended == chosen
    assert f"b = {by_topk}, c = {by_max}, p = {p:.3g}" in report(c)
    assert c.as_json()["rules"][1]["versus_max"] == {"b": by_topk, "c": by_max, "p": comparison.p}


def test_good_parts_z_per_roi_over_finite_values_only(tmp_path):
    rows = [("g1", "a", 1.0, "", "good"), ("g2", "a", 2.0, "", "good"), ("g3", "a", 3.0, "", "good"),
            ("g1", "b", math.nan, "", "good"), ("g2", "b", math.inf, "", "good"), ("g3", "b", 4.0, "", "good"),
            ("g1", "barcode", "", "OK", "good"), ("d1", "a", 100.0, "", "defect"), ("u1", "a", 50.0, "", "")]
    c = calibrate(lot_of(tmp_path, rows), "100%", [MAX])
    assert [roi.as_json() for roi in c.rois] == [{"roi": "a", "mean_z": 2.0, "std_z": 1.0, "count": 3},
                                                 {"roi": "b", "mean_z": 4.0, "std_z": None, "count": 1}]

"""The calibration tool's answers on small hand-made lots, each worked out beside it, and
against fuse itself on generated ones."""

import math
from array import array
from fractions import Fraction
from itertools import accumulate

import pytest
from hypothesis import example, given, settings, strategies as st

from dorla.fusion import fuse
from dorla.fusion_calibrate import (Rule, RuleResult, Scores, calibrate, candidate_rules, parse_confidence, parse_target,
                                    read_lot, trade_off)
from dorla.fusion_calibrate.bounds import sign_test
from dorla.fusion_calibrate.recommend import Comparison, recommend
from tests.support.lot_files import scored, write_lot

MAX, TOPK3 = Rule("max"), Rule("topk", 3)


def calibrated(tmp_path, rows, target, rules=(MAX,)):
    return calibrate(read_lot(write_lot(tmp_path / "lot.csv", rows)), target, rules)


# Ten good parts, their max scores from highest: 5, 4, 4, 4, 3, 2, 1, 1, 0.5, 0.
TIED = scored("good", 5.0, 4.0, 4.0, 4.0, 3.0, 2.0, 1.0, 1.0, 0.5, 0.0)


@pytest.mark.parametrize(
    ("target", "threshold", "false_rejects"),
    [
        # a = floor(0.1 x 10) = 1: the 2nd highest, 4.0; the two others at 4.0 tie with it and pass.
        ("10%", 4.0, 1),
        # a = 2 and a = 3: still the 4.0s, so still one reject.
        ("20%", 4.0, 1),
        ("30%", 4.0, 1),
        # a = 4: the 5th highest, 3.0; the 5.0 and the three 4.0s are rejected.
        ("40%", 3.0, 4),
        # a = floor(0.19 x 10) = 1, not 2: the target is floored.
        ("19%", 4.0, 1),
        # a = 0: the highest itself; nothing is above it.
        ("0", 5.0, 0),
        ("9.99%", 5.0, 0),
        # a = 10, at least the ten scores: the lowest, 0.0, which passes by the tie.
        ("100%", 0.0, 9),
    ],
)
def test_threshold_is_the_lowest_that_meets_the_target_with_ties_passing(tmp_path, target, threshold, false_rejects):
    defects = scored("defect", 4.0, 4.5, 3.0, 6.0)
    result = calibrated(tmp_path, TIED + defects, target).rules[0]
    assert result.reachable and result.threshold == threshold
    assert result.false_rejects == false_rejects and result.false_reject_rate == false_rejects / 10
    # A defect part scoring the threshold is judged OK: a miss.
    assert result.misses == sum(z <= threshold for z in (4.0, 4.5, 3.0, 6.0))
    assert result.miss_rate == result.misses / 4


def test_exact_targets_are_not_floored_one_part_short(tmp_path):
    # 0.29 x 100 is 28.999999999999996 in floats: 28 allowed. Read exactly it is 29.
    lot = scored("good", *(float(i) for i in range(100)))
    result = calibrated(tmp_path, lot, "29%").rules[0]
    assert result.threshold == 70.0 and result.false_rejects == 29
    assert calibrated(tmp_path, lot, 0.29).rules[0].threshold == 70.0


HARD_FAILED = [(f"good{i}", "barcode", "", "NG", "good") for i in range(3)]


def test_all_good_parts_hard_failed_cannot_meet_a_target_below_one(tmp_path):
    result = calibrated(tmp_path, HARD_FAILED + scored("defect", 2.0), "50%").rules[0]
    assert not result.reachable and result.threshold is None and result.misses is None
    assert result.false_rejects == 3 and result.false_reject_rate == 1.0 and result.false_reject_upper == 1.0
    assert result.scores.good_hard_fails == {"barcode": 3}


def test_all_good_parts_hard_failed_meet_a_target_of_one_with_any_threshold(tmp_path):
    c = calibrated(tmp_path, HARD_FAILED + scored("defect", 2.0), "100%", (MAX, TOPK3))
    assert all(r.reachable and r.threshold is None and r.false_rejects == 3 and r.misses is None for r in c.rules)
    assert c.recommended == 0


@pytest.mark.parametrize(
    ("target", "reachable", "threshold", "false_rejects"),
    [
        # floor(0 x 4) - 1 hard fail < 0.
        ("0", False, None, 1),
        # floor(0.25 x 4) - 1 = 0: the highest other score, 3.0.
        ("25%", True, 3.0, 1),
        # floor(0.5 x 4) - 1 = 1: the 2nd highest, 2.0.
        ("50%", True, 2.0, 2),
    ],
)
def test_hard_failures_use_up_the_target_first(tmp_path, target, reachable, threshold, false_rejects):
    rows = scored("good", 3.0, 2.0, 1.0) + [("good9", "barcode", "", "NG", "good"), ("good9", "a", 0.5, "", "good")]
    result = calibrated(tmp_path, rows, target).rules[0]
    assert (result.reachable, result.threshold, result.false_rejects) == (reachable, threshold, false_rejects)


def test_a_part_with_only_hard_verdict_rois(tmp_path):
    # g2 has no z: it scores 0.0, the lowest, and passes its barcode; g3's barcode fails it
    # whatever the threshold. floor(1 x 3) - 1 = 2 covers the two scores: the lowest, 0.0.
    rows = [("g1", "a", 2.0, "OK", "good"), ("g2", "barcode", "", "OK", "good"), ("g3", "barcode", "", "NG", "good"),
            ("d1", "barcode", "", "OK", "defect"), ("d2", "barcode", "", "NG", "defect")]
    result = calibrated(tmp_path, rows, "100%").rules[0]
    assert result.threshold == 0.0 and result.false_rejects == 2
    assert list(result.scores.good) == [0.0, 2.0] and result.scores.good_hard_fails == {"barcode": 1}
    # d1 scores 0.0, not above the threshold: missed; d2 fails by its barcode.
    assert result.misses == 1


def test_a_nan_z_fails_its_part_by_that_roi_whatever_its_verdict(tmp_path):
    rows = [("g1", "a", math.nan, "NG", "good"), ("g1", "b", 1.0, "OK", "good"),
            ("g2", "a", math.nan, "OK", "good"), ("g2", "b", 2.0, "OK", "good"),
            ("g3", "a", 0.5, "", "good")]
    scores = calibrated(tmp_path, rows, "100%").rules[0].scores
    # fuse takes a NaN z for a failed measurement: g1 and g2 fail by ROI a, OK verdict or not,
    # counted as unmeasured rather than as failed verdicts.
    assert list(scores.good) == [0.5] and scores.good_unmeasured == {"a": 2} and scores.good_hard_fails == {}
    assert scores.good_nan_scores == 0


def test_a_nan_part_score_is_ng_whatever_the_threshold_under_its_rule_only(tmp_path):
    # +inf and -inf averaged by "topk" give NaN; "max" takes +inf.
    rows = [("g1", "a", math.inf, "", "good"), ("g1", "b", -math.inf, "", "good")] + scored("good", 1.0, 2.0, first=2)
    c = calibrated(tmp_path, rows, "50%", (MAX, TOPK3))
    at_max, at_topk = c.rules
    assert list(at_max.scores.good) == [1.0, 2.0, math.inf] and at_max.scores.good_always_ng == 0
    assert at_max.threshold == 2.0 and at_max.false_rejects == 1
    assert list(at_topk.scores.good) == [1.0, 2.0] and at_topk.scores.good_nan_scores == 1
    # floor(0.5 x 3) - 1 = 0: the highest other score, 2.0; the NaN part is the one reject.
    assert at_topk.threshold == 2.0 and at_topk.false_rejects == 1


def test_unlabelled_parts_are_counted_and_change_nothing(tmp_path):
    labelled = TIED + scored("defect", 4.0, 4.5)
    unlabelled = [(f"u{i}", "a", 100.0 + i, "NG", "") for i in range(5)] + [("u9", "barcode", "", "NG", "")]
    with_them = calibrated(tmp_path, unlabelled[:3] + labelled + unlabelled[3:], "20%")
    without = calibrated(tmp_path, labelled, "20%")
    assert (with_them.good_parts, with_them.defect_parts, with_them.unlabelled_parts) == (10, 2, 6)
    assert with_them.rules[0].as_json() == without.rules[0].as_json()
    assert with_them.rois == without.rois


def test_a_parts_rows_may_be_anywhere_in_the_file(tmp_path):
    rows = [("g1", "a", 1.0, "", "good"), ("g2", "a", 2.0, "", "good"), ("g1", "b", 3.0, "", "good"),
            ("d1", "a", 0.0, "", "defect"), ("g2", "b", 0.0, "", "good")]
    lot = read_lot(write_lot(tmp_path / "lot.csv", rows))
    assert lot.part_ids == ("g1", "g2", "d1") and lot.rows == 5
    assert [name for name, _ in lot.items(0)] == ["a", "b"]
    assert list(calibrate(lot, "100%", [MAX]).rules[0].scores.good) == [2.0, 3.0]


def test_columns_in_any_order_and_extra_ones_ignored(tmp_path):
    columns = ("note", "label", "z", "part", "verdict", "roi")
    rows = [("x", "good", 1.5, "g1", "OK", "a"), ("y", "good", "", "g1", "NG", "barcode"), ("z", "good", 0.5, "g2", "", "a")]
    scores = calibrate(read_lot(write_lot(tmp_path / "lot.csv", rows, columns)), "100%", [MAX]).rules[0].scores
    assert list(scores.good) == [0.5] and scores.good_hard_fails == {"barcode": 1}


class _Verdict:
    def __init__(self, value):
        self.value = value


class _Result:
    def __init__(self, z, verdict=None):
        self.details = {} if z is None else {"z": z}
        self.verdict = None if verdict is None else _Verdict(verdict)


def dummy(rule, reachable=True, false_rejects=0, misses=None):
    scores = Scores(rule, array("d"), 0, array("d"), 0, {}, {}, 0, array("d"), array("d"), array("I"))
    return RuleResult(rule, reachable, 1.0 if reachable else None, false_rejects, None, None, misses, None, None,
                      None, (), scores)


BETTER, NOT_BETTER = Comparison(10, 1, sign_test(10, 1)), Comparison(6, 2, sign_test(6, 2))
TOPK5 = Rule("topk", 5)


@pytest.mark.parametrize(
    ("results", "comparisons", "defects", "chosen", "why"),
    [
        # topk catches 10 that max misses against 1: p = 12/2048 < 0.05.
        ([dummy(MAX, misses=5), dummy(TOPK3, misses=3)], [None, BETTER], 10, 1,
         'catches more defect parts than "max" beyond chance: b = 10, c = 1, p = 0.00586'),
        # Fewer misses, but 6 against 2 is chance (p = 0.145): "max" stays.
        ([dummy(MAX, misses=5), dummy(TOPK3, misses=1)], [None, NOT_BETTER], 10, 0,
         'no rule catches more defect parts than "max" beyond chance; closest: topk, k=3, b = 6, c = 2, p = 0.145'),
        # Among the better ones: the fewest misses, then the fewest false rejects, then the smaller k.
        ([dummy(MAX, misses=9), dummy(TOPK3, misses=3), dummy(TOPK5, misses=2)], [None, BETTER, BETTER], 10, 2, None),
        ([dummy(MAX, misses=9), dummy(TOPK3, false_rejects=3, misses=2), dummy(TOPK5, false_rejects=2, misses=2)],
         [None, BETTER, BETTER], 10, 2, None),
        ([dummy(MAX, misses=9), dummy(TOPK5, misses=2), dummy(TOPK3, misses=2)], [None, BETTER, BETTER], 10, 2, None),
        # "max" cannot meet the target: the fewest misses, then the smaller k, no test.
        ([dummy(MAX, reachable=False, false_rejects=9), dummy(TOPK5, misses=8), dummy(TOPK3, misses=8)],
         [None, None, None], 10, 2, '"max" cannot meet the target: the fewest misses on the defect parts, then the'
                                    " smaller k"),
        ([dummy(TOPK5, misses=3), dummy(TOPK3, misses=4)], [None, None], 10, 0,
         '"max" is not among the rules: the fewest misses on the defect parts, then the smaller k'),
        ([dummy(MAX, reachable=False), dummy(TOPK3, misses=8)], [None, None], 10, 1, "the only rule that meets the target"),
        ([dummy(MAX, reachable=False), dummy(TOPK3, reachable=False)], [None, None], 10, None, "no rule meets the target"),
        ([dummy(TOPK3, false_rejects=1), dummy(MAX, false_rejects=3)], [None, None], 0, 1,
         'no part is labelled defect, so there are no misses to compare: "max", which the worst single place decides'),
    ],
)
def test_recommended_rule_and_why(results, comparisons, defects, chosen, why):
    got = recommend(results, comparisons, defects)
    assert got[0] == chosen and (why is None or got[1] == why)


def test_candidate_rules():
    assert candidate_rules() == [MAX, TOPK3]
    assert candidate_rules(topks=[5, 1, 3, 5]) == [MAX, Rule("topk", 1), TOPK3, Rule("topk", 5)]
    assert candidate_rules(["topk"], [2]) == [Rule("topk", 2), TOPK3]
    assert candidate_rules(["max"]) == [MAX]


@pytest.mark.parametrize(("mode", "topk"), [("MAX", None), ("max", 3), ("topk", None), ("topk", 0), ("topk", 2.0),
                                            ("topk", True)])
def test_a_rule_the_module_would_read_otherwise_is_refused(mode, topk):
    with pytest.raises(ValueError):
        Rule(mode, topk)


@pytest.mark.parametrize(("text", "value"), [("1%", Fraction(1, 100)), ("0.01", Fraction(1, 100)),
                                            (" 2.5 % ", Fraction(1, 40)), ("1/200", Fraction(1, 200)), ("0", 0),
                                            ("0%", 0), ("100%", 1), ("1e-3", Fraction(1, 1000)),
                                            ("0.099", Fraction(99, 1000)), ("1e-9", Fraction(1, 10**9))])
def test_target_reads_as_written(text, value):
    assert parse_target(text) == value


@pytest.mark.parametrize(
    ("text", "message"),
    [
        # A bare number of 0.1 or more is most likely a percentage without its sign.
        ("1", "target '1': a bare number of 0.1 or more is ambiguous; write a percentage, such as 1%"),
        ("0.1", "such as 0.1%"),
        ("1/8", "ambiguous"),
        ("101%", "target '101%' is not between 0% and 100%"),
        ("-1%", "not between 0% and 100%"),
        ("-0.01", "not between 0% and 100%"),
        ("1e-10", "target '1e-10' is below 10^-9"),
        ("1e-5000", "below 10^-9"),
        ("", "is not a percentage (1%) or a fraction (0.01)"),
        ("%", "not a percentage"), ("abc", "not a percentage"), ("nan", "not a percentage"),
        ("inf", "not a percentage"), ("1/0", "not a percentage"),
    ],
)
def test_target_refused_with_a_hint(text, message):
    with pytest.raises(ValueError, match="^target") as raised:
        parse_target(text)
    assert message in str(raised.value)


@pytest.mark.parametrize(("text", "value"), [("95%", Fraction(95, 100)), ("0.95", Fraction(95, 100)),
                                            ("50%", Fraction(1, 2)), ("99.99%", Fraction(9999, 10000))])
def test_confidence_reads_as_written(text, value):
    assert parse_confidence(text) == value


@pytest.mark.parametrize(("text", "message"), [("95", "write a percentage, such as 95%"),
                                               ("49.9%", "not between 50% and 99.99%"), ("99.995%", "not between"),
                                               ("1", "not between"), ("0.3", "not between"), ("x", "not a percentage")])
def test_confidence_refused(text, message):
    with pytest.raises(ValueError, match="^confidence") as raised:
        parse_confidence(text)
    assert message in str(raised.value)


def test_no_good_part_is_an_error_naming_the_file(tmp_path):
    from dorla.fusion_calibrate import LotError

    with pytest.raises(LotError, match=r"lot.csv: no part is labelled 'good'"):
        calibrated(tmp_path, scored("defect", 1.0), "1%")


# Generated lots, checked against fuse at the chosen threshold: the tool's counts are
# the module's verdicts, no threshold below it meets the target, and NG whatever the
# threshold is what fuse says at any threshold.
Z = st.one_of(st.none(), st.sampled_from([math.nan, math.inf, -math.inf, 0.0, 3.0]),
              st.floats(-5, 8, allow_nan=False).map(lambda z: round(z, 1)))
ROW = st.tuples(st.sampled_from(["a", "b", "c", "barcode"]), Z, st.sampled_from(["", "OK", "NG"]))
# One row per ROI of a part: the same part and ROI twice is refused.
PART = st.tuples(st.sampled_from(["good", "good", "defect", ""]),
                 st.lists(ROW, min_size=1, max_size=4, unique_by=lambda row: row[0]))
LOT = st.lists(PART, min_size=1, max_size=25).filter(lambda parts: any(label == "good" for label, _ in parts))


@settings(max_examples=150, deadline=None)
# Five good parts at 50% and 50% confidence: P(X <= 2) is exactly 1/2, so 2 false rejects are
# allowed, both NG whatever the threshold (floats alone put the bound a hair above the target).
@example(parts=[("good", [("a", None, "NG")]), ("good", [("a", 0.0, "")]), ("good", [("b", 3.0, "")]),
                ("good", [("barcode", None, "NG")]), ("good", [("a", 1.0, "")]), ("defect", [("a", 3.0, "")])],
         target="50%", rule=TOPK3, confidence="50%")
# A good part with no z scores 0.0: above a threshold of -inf, driven by no ROI.
@example(parts=[("good", [("a", None, "")]), ("good", [("a", -math.inf, "")])], target="50%", rule=MAX, confidence=None)
@given(parts=LOT, target=st.sampled_from(["0", "5%", "10%", "1/30", "50%", "100%"]),
       rule=st.sampled_from([MAX, TOPK3, Rule("topk", 1)]), confidence=st.sampled_from([None, "50%", "80%"]))
def test_counts_are_fuse_verdicts_at_the_threshold(tmp_path_factory, parts, target, rule, confidence):
    rows = [(f"p{i}", roi, z, verdict, label) for i, (label, items) in enumerate(parts) for roi, z, verdict in items]
    path = write_lot(tmp_path_factory.mktemp("lot") / "lot.csv", rows)
    result = calibrate(read_lot(path), target, [rule], confidence=confidence).rules[0]
    good = [[(roi, _Result(z, verdict or None)) for roi, z, verdict in items] for label, items in parts if label == "good"]
    defect = [[(roi, _Result(z, verdict or None)) for roi, z, verdict in items] for label, items in parts if label == "defect"]

    def ng(items, threshold):
        return fuse(items, threshold=threshold, mode=rule.mode, topk=rule.k).verdict_ng

    share = Fraction(parse_target(target))
    allowed = math.floor(share * len(good))
    if confidence is not None:
        # The most false rejects f with P(X <= f) <= 1 - confidence at the target rate, exactly.
        level, n = parse_confidence(confidence), len(good)
        at_most = list(accumulate(math.comb(n, j) * share**j * (1 - share) ** (n - j) for j in range(n)))
        allowed = n if share == 1 else max((f for f in range(n) if at_most[f] <= 1 - level), default=-1)
    always = sum(ng(items, math.inf) and ng(items, -math.inf) for items in good)
    assert result.reachable == (always <= allowed)
    if not result.reachable or result.threshold is None:
        assert result.false_rejects == always
        return
    t = result.threshold
    assert result.false_rejects == sum(ng(items, t) for items in good) <= allowed
    if defect:
        assert result.misses == sum(not ng(items, t) for items in defect)
    lower = [s for s in result.scores.good if s < t]
    if lower:
        # The next score below the threshold, as a threshold, rejects more than allowed.
        assert sum(ng(items, lower[-1]) for items in good) > allowed
    else:
        assert t == result.scores.good[0]


def test_the_trade_off_curve_thinned_for_a_picture(tmp_path):
    rows = scored("good", *(float(i) for i in range(1000))) + scored("defect", *(i + 0.5 for i in range(300)))
    scores = calibrated(tmp_path, rows, "1%").rules[0].scores
    full, thin = trade_off(scores), trade_off(scores, 100)
    assert len(full) == 1300 and 50 <= len(thin) <= 100 and set(thin) <= set(full)
    # The ends of both kinds of parts stay, so the curve spans what the full one does.
    assert [cut for cut, _, _ in thin][:1] == [0.0] and {0.5, 299.5, 999.0} <= {cut for cut, _, _ in thin}
    assert trade_off(scores, 5000) == full

"""The exact one-sided bounds of a rate (Clopper-Pearson), the false rejects a target allows
at a confidence and the sign test, against slow exact computations in fractions and the
closed forms at k = 0 and k = n - 1."""

import math
from fractions import Fraction

import pytest

from dorla.fusion_calibrate import lower_bound, upper_bound, upper_bound95
from dorla.fusion_calibrate.bounds import most_within, parts_needed, sign_test


def at_most(k, n, p):
    """P(X <= k) for X binomial(n, p), exactly."""
    return sum(math.comb(n, j) * p**j * (1 - p) ** (n - j) for j in range(k + 1))


def exact_upper_bound(k, n, steps=60):
    """The p with P(X <= k) = 0.05, bisected in exact arithmetic to within 2**-steps."""
    low, high = Fraction(0), Fraction(1)
    for _ in range(steps):
        middle = (low + high) / 2
        if at_most(k, n, middle) > Fraction(1, 20):
            low = middle
        else:
            high = middle
    return high


@pytest.mark.parametrize(("k", "n"), [(0, 1), (0, 2), (1, 2), (0, 10), (1, 10), (5, 10), (9, 10), (2, 40), (20, 40),
                                      (39, 40), (3, 150), (75, 150), (149, 150)])
def test_against_the_exact_bound(k, n):
    assert upper_bound95(k, n) == pytest.approx(float(exact_upper_bound(k, n)), rel=1e-10, abs=1e-15)


@pytest.mark.parametrize("n", [1, 7, 100, 4000, 100_000, 2_000_000])
def test_closed_forms_with_none_or_all_but_one(n):
    # k = 0: (1 - p)^n = 0.05. k = n - 1: 1 - p^n = 0.05.
    assert upper_bound95(0, n) == pytest.approx(-math.expm1(math.log(0.05) / n), rel=1e-9)
    assert upper_bound95(n - 1, n) == pytest.approx(math.exp(math.log(0.95) / n), rel=1e-12)


def test_all_events_leave_no_rate_out_and_the_bound_grows_with_k():
    assert upper_bound95(0, 0) == upper_bound95(10, 10) == 1.0
    bounds = [upper_bound95(k, 300) for k in range(301)]
    assert all(k / 300 < b for k, b in enumerate(bounds[:-1])) and bounds == sorted(bounds)


@pytest.mark.parametrize(("k", "n"), [(-1, 10), (11, 10)])
def test_counts_out_of_range(k, n):
    with pytest.raises(ValueError):
        upper_bound95(k, n)


def at_least(k, n, p):
    return 1 - at_most(k - 1, n, p)


def exact_lower_bound(k, n, level, steps=60):
    """The p with P(X >= k) = 1 - level, bisected exactly."""
    low, high = Fraction(0), Fraction(1)
    for _ in range(steps):
        middle = (low + high) / 2
        if at_least(k, n, middle) < 1 - level:
            low = middle
        else:
            high = middle
    return high


@pytest.mark.parametrize(("k", "n", "level"), [(1, 10, Fraction(95, 100)), (5, 10, Fraction(95, 100)),
                                               (10, 10, Fraction(9, 10)), (3, 150, Fraction(99, 100)),
                                               (40, 150, Fraction(1, 2))])
def test_the_lower_bound_against_the_exact_one(k, n, level):
    assert lower_bound(k, n, float(level)) == pytest.approx(float(exact_lower_bound(k, n, level)), rel=1e-9)
    assert lower_bound(0, n, float(level)) == 0.0 and lower_bound(k, n, float(level)) < k / n <= upper_bound(
        k, n, float(level))


def exact_most_within(n, target, level):
    """The largest f with P(X <= f) <= 1 - level at the rate `target`, by counting up exactly."""
    f = -1
    while f < n and at_most(f + 1, n, target) <= 1 - level:
        f += 1
    return f


@pytest.mark.parametrize(
    ("n", "target", "level"),
    [(100, Fraction(1, 10), Fraction(95, 100)), (300, Fraction(1, 100), Fraction(95, 100)),
     (1000, Fraction(1, 100), Fraction(95, 100)), (1000, Fraction(1, 100), Fraction(1, 2)),
     (250, Fraction(5, 100), Fraction(9999, 10000)), (50, Fraction(1, 100), Fraction(95, 100)),
     (2000, Fraction(2, 100), Fraction(9, 10)),
     # Exact ties: P(X <= 2) is 1/2 for 5 parts at 1/2, P(X <= 0) is 1/4 for 2.
     (5, Fraction(1, 2), Fraction(1, 2)), (2, Fraction(1, 2), Fraction(3, 4)), (7, Fraction(1, 2), Fraction(1, 2))],
)
def test_false_rejects_allowed_at_a_confidence_against_an_exact_count(n, target, level):
    f = most_within(n, float(target), float(level))
    assert f == exact_most_within(n, target, level)
    # What it means: the upper bound at f is within the target, at f + 1 it is not.
    if f >= 0:
        assert upper_bound(f, n, float(level)) <= float(target) * (1 + 1e-9)
    if f < n:
        assert upper_bound(f + 1, n, float(level)) > float(target)


@pytest.mark.parametrize(("failing", "target"), [(0, Fraction(1, 100)), (3, Fraction(1, 100)), (0, Fraction(1, 10))])
def test_parts_needed_is_the_fewest_that_allow_the_failing_parts(failing, target):
    n = parts_needed(failing, float(target), 0.95)
    assert at_most(failing, n, target) <= Fraction(1, 20) < at_most(failing, n - 1, target)
    assert parts_needed(0, 0.0, 0.95) is None


@pytest.mark.parametrize(("b", "c"), [(0, 0), (0, 5), (1, 0), (5, 0), (6, 2), (10, 1), (30, 12), (3, 3)])
def test_sign_test_against_the_exact_tail(b, c):
    m = b + c
    exact = sum(Fraction(math.comb(m, j), 2**m) for j in range(b, m + 1)) if m else Fraction(1)
    assert sign_test(b, c) == pytest.approx(float(exact), rel=1e-12)


def test_sign_test_of_many_parts_from_the_incomplete_beta():
    # Beyond the exact sums the incomplete beta gives the same tail.
    b, m = 10_100, 20_000
    term, total = math.comb(m, b), 0
    for j in range(b, m + 1):
        total, term = total + term, term * (m - j) // (j + 1)
    exact = Fraction(total, 2**m)
    assert sign_test(b, m - b) == pytest.approx(float(exact), rel=1e-8)

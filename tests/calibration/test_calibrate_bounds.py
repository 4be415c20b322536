"""The exact one-sided 95% upper bound of a rate (Clopper-Pearson), against a slow exact
computation in fractions and the closed forms at k = 0 and k = n - 1."""

import math
from fractions import Fraction

import pytest

from dorla.fusion_calibrate import upper_bound95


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

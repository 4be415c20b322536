"""The exact one-sided upper confidence bound of a binomial rate (Clopper-Pearson)."""

from __future__ import annotations

import math

CONFIDENCE = 0.95
# The continued fraction stops once a step changes it by less than this.
_FRACTION_EPSILON = 1e-16
_FRACTION_STEPS = 100_000
_TINY = 1e-300


def upper_bound95(k: int, n: int) -> float:
    """The rate p at which k or fewer events in n trials have probability 0.05.

    The one-sided 95% upper bound of the rate k / n: with k = n no rate can be ruled
    out, so it is 1. n = 0 says nothing about the rate, so it is 1 too.
    """
    if not 0 <= k <= n:
        raise ValueError(f"need 0 <= k <= n, got k={k}, n={n}")
    if k == n:
        return 1.0
    # P(X <= k) at rate p is 1 - I_p(k + 1, n - k): it falls from 1 to 0 as p goes
    # from 0 to 1, so bisect for the p where the incomplete beta reaches 0.95.
    a, b = k + 1, n - k
    log_inverse_beta = _log_inverse_beta(a, b)
    low, high = 0.0, 1.0
    for _ in range(200):
        middle = (low + high) / 2
        if middle in (low, high):
            break
        if regularized_beta(a, b, middle, log_inverse_beta) < CONFIDENCE:
            low = middle
        else:
            high = middle
    return high


def regularized_beta(a: int, b: int, x: float, log_inverse_beta: float | None = None) -> float:
    """I_x(a, b), the regularized incomplete beta function, for whole a, b >= 1.

    `log_inverse_beta` is _log_inverse_beta(a, b), for callers that ask at many x.
    """
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    if log_inverse_beta is None:
        log_inverse_beta = _log_inverse_beta(a, b)
    log_front = log_inverse_beta + a * math.log(x) + b * math.log1p(-x)
    front = math.exp(log_front)
    # The fraction converges fast below the mean of the distribution; above it, use
    # the symmetry I_x(a, b) = 1 - I_(1-x)(b, a).
    if x < (a + 1) / (a + b + 2):
        return front * _beta_fraction(a, b, x) / a
    return 1.0 - front * _beta_fraction(b, a, 1.0 - x) / b


def _log_inverse_beta(a: int, b: int) -> float:
    """log(1 / B(a, b)) = log((a + b - 1)! / ((a - 1)! (b - 1)!)).

    From lgamma, whose large terms cancel: about ten significant digits are left at
    a hundred thousand parts, plenty for a bound shown to three.
    """
    return math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)


def _beta_fraction(a: float, b: float, x: float) -> float:
    """The continued fraction of the incomplete beta function, by the modified Lentz method."""

    def nonzero(value: float) -> float:
        return value if abs(value) > _TINY else _TINY

    c = 1.0
    d = 1.0 / nonzero(1.0 - (a + b) * x / (a + 1))
    fraction = d
    for m in range(1, _FRACTION_STEPS):
        # Each step adds an even term, then an odd one.
        even = m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m))
        d = 1.0 / nonzero(1.0 + even * d)
        c = nonzero(1.0 + even / c)
        fraction *= d * c
        odd = -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))
        d = 1.0 / nonzero(1.0 + odd * d)
        c = nonzero(1.0 + odd / c)
        step = d * c
        fraction *= step
        if abs(step - 1.0) < _FRACTION_EPSILON:
            break
    return fraction

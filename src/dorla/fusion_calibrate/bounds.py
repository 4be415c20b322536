"""Exact binomial figures: one-sided Clopper-Pearson bounds of a rate, the most false
rejects a target allows at a confidence, and the one-sided McNemar (sign) test."""

from __future__ import annotations

import math
from fractions import Fraction

CONFIDENCE = 0.95  # the level of the bounds when none is asked for
# The continued fraction stops once a step changes it by less than this.
_FRACTION_EPSILON = 1e-16
_FRACTION_STEPS = 100_000
_TINY = 1e-300
# Up to this many discordant parts the sign test sums whole binomial coefficients.
_EXACT_SIGN_TEST = 10_000
# A binomial probability this close to its bound, relative to it, is a tie for floats.
_TIE = 1e-9
_EXACT_TIES = 100_000  # good parts up to which a tie is decided exactly


def upper_bound(k: int, n: int, level: float = CONFIDENCE) -> float:
    """The one-sided upper bound of the rate k / n at `level`: the rate p at which k or
    fewer events in n trials have probability 1 - level.

    With k = n no rate can be ruled out, so it is 1; n = 0 says nothing, so 1 too.
    """
    _check_counts(k, n)
    if k == n:
        return 1.0
    # P(X <= k) at rate p is 1 - I_p(k + 1, n - k), falling from 1 to 0 as p goes
    # from 0 to 1: bisect for the p where the incomplete beta reaches `level`.
    return _bisect(k + 1, n - k, level)


def lower_bound(k: int, n: int, level: float = CONFIDENCE) -> float:
    """The one-sided lower bound of the rate k / n at `level`: the rate p at which k or
    more events in n trials have probability 1 - level; 0 when k = 0."""
    _check_counts(k, n)
    if k == 0:
        return 0.0
    # P(X >= k) at rate p is I_p(k, n - k + 1), rising from 0 to 1.
    return _bisect(k, n - k + 1, 1.0 - level)


def upper_bound95(k: int, n: int) -> float:
    """upper_bound at 95%."""
    return upper_bound(k, n, CONFIDENCE)


def at_most(k: int, n: int, p: float) -> float:
    """P(X <= k) for X binomial(n, p)."""
    if k < 0:
        return 0.0
    if k >= n:
        return 1.0
    return 1.0 - regularized_beta(k + 1, n - k, p)


def most_within(n: int, target: Fraction | float, level: Fraction | float) -> int:
    """The largest f whose upper bound of f / n at `level` is at most `target`; -1 when
    even 0 false rejects leave the bound above it.

    upper_bound(f, n) <= target exactly when P(X <= f) at the rate `target` is at most
    1 - level, and that probability grows with f: bisect on f.
    """
    if target >= 1:
        return n
    if target <= 0 or not _within(0, n, target, level):
        return -1
    low, high = 0, n  # within at low, not at high: P(X <= n) = 1
    while high - low > 1:
        middle = (low + high) // 2
        if _within(middle, n, target, level):
            low = middle
        else:
            high = middle
    return low


def parts_needed(failing: int, target: Fraction | float, level: Fraction | float) -> int | None:
    """The fewest good parts n at which `failing` false rejects of n have an upper bound
    at `level` of at most `target`; None when no n does (a target of 0)."""
    if target <= 0:
        return None
    high = max(failing + 1, 1)
    while not _within(failing, high, target, level):  # P(X <= failing) falls as n grows
        high *= 2
    low = failing  # P(X <= failing) = 1 with failing parts of failing
    while high - low > 1:
        middle = (low + high) // 2
        if _within(failing, middle, target, level):
            high = middle
        else:
            low = middle
    return high


def _within(f: int, n: int, target: Fraction | float, level: Fraction | float) -> bool:
    """Whether P(X <= f) for X binomial(n, target) is at most 1 - level.

    In floats, but a tie to within their error is decided in whole numbers, for lots
    small enough that this is quick: 2 of 5 at a target of 50% and a confidence of 50%,
    say, tie exactly.
    """
    alpha = 1 - Fraction(level)
    probability = at_most(f, n, float(target))
    if abs(probability - float(alpha)) > _TIE * float(alpha) or n > _EXACT_TIES:
        return probability <= float(alpha)
    share = Fraction(target)
    p, q = share.numerator, share.denominator
    # q^n P(X <= f) = sum over j <= f of C(n, j) p^j (q - p)^(n - j), term by term.
    term, total = (q - p) ** n, 0
    for j in range(f + 1):
        total += term
        if j < n:
            term = term * (n - j) * p // ((j + 1) * (q - p)) if q != p else 0
    return bool(total * alpha.denominator <= alpha.numerator * q**n)


def sign_test(b: int, c: int) -> float:
    """P(Binomial(b + c, 1/2) >= b): the one-sided exact McNemar p-value of b against c."""
    m = b + c
    if b <= 0:
        return 1.0
    if m <= _EXACT_SIGN_TEST:
        term = math.comb(m, b)
        total = 0
        for j in range(b, m + 1):
            total += term
            term = term * (m - j) // (j + 1)
        return float(total / 2**m)
    return regularized_beta(b, m - b + 1, 0.5)


def _check_counts(k: int, n: int) -> None:
    if not 0 <= k <= n:
        raise ValueError(f"need 0 <= k <= n, got k={k}, n={n}")


def _bisect(a: int, b: int, level: float) -> float:
    """The x in (0, 1) where I_x(a, b) reaches `level`, to the last bit."""
    log_inverse_beta = _log_inverse_beta(a, b)
    low, high = 0.0, 1.0
    for _ in range(200):
        middle = (low + high) / 2
        if middle in (low, high):
            break
        if regularized_beta(a, b, middle, log_inverse_beta) < level:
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

"""The false-reject target and the confidence level: shares read exactly as written."""

from __future__ import annotations

from fractions import Fraction

# Below this many expected false rejects at the target, the few worst good parts
# alone place the threshold, and chance moves it a long way.
RESOLVING_REJECTS = 10
# A bare number from here up is more likely a percentage without its sign
# ("--target 1" meant as 1%) than a share, so it is refused rather than guessed.
BARE_SHARE_BELOW = Fraction(1, 10)
# The smallest positive target: below it no lot of any size resolves a rate.
SMALLEST_TARGET = Fraction(1, 10**9)
LOWEST_CONFIDENCE, HIGHEST_CONFIDENCE = Fraction(1, 2), Fraction(9999, 10000)


def _share(text: str, what: str) -> tuple[Fraction, bool]:
    """The number written, as a share, and whether it was written as a percentage."""
    written = text.strip()
    percent = written.endswith("%")
    number = written[:-1].strip() if percent else written
    try:
        value = Fraction(number)
    except (ValueError, ZeroDivisionError):
        raise ValueError(f"{what} {text!r} is not a percentage (1%) or a fraction (0.01)") from None
    return (value / 100 if percent else value), percent


def parse_target(text: str) -> Fraction:
    """'1%' or '0.005' as the exact fraction; 0 allows no false reject.

    A bare number of 0.1 or more is refused (write a percentage), and so are a
    positive target below 10^-9 and one above 100%. Exact, so that a target times a
    count of parts is not floored one part short (0.29 x 100 is 28.999999999999996
    in floats).
    """
    value, percent = _share(text, "target")
    if not percent and value >= BARE_SHARE_BELOW:
        raise ValueError(f"target {text!r}: a bare number of 0.1 or more is ambiguous; write a percentage,"
                         f" such as {text.strip()}% (or a fraction below 0.1, such as 0.01 for 1%)")
    return checked_target(value, text)


def checked_target(value: Fraction, shown: object) -> Fraction:
    if value < 0 or value > 1:
        raise ValueError(f"target {shown!r} is not between 0% and 100%")
    if 0 < value < SMALLEST_TARGET:
        raise ValueError(f"target {shown!r} is below 10^-9 (0.0000001%), which no lot can resolve; 0 allows no"
                         " false reject")
    return value


def parse_confidence(text: str) -> Fraction:
    """'95%' or '0.95' as the exact fraction, between 50% and 99.99%."""
    value, percent = _share(text, "confidence")
    if not percent and value > 1:
        raise ValueError(f"confidence {text!r}: write a percentage, such as {text.strip()}%,"
                         " or a fraction, such as 0.95")
    return checked_confidence(value, text)


def checked_confidence(value: Fraction, shown: object) -> Fraction:
    if not LOWEST_CONFIDENCE <= value <= HIGHEST_CONFIDENCE:
        raise ValueError(f"confidence {shown!r} is not between 50% and 99.99%")
    return value


def as_target(target: Fraction | float | str) -> Fraction:
    """A target given as text (read as parse_target reads it), a float (taken as its
    shortest decimal: 0.01 is 1/100) or a Fraction: a share from 0 to 1."""
    if isinstance(target, str):
        return parse_target(target)
    if isinstance(target, float):
        return checked_target(Fraction(repr(target)), target)
    return checked_target(Fraction(target), target)


def as_confidence(confidence: Fraction | float | str) -> Fraction:
    """A confidence level as text ('95%'), a float (0.95) or a Fraction."""
    if isinstance(confidence, str):
        return parse_confidence(confidence)
    if isinstance(confidence, float):
        return checked_confidence(Fraction(repr(confidence)), confidence)
    return checked_confidence(Fraction(confidence), confidence)


def percent(share: float | Fraction) -> str:
    """A share as a percentage: 0.01 as '1%', 0.0125 as '1.25%', 1/3 as '33.3333%'."""
    return f"{float(share) * 100:.6g}%"

"""The false-reject target: a share of the good parts, read exactly as written."""

from __future__ import annotations

from fractions import Fraction

# Below this many expected false rejects at the target, the few worst good parts
# alone place the threshold, and chance moves it a long way.
RESOLVING_REJECTS = 10


def parse_target(text: str) -> Fraction:
    """'0.01' or '1%' as the exact fraction 1/100; between 0 and 1 inclusive.

    Exact, so that a target times a count of parts is not floored one part short
    (0.29 x 100 is 28.999999999999996 in floats).
    """
    written = text.strip()
    percent = written.endswith("%")
    try:
        value = Fraction(written[:-1].strip() if percent else written)
    except (ValueError, ZeroDivisionError):
        raise ValueError(f"target {text!r} is not a fraction (0.01) or a percentage (1%)") from None
    if percent:
        value /= 100
    if not 0 <= value <= 1:
        raise ValueError(f"target {text!r} is not between 0 and 1 (0% and 100%)")
    return value


def as_target(target: Fraction | float | str) -> Fraction:
    """A target given as text, a float (taken as its shortest decimal: 0.01 is 1/100) or a Fraction."""
    if isinstance(target, str):
        return parse_target(target)
    if isinstance(target, float):
        return parse_target(repr(target))
    if not 0 <= target <= 1:
        raise ValueError(f"target {target} is not between 0 and 1")
    return Fraction(target)


def percent(share: float | Fraction) -> str:
    """A share as a percentage: 0.01 as '1%', 0.0125 as '1.25%', 1/3 as '33.3333%'."""
    return f"{float(share) * 100:.6g}%"

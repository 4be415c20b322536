"""Pure-Python model of Fused.as_details and fuse, written as the steps read, for differential tests.

Like the extension, `fuse` looks up `part_score` and `Fused` as module-level names
when it needs them, and `round` is the built-in as it was when this module was
imported. A NaN never passes an object: a z that converts to NaN is a failed
measurement that puts the ROI among the hard fails (its verdict unread), a NaN
object score fails the object and a NaN threshold is refused.
"""

import math
from dataclasses import dataclass

from .model_score import part_score  # noqa: F401  (looked up by fuse at call time)

_round = round

DEFAULT_PART_THRESHOLD = 3.0
DEFAULT_TOPK = 3


def unpack_pair(pair):
    """`first, second = pair`, with the module's error texts."""
    if type(pair) is tuple or type(pair) is list:
        n = len(pair)
        if n > 2:
            raise ValueError("too many values to unpack (expected 2)")
        if n < 2:
            raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack")
        return pair[0], pair[1]
    iterator = iter(pair)
    got = []
    for _ in range(2):
        try:
            got.append(next(iterator))
        except StopIteration:
            n = len(got)
            raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack") from None
    try:
        next(iterator)
    except StopIteration:
        return got[0], got[1]
    raise ValueError("too many values to unpack (expected 2)")


def as_details(self):
    d = {}
    d["part_score"] = _round(self.score, 4)
    z = {}
    for pair in self.zs.items():
        k, v = unpack_pair(pair)
        z[k] = _round(v, 4)
    d["z"] = z
    d["hard_fails"] = list(self.hard_fails)
    return d


@dataclass
class Fused:
    verdict_ng: "bool"
    score: "float"
    zs: "dict[str, float]"
    hard_fails: "list[str]"

    as_details = as_details


def fuse(items, *, threshold=DEFAULT_PART_THRESHOLD, mode="max", topk=DEFAULT_TOPK):
    zs = {}
    hard = []
    for pair in items:
        name, result = unpack_pair(pair)
        details = result.details
        if not details:
            details = {}
        z = details.get("z")
        if z is not None:
            try:
                z = float(z)
            except (TypeError, ValueError):
                z = None
        if z is not None:
            if math.isnan(z):
                hard.append(name)
            else:
                zs[name] = z
            continue
        if getattr(result, "verdict", None) is None:
            continue
        if result.verdict.value != "OK":
            hard.append(name)
    score = part_score(zs.values(), mode=mode, topk=topk)
    fused = Fused
    if hard:
        verdict_ng = True
    else:
        threshold_f = float(threshold)
        if math.isnan(threshold_f):
            raise ValueError("threshold must not be NaN")
        if isinstance(score, float) and math.isnan(score):
            verdict_ng = True
        else:
            verdict_ng = score > threshold_f
    return fused(verdict_ng=verdict_ng, score=score, zs=zs, hard_fails=hard)


def same(a, b):
    """Equality that takes NaN as equal to NaN and tells 1 from 1.0 and True."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(ka, kb) and same(va, vb) for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b

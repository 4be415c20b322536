"""Pure-Python model of part_score, written as the steps read, for differential tests.

`sorted` and `sum` are the built-ins as they were when this module was imported,
as the extension keeps the ones it fetched at load.
"""

_sorted = sorted
_sum = sum


def part_score(zs, mode="max", topk=3):
    vals = _sorted((float(z) for z in zs), reverse=True)
    if not vals:
        return 0.0
    if mode == "topk":
        n = len(vals)
        t = int(topk)
        k = n if n < t else t
        if not k > 1:
            k = 1
        return _sum(vals[:k]) / k
    return vals[0]

"""Pure-Python model of std_from_params and z_of, written as the steps read, for differential tests.

`sum` is the built-in as it was when this module was imported, as the extension keeps
the one it fetched at load. `math` and `std_from_params` are module-level names looked
up at each call, so tests rebind them here as they do on the extension.
"""

import math

_sum = sum


def std_from_params(params, threshold):
    scores = params.get("good_scores")
    # A list or tuple as isinstance sees it: subclasses, and objects whose __class__ says so.
    if isinstance(scores, (list, tuple)) and len(scores) >= 2:
        try:
            vals = [float(v) for v in scores]
        except (TypeError, ValueError):
            vals = []
        if len(vals) >= 2:
            mean = _sum(vals) / len(vals)
            var = _sum([(v - mean) ** 2 for v in vals]) / (len(vals) - 1)
            if var > 0:
                return math.sqrt(var)
    mean = params.get("good_score_mean")
    sigma = params.get("sigma")
    try:
        mean_f = float(mean)
        sigma_f = float(sigma)
    except (TypeError, ValueError):
        return None
    if sigma_f <= 0:
        return None
    std = (float(threshold) - mean_f) / sigma_f
    if std > 0:
        return std
    return None


def z_of(score, params, threshold):
    mean = params.get("good_score_mean")
    try:
        mean_f = float(mean)
    except (TypeError, ValueError):
        return None
    std = std_from_params(params, threshold)
    if not std:
        return None
    return (float(score) - mean_f) / std

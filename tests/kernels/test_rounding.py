"""round_to_4 gives the very double the built-in round(x, 4) gives, for every input.

The rounding kernel has no interpreter dependency, so it is compiled here into a small
standalone program (kernel_driver) that rounds a stream of raw doubles; each family of
inputs is compared bit for bit (sign of zero and NaN payloads included) with round(x, 4).
"""

import array
import math
import random
import struct
import sys

import pytest

from tests.support import kernel_driver

DRIVER = r"""
#include "rounding.hpp"

// round_to_4 of each value.
std::vector<double> answer(std::uint64_t, const std::vector<double>& values) {
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = dorla::kernels::round_to_4(values[i]);
    return out;
}
"""

RANDOM_COUNT = 1_000_000


@pytest.fixture(scope="module")
def round_to_4(tmp_path_factory):
    """A function mapping an array of doubles through the compiled round_to_4."""
    driver = kernel_driver.start(tmp_path_factory, "rounding", DRIVER, ["rounding"])
    yield lambda values: driver(0, values)
    driver.close()


def bit_patterns(rng):
    """Uniform 64-bit patterns: every exponent, NaN payloads, subnormals."""
    values = array.array("d")
    values.frombytes(rng.randbytes(8 * RANDOM_COUNT))
    return values


def working_range(rng):
    """Uniform significands with binary exponents where rounding changes the value."""
    return array.array("d", (
        math.ldexp(rng.getrandbits(53) | (1 << 52), rng.randint(-125, -5)) * rng.choice((1.0, -1.0))
        for _ in range(RANDOM_COUNT)
    ))


def near_decimal_ties(rng):
    """The doubles within a few ulps of the midpoints (2k + 1) / 20000."""
    values = array.array("d")
    for _ in range(RANDOM_COUNT // 9):
        k = rng.randrange(10 ** rng.randint(1, 15))
        mid = (2 * k + 1) / 20000 * rng.choice((1.0, -1.0))
        below = above = mid
        values.append(mid)
        for _ in range(4):
            below, above = math.nextafter(below, -math.inf), math.nextafter(above, math.inf)
            values.extend((below, above))
    return values


def near_decimal_grid(rng):
    """The doubles within a few ulps of the 4-place decimals k / 10000."""
    values = array.array("d")
    for _ in range(RANDOM_COUNT // 5):
        k = rng.randrange(10 ** rng.randint(1, 16))
        point = k / 10000 * rng.choice((1.0, -1.0))
        values.extend((point, math.nextafter(point, -math.inf), math.nextafter(point, math.inf),
                       math.nextafter(math.nextafter(point, -math.inf), -math.inf),
                       math.nextafter(math.nextafter(point, math.inf), math.inf)))
    return values


def exact_ties(rng):
    """j / 32 for odd j: the only doubles exactly halfway between two 4-place decimals."""
    return array.array("d", (
        (2 * rng.randrange(1 << rng.randint(1, 52)) + 1) / 32 * rng.choice((1.0, -1.0))
        for _ in range(RANDOM_COUNT // 4)
    ))


def special_values(rng):
    """Zeros, subnormals, extremes, powers of two and ten, and the seams at 2^39 and 2^53 / 10^4."""
    values = [0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 5e-324, -5e-324,
              2.2250738585072014e-308, sys.float_info.max, -sys.float_info.max,
              0.00005, -0.00005, 0.00004999999999999999, 0.5, 1.5, 2.5, 3.21456789, 1.23456789]
    values += [math.ldexp(1.0, e) for e in range(-1074, 1024)]
    values += [10.0 ** p for p in range(-323, 309)]
    for seam in (2.0 ** 39, 2.0 ** 53 / 10000):
        below = above = seam
        for _ in range(2000):
            below, above = math.nextafter(below, 0.0), math.nextafter(above, math.inf)
            values += [below, above]
    values += [math.ldexp(rng.getrandbits(53), -rng.randint(0, 60)) for _ in range(50_000)]
    values += [-v for v in values]
    return array.array("d", values)


FAMILIES = [bit_patterns, working_range, near_decimal_ties, near_decimal_grid, exact_ties, special_values]


@pytest.mark.parametrize("family", FAMILIES, ids=lambda family: family.__name__)
def test_same_double_as_builtin_round(round_to_4, family):
    values = family(random.Random(family.__name__))
    expected = array.array("d", [round(x, 4) for x in values])
    got = round_to_4(values)
    if got.tobytes() != expected.tobytes():
        wrong = [(x, g, e) for x, g, e in zip(values, got, expected) if struct.pack("d", g) != struct.pack("d", e)]
        pytest.fail(f"{len(wrong)} inputs differ from round(x, 4); first (input, got, expected): {wrong[:5]}")

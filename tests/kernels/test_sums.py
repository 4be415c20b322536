"""The sum kernel the running interpreter's sum matches gives the very double it gives.

The built-in sum adds exact floats left to right on 3.11 and compensated from 3.12; the
module picks the matching kernel by version. Compiled standalone (kernel_driver), the
kernel for this interpreter is compared bit for bit with sum() itself, on random streams
and on the edges where a sum overflows, cancels or meets infinities and NaN.
"""

import array
import math
import random
import struct
import sys

import pytest
from hypothesis import given, strategies as st

from tests.support import kernel_driver

DRIVER = r"""
#include "sums.hpp"

// Mode 0: sum_in_order of the values; mode 1: compensated_sum.
std::vector<double> answer(std::uint64_t mode, const std::vector<double>& values) {
    return {mode == 0 ? dorla::kernels::sum_in_order(values) : dorla::kernels::compensated_sum(values)};
}
"""

# The kernel the module takes for this interpreter's sum.
KERNEL = ("in_order", 0) if sys.version_info < (3, 12) else ("compensated", 1)

MAX = sys.float_info.max
EDGES = [MAX, -MAX, math.nextafter(MAX, 0.0), MAX / 2, 1e308, -1e308, 1e300, 1e16, 1.0, -1.0, 0.5, 1e-16,
         2.0 ** -1074, -(2.0 ** -1074), 2.0 ** -1022, 0.0, -0.0, math.inf, -math.inf, math.nan]


@pytest.fixture(scope="module")
def kernel_sum(tmp_path_factory):
    """The compiled kernel for this interpreter, as a function of a list of floats."""
    driver = kernel_driver.start(tmp_path_factory, "sums", DRIVER, ["sums"])
    yield lambda values: driver(KERNEL[1], values)[0]
    driver.close()


def bits(value):
    return struct.pack("d", value)


def random_stream(rng):
    """A list of up to 300 floats: scores at one scale, wide magnitudes, or edge values."""
    size = rng.choice((0, 1, 2, 3, rng.randrange(300)))
    kind = rng.randrange(4)
    if kind == 0:
        scale = math.ldexp(1.0, rng.randint(-60, 60))
        return [rng.gauss(0.0, 1.0) * scale for _ in range(size)]
    if kind == 1:
        return [math.ldexp(rng.uniform(-1.0, 1.0), rng.randint(-1074, 1023)) for _ in range(size)]
    if kind == 2:
        return [rng.choice(EDGES) * rng.choice((1.0, -1.0, 0.5, 3.0)) for _ in range(size)]
    raw = array.array("d")
    raw.frombytes(rng.randbytes(8 * size))
    return list(raw)


def assert_same_sum(kernel_sum, values):
    """Bit for bit, zeros' signs and NaN signs included, but for a NaN among the values:
    which of two NaNs an addition returns is the compiler's choice of operand order,
    here and in the interpreter. (No NaN enters the module's sums but in
    std_from_params, where a NaN mean goes on to the back-calculation.)"""
    expected = float(sum(values))  # the int 0 for no values
    got = kernel_sum(values)
    if math.isnan(expected) and any(math.isnan(v) for v in values):
        assert math.isnan(got), (values, got)
    else:
        assert bits(got) == bits(expected), (values, got, expected)


@pytest.mark.parametrize("seed", range(4))
def test_same_double_as_builtin_sum(kernel_sum, seed):
    rng = random.Random(seed)
    for _ in range(500):
        assert_same_sum(kernel_sum, random_stream(rng))


@pytest.mark.parametrize("values", [
    [],
    [-0.0],
    [-0.0, -0.0],
    [1e100, 1.0, -1e100],
    [0.1] * 10,
    [MAX, MAX],
    [MAX, MAX, -MAX],
    [MAX, -MAX, MAX, 1.0],
    [MAX, math.nextafter(MAX, 0.0) - MAX, 1e292],
    [1e308, 1e308, -1e308, -1e308],
    [math.inf, 1.0, -1e308],
    [math.inf, -math.inf],
    [1.0, math.nan, 1e308, 1e308],
    [2.0 ** 53, 1.0, 1.0, -(2.0 ** 53)],
], ids=repr)
def test_edges_same_double_as_builtin_sum(kernel_sum, values):
    assert_same_sum(kernel_sum, values)


@given(st.lists(st.floats() | st.sampled_from(EDGES), max_size=60))
def test_same_double_as_builtin_sum_anywhere(kernel_sum, values):
    assert_same_sum(kernel_sum, values)

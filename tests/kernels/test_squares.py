"""square_deviations gives the very double the float power gives for (x - mean) ** 2.

The squares kernel keeps x * x wherever it is certain that the platform pow returns the
same double, and calls pow for the rest; whether it keeps any is decided when it loads,
from the version of the C library it runs against. Compiled standalone (kernel_driver), in
the form the x86-64 build picks by processor and in the portable form, with the choice the
running C library gives and with pow throughout, it is compared bit for bit with the
interpreter's own power: near powers of two, at the edges of the range where
x * x is trusted, tiny, huge, subnormal, infinite and NaN deviations. The overflow the
power raises comes back as its errno.
"""

import array
import errno
import math
import platform
import random
import struct
import sys

import pytest
from hypothesis import given, strategies as st

from tests.support import kernel_driver

DRIVER = r"""
#include "squares.hpp"

#include <string>

// Mode 0 (the running library's choice), 1 (pow throughout): values[0] is the mean,
// the reply the squares of the others' deviations, the certain flags, then the errno
// square_deviations returned. Mode 2: values are the characters of a glibc version;
// the reply whether the shortcut is trusted on it, then on the running library.
std::vector<double> answer(std::uint64_t mode, const std::vector<double>& values) {
    if (mode == 2) {
        std::string version(values.begin(), values.end());
        return {double(dorla::kernels::shortcut_trusted_on(version.c_str())),
                double(dorla::kernels::shortcut_trusted())};
    }
    const std::size_t count = values.size() - 1;
    std::vector<double> squares(count);
    std::vector<std::int64_t> certain(count);
    std::span<const double> deviations{values.data() + 1, count};
    int error = mode == 0 ? dorla::kernels::square_deviations(deviations, values[0], squares, certain)
                          : dorla::kernels::square_deviations(deviations, values[0], squares, certain, false);
    std::vector<double> out(squares);
    for (std::int64_t sure : certain) out.push_back(static_cast<double>(sure));
    out.push_back(error);
    return out;
}
"""

MAX = sys.float_info.max
LARGEST_SQUARABLE = math.sqrt(MAX)  # its next double up overflows

# The C library this process runs against (asked of it, not of the binary), as the
# kernel asks: x * x is kept with glibc's pow from 2.28 on, and only there.
LIBC, LIBC_VERSION = platform.libc_ver()
TRUSTED_POW = LIBC == "glibc" and tuple(int(part) for part in LIBC_VERSION.split(".")[:2]) >= (2, 28)

CHOICES = {"running": 0, "pow": 1}  # the driver's modes


@pytest.fixture(scope="module", params=["dispatched", "portable"])
def built(request, tmp_path_factory):
    defines = ["DORLA_PORTABLE_SQUARES"] if request.param == "portable" else []
    started = kernel_driver.start(tmp_path_factory, f"squares_{request.param}", DRIVER, ["squares"], defines)
    yield started
    started.close()


@pytest.fixture(scope="module", params=list(CHOICES))
def driver(request, built):
    """The kernel with the choice of the running C library, or with pow throughout."""
    mode = CHOICES[request.param]
    return lambda values: (built(mode, values), request.param)


def square_deviations(driver, mean, values):
    """The kernel's squares, certain flags and errno for `values` around `mean`;
    with pow throughout, no flag is ever set."""
    reply, choice = driver([mean, *values])
    n = len(values)
    certain = [bool(flag) for flag in reply[n:2 * n]]
    assert choice != "pow" or not any(certain)
    return reply[:n], certain, int(reply[2 * n])


def power_square(x, mean):
    """(x - mean) ** 2 as the interpreter computes it; None where it overflows."""
    try:
        return (x - mean) ** 2
    except OverflowError:
        return None


def bits(value):
    return struct.pack("d", value)


def assert_matches_power(driver, mean, values):
    """The kernel agrees with the float power: every square up to the first overflow
    bit for bit, and ERANGE there; a square kept as certain never differs from pow."""
    expected = [power_square(x, mean) for x in values]
    first_overflow = next((i for i, square in enumerate(expected) if square is None), len(values))
    got, certain, error = square_deviations(driver, mean, values)
    assert error == (errno.ERANGE if first_overflow < len(values) else 0)
    wrong = [(x, got[i], expected[i], certain[i]) for i, x in enumerate(values[:first_overflow])
             if bits(got[i]) != bits(expected[i])]
    claimed = [entry for entry in wrong if entry[3]]
    assert not claimed, f"{len(claimed)} kept as certain where pow differs; first (x, x*x, pow): {claimed[:5]}"
    assert not wrong, f"{len(wrong)} differ from the float power; first (x, got, expected): {wrong[:5]}"
    assert_claims_are_safe(mean, values[:first_overflow], got, certain)
    return certain


def dyadic(value):
    """(n, k) with value == n / 2**k exactly."""
    numerator, denominator = value.as_integer_ratio()
    return numerator, denominator.bit_length() - 1


def assert_claims_are_safe(mean, values, squares, certain):
    """Where x * x is kept as certain, the exact square lies so close to it that glibc's
    pow, within its documented error (0.512 ulp for squares in [2^-16, 2^16], 0.518 in
    [2^-160, 2^160], nothing promised beyond), cannot return either neighbour; the ulp
    is the one below the square, the smaller one at a power of two. Exact, in integers
    over a common power-of-two denominator."""
    unsafe = []
    for x, square, sure in zip(values, squares, certain):
        if not sure:
            continue
        if not 2.0 ** -160 <= square <= 2.0 ** 160:
            unsafe.append((x, square, "outside the range"))
            continue
        bound = 512 if 2.0 ** -16 <= square <= 2.0 ** 16 else 518  # thousandths of an ulp
        (root, k_root), (near, k_near) = dyadic(x - mean), dyadic(square)
        (below, k_below), (above, k_above) = (dyadic(abs(square - math.nextafter(square, side)))
                                              for side in (0.0, math.inf))
        k = max(2 * k_root, k_near, k_below, k_above)
        off = (root * root << (k - 2 * k_root)) - (near << (k - k_near))  # exact square - x * x
        below <<= k - k_below
        above <<= k - k_above
        if not (1000 * (below + off) > bound * below and 1000 * (above - off) > bound * below):
            unsafe.append((x, square, "a neighbour within pow's error"))
    assert not unsafe, f"{len(unsafe)} kept as certain without the margin; first: {unsafe[:5]}"


def without_overflow(mean, values):
    return [x for x in values if power_square(x, mean) is not None]


def around(value, steps):
    """`value` and its `steps` nearest doubles on either side."""
    out = [value]
    below = above = value
    for _ in range(steps):
        below, above = math.nextafter(below, -math.inf), math.nextafter(above, math.inf)
        out += [below, above]
    return out


def ordinary(rng):
    """Scores and means as they come, at binary scales from 2^-40 to 2^40."""
    groups = []
    for _ in range(100):
        scale = math.ldexp(1.0, rng.randint(-40, 40))
        mean = rng.gauss(0.0, 1.0) * scale
        groups.append((mean, [mean + rng.gauss(0.0, 1.0) * scale for _ in range(400)]))
    return groups


def near_powers_of_two(rng):
    """Deviations near 2^k (squares near powers of four, where x * x is exact or just
    off it) and near sqrt(2) * 2^k (squares on either side of a binade boundary)."""
    values = []
    for k in range(-540, 512):
        values += around(math.ldexp(1.0, k), 4) + around(math.ldexp(math.sqrt(2.0), k), 4)
    values += [-v for v in values]
    return [(0.0, without_overflow(0.0, values)),
            (0.75, without_overflow(0.75, [0.75 + v for v in values if abs(v) < 64.0]))]


def range_edges(rng):
    """Squares at the edges of the ranges where x * x is trusted (2^±16, 2^±160) and
    of the exponents where the exact error is computed (2^±450), the largest squares
    that do not overflow, subnormal and underflowing squares."""
    values = []
    for k in (-450, -80, -8, 8, 80, 450):
        values += around(math.ldexp(1.0, k), 40)
        values += [math.ldexp(1.0 + rng.random(), k + rng.choice((-1, 0))) for _ in range(2000)]
    values += around(LARGEST_SQUARABLE, 40)
    for k in (-537, -538, -560, -1074):
        values += around(math.ldexp(1.0, k), 20)
    values += [math.ldexp(rng.random(), -1022 - rng.randint(0, 52)) for _ in range(2000)]
    values += [-v for v in values]
    return [(0.0, without_overflow(0.0, values))]


def special_values(rng):
    """Zeros, ±1 (whose power is 1 at once), infinities and NaNs, as values and means."""
    values = [0.0, -0.0, 1.0, -1.0, 2.0, 0.5, math.inf, -math.inf, math.nan, -math.nan,
              struct.unpack("d", struct.pack("Q", 0x7FF0_0000_0000_0001))[0], 5e-324, -5e-324]
    return [(mean, without_overflow(mean, values)) for mean in (0.0, -0.0, 1.0, -1.0, math.inf, math.nan)]


def bit_patterns(rng):
    """Uniform 64-bit patterns, as values and means, that do not overflow."""
    groups = []
    for _ in range(20):
        raw = array.array("d")
        raw.frombytes(rng.randbytes(8 * 2001))
        mean, values = raw[0], list(raw[1:])
        if power_square(mean, 0.0) is None:
            mean = math.ldexp(mean, -600)
        groups.append((mean, without_overflow(mean, values)))
    return groups


FAMILIES = [ordinary, near_powers_of_two, range_edges, special_values, bit_patterns]


@pytest.mark.parametrize("family", FAMILIES, ids=lambda family: family.__name__)
def test_same_double_as_float_power(driver, family):
    for mean, values in family(random.Random(family.__name__)):
        assert_matches_power(driver, mean, values)


@given(st.floats(), st.lists(st.floats(), max_size=40))
def test_same_double_as_float_power_anywhere(driver, mean, values):
    assert_matches_power(driver, mean, values)


@pytest.mark.parametrize("mean, values", [
    (0.0, [math.nextafter(LARGEST_SQUARABLE, math.inf)]),
    (0.0, [-MAX]),
    (-1e200, [1e200]),
    (0.0, [1.0, 3.0, 1e200, 5.0]),
    (1e-300, [2.0 ** -600, 1e160, 2.0]),
])
def test_overflow_is_the_power_overflow(driver, mean, values):
    assert any(power_square(x, mean) is None for x in values)
    assert_matches_power(driver, mean, values)


@pytest.mark.parametrize("version, trusted", [
    ("2.28", True), ("2.36", True), ("2.41", True), ("2.100", True), ("3.0", True), ("2.40.9000", True),
    ("2.27", False), ("2.9", False), ("1.99", False),
    ("", False), ("2", False), ("2.", False), ("x.28", False), (" 2.28", False), ("2,28", False),
])
def test_shortcut_trusted_from_glibc_version(built, version, trusted):
    assert built(2, [float(ord(c)) for c in version])[0] == trusted


def test_running_choice_is_the_running_c_library(built):
    assert built(2, [])[1] == TRUSTED_POW


def test_ordinary_squares_skip_pow_where_trusted(built):
    """With the running library's choice, most ordinary squares keep x * x where its
    pow is trusted, none anywhere else."""
    certain = [flag for mean, values in ordinary(random.Random(0))
               for flag in square_deviations(lambda request: (built(0, request), "running"), mean, values)[1]]
    if TRUSTED_POW:
        assert sum(certain) > 0.8 * len(certain)
    else:
        assert not any(certain)

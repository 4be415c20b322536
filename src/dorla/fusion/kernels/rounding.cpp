// round(x, 4) on the exact binary value of x, with integer arithmetic.
#include "rounding.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace dorla::kernels {

// 1. x = m * 2^e exactly, m the significand (53 bits for normal x, so 2^e is its ulp).
// 2. e >= -13: the ulp exceeds 10^-4, so the nearest 4-place decimal, at most half of
//    10^-4 away, reads back as x itself. (When m = 2^52 the gap below x is half an ulp,
//    but then x = 2^(52+e) is an integer and its own decimal.) NaN and infinities,
//    the all-ones exponent, are returned as they are, as round returns them.
// 3. Otherwise x * 10^4 = (m * 625) * 2^(e + 4), with the product below 2^63: a right
//    shift with round-half-even gives N, the exact value times 10^4 rounded to an
//    integer, as the correctly rounded decimal with 4 places has it.
// 4. |x| < 2^39 here, so N < 2^53: N and 10^4 are exact doubles and one IEEE division
//    is the correctly rounded N / 10^4, the double that parsing that decimal gives.
//    N = 0 gives a zero with the sign of x, as the text "-0" parses.
double round_to_4(double x) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int e = -1074;
    if (biased != 0) {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    if (biased == 0x7ff || e >= -13) return x;

    const int shift = -(e + 4);  // >= 10
    if (shift >= 64) return std::copysign(0.0, x);  // m * 625 < 2^63: below one half
    const std::uint64_t scaled = m * 625;
    std::uint64_t n = scaled >> shift;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (n & 1) != 0)) ++n;

    if (n == 0) return std::copysign(0.0, x);
    const double magnitude = static_cast<double>(n) / 10000.0;
    return std::signbit(x) ? -magnitude : magnitude;
}

}  // namespace dorla::kernels

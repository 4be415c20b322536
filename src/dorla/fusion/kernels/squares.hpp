// Squared deviations from a mean, each the double the interpreter's float power
// gives for (v - mean) ** 2: x * x where that is certainly the same double, the
// platform pow where it may not be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dorla::kernels {

// squares[i] = (values[i] - mean) ** 2 as the float power computes it, for spans of
// one size. certain[i] is left 1 where x * x was certainly that square and was
// kept, 0 where the platform pow was called. Returns 0, or the errno of the first
// square the power fails on (ERANGE where it raises OverflowError, any other for
// its ValueError); the squares after that one are then left unsettled.
int square_deviations(std::span<const double> values, double mean, std::span<double> squares,
                      std::span<std::int64_t> certain) noexcept;

}  // namespace dorla::kernels

// The two ways the built-in sum adds exact floats from the integer 0, on doubles.
#pragma once

#include <span>

namespace dorla::kernels {

// A compensated sum (Neumaier): the first value as 0 + v, then each one with the
// rounding error of its addition gathered apart, the gathered error added at the
// end unless it is zero or not finite (an infinite or overflowed sum stays what the
// plain additions give). 0.0 for no values.
double compensated_sum(std::span<const double> values) noexcept;

// A plain sum: left to right from 0.0.
double sum_in_order(std::span<const double> values) noexcept;

}  // namespace dorla::kernels

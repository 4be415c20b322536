// The built-in sum of exact floats, computed on doubles as the running
// interpreter's sum computes it.
#pragma once

#include <Python.h>

#include <cmath>

namespace dorla {

// True when the running interpreter's sum of floats is compensated (3.12 on);
// 3.11 adds them left to right.
inline bool sum_is_compensated() noexcept { return Py_Version >= 0x030C0000; }

// sum(values) from the integer 0 as a compensated sum adds exact floats: the first
// value as 0 + v, then each one with the rounding error of its addition gathered
// apart (Neumaier), the gathered error added at the end unless it is zero or not
// finite (an infinite or overflowed sum stays what the plain additions give).
[[gnu::noinline]] inline double compensated_sum(const double* values, Py_ssize_t count) noexcept {
    if (count == 0) return 0.0;
    double sum = 0.0 + values[0];
    double error = 0.0;
    for (Py_ssize_t i = 1; i < count; ++i) {
        double x = values[i];
        double t = sum + x;
        error += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    if (error != 0.0 && std::isfinite(error)) sum += error;
    return sum;
}

// sum(values) from the integer 0 as a plain sum adds exact floats: left to right.
[[gnu::noinline]] inline double sum_in_order(const double* values, Py_ssize_t count) noexcept {
    double sum = 0.0;
    for (Py_ssize_t i = 0; i < count; ++i) sum += values[i];
    return sum;
}

// sum(values) of exact floats as the running interpreter's built-in sum gives it.
inline double builtin_sum(const double* values, Py_ssize_t count) noexcept {
    return sum_is_compensated() ? compensated_sum(values, count) : sum_in_order(values, count);
}

}  // namespace dorla

// The built-in sum of exact floats, computed on doubles as the running
// interpreter's sum computes it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "kernels/sums.hpp"

namespace dorla {

// True when the running interpreter's sum of floats is compensated (3.12 on);
// 3.11 adds them left to right.
inline bool sum_is_compensated() noexcept { return Py_Version >= 0x030C0000; }

// sum(values) of exact floats as the running interpreter's built-in sum gives it.
inline double builtin_sum(const double* values, Py_ssize_t count) noexcept {
    std::span<const double> all(values, static_cast<std::size_t>(count));
    return sum_is_compensated() ? kernels::compensated_sum(all) : kernels::sum_in_order(all);
}

}  // namespace dorla

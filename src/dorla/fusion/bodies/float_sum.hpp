// The built-in sum of exact floats, computed on doubles as the running
// interpreter's sum computes it.
#pragma once

#include "frame/compat.hpp"

#include <cstddef>
#include <span>

#include "kernels/sums.hpp"

namespace dorla {

// sum(values) of exact floats as the running interpreter's built-in sum gives it.
inline double builtin_sum(const double* values, Py_ssize_t count) noexcept {
    std::span<const double> all(values, static_cast<std::size_t>(count));
    return compat::sum_is_compensated() ? kernels::compensated_sum(all) : kernels::sum_in_order(all);
}

}  // namespace dorla

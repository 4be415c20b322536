// Plain and compensated sums of doubles.
#include "sums.hpp"

#include <cmath>

namespace dorla::kernels {

double compensated_sum(std::span<const double> values) noexcept {
    if (values.empty()) return 0.0;
    double sum = 0.0 + values[0];
    double error = 0.0;
    for (double x : values.subspan(1)) {
        double t = sum + x;
        error += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    if (error != 0.0 && std::isfinite(error)) sum += error;
    return sum;
}

double sum_in_order(std::span<const double> values) noexcept {
    double sum = 0.0;
    // Unrolled for the loop's own count and branch; the additions stay one after another.
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
    for (double x : values) sum += x;
    return sum;
}

}  // namespace dorla::kernels

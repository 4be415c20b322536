// Squared deviations from a mean, each the double the interpreter's float power
// gives for (v - mean) ** 2: x * x where that is certainly the same double, the
// platform pow where it may not be. Whether x * x is ever kept depends on the C
// library the process runs against, which is known only once it runs.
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

// The same with the choice made by the caller: with `shortcut` false every square
// comes from the platform pow and no flag is set. A true `shortcut` is sound only
// where shortcut_trusted() is.
int square_deviations(std::span<const double> values, double mean, std::span<double> squares,
                      std::span<std::int64_t> certain, bool shortcut) noexcept;

// Whether x * x may stand for the pow of the glibc whose version string is given
// (gnu_get_libc_version's "2.36"): 2.28 and later, whose pow's error is documented.
bool shortcut_trusted_on(const char* glibc_version) noexcept;

// The choice for the C library this process runs against, taken once at load: a
// glibc of 2.28 or later; any other C library keeps the platform pow throughout.
bool shortcut_trusted() noexcept;

}  // namespace dorla::kernels

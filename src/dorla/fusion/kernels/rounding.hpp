// round(x, 4) of the built-in float, computed on the double without the interpreter.
#pragma once

namespace dorla::kernels {

// The double the built-in round(x, 4) returns for the float x: the exact binary
// value rounded to 4 decimal places (ties to even), read back as the nearest
// double; a zero result keeps the sign of x; NaN and infinities come back as x.
// Defined for every double, so the caller needs no fallback for any value.
double round_to_4(double x) noexcept;

}  // namespace dorla::kernels

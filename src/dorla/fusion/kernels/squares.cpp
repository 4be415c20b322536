// x * x with an exact error bound where it certainly matches pow, pow elsewhere.
#include "squares.hpp"

#include <bit>
#include <cerrno>
#include <cmath>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace dorla::kernels {
namespace {

// The exponent of the square, read at run time: a constant 2.0 lets the compiler
// turn pow into a multiplication, which rounds differently from the platform pow
// that float ** 2 calls.
volatile double square_exponent = 2.0;

// The exact error of a square: x * x + error is x² exactly (Dekker's product,
// with Veltkamp's split), for |x| within [2^-450, 2^450], so that no partial
// product overflows or loses bits to underflow.
struct SplitError {
    double operator()(double x, double square) const noexcept {
        constexpr double kSplitter = 134217729.0;  // 2^27 + 1
        double scaled = kSplitter * x;
        double high = scaled - (scaled - x);
        double low = x - high;
        return ((high * high - square) + 2.0 * high * low) + low * low;
    }
};

// The same error in one fused multiply-add, where the processor has one.
struct FusedError {
    double operator()(double x, double square) const noexcept { return std::fma(x, x, -square); }
};

// True when glibc's pow's x ** 2 is certainly the correctly rounded x * x, so that
// the pow call can be skipped. glibc's pow (2.28 on) documents its error as at most
// 0.511 ulp from its exp plus 1.5 * 2^-68 relative error of its log scaled by
// |ln x²| * 2^53: at most 0.512 ulp for squares within [2^-16, 2^16], 0.518 within
// [2^-160, 2^160]. When x² lies within 0.485 (0.47) ulp of x * x, every other double
// is over 0.515 (0.53) ulp away, so pow returns x * x. Powers of two (whose lower
// neighbour is nearer) and squares outside that range: pow decides. Evaluated
// without branches, so that loops over it vectorise.
template <class Error>
[[gnu::always_inline]] inline bool square_is_certain(double x, double square, Error error) noexcept {
    constexpr std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1;
    auto bits = std::bit_cast<std::uint64_t>(square);
    auto binade = std::bit_cast<double>(bits & ~kMantissa);
    bool in_range = (square >= 0x1p-160) & (square <= 0x1p+160);
    bool near_one = (square >= 0x1p-16) & (square <= 0x1p+16);
    double margin = near_one ? 0.485 * 0x1p-52 : 0.47 * 0x1p-52;
    bool off_power = (bits & kMantissa) != 0;
    bool near = std::fabs(error(x, square)) <= margin * binade;
    return in_range & off_power & near;
}

// squares[i] = (values[i] - mean) * (values[i] - mean), and certain[i] whether that
// is certainly what the float power gives; returns how many are not.
template <class Error>
[[gnu::always_inline]] inline std::size_t fill_squares(const double* values, double* squares,
                                                       std::int64_t* certain, std::size_t count, double mean,
                                                       Error error) noexcept {
    // The certain ones are counted: the flags stored are the addends.
    std::size_t sure_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
        double deviation = values[i] - mean;
        double square = deviation * deviation;
        std::int64_t sure = square_is_certain(deviation, square, error);
        squares[i] = square;
        certain[i] = sure;
        sure_count += static_cast<std::size_t>(sure);
    }
    return count - sure_count;
}

// deviation ** 2 as the float power computes it: the special values first, then the
// platform pow, with errno adjusted as the interpreter adjusts it (an infinite
// result is an overflow, an underflow to zero no error). Returns that errno.
int power_square(double deviation, double& out) noexcept {
    if (std::isnan(deviation)) {
        out = deviation;
        return 0;
    }
    if (std::isinf(deviation) || deviation == 0.0) {
        out = std::fabs(deviation);
        return 0;
    }
    double base = std::fabs(deviation);
    if (base == 1.0) {
        out = 1.0;
        return 0;
    }
    errno = 0;
    out = std::pow(base, square_exponent);
    if (errno == 0) {
        if (out == HUGE_VAL || out == -HUGE_VAL) errno = ERANGE;
    } else if (errno == ERANGE && out == 0.0) {
        errno = 0;
    }
    return errno;
}

// Replaces, in order, the `unsure` squares that `certain` marks with the float
// power's; 0 or the errno of the first that fails.
[[gnu::noinline]] int settle_unsure(const double* values, double* squares, const std::int64_t* certain,
                                    std::size_t unsure, double mean) noexcept {
    for (std::size_t i = 0; unsure > 0; ++i) {
        if (certain[i]) continue;
        if (int error = power_square(values[i] - mean, squares[i])) return error;
        --unsure;
    }
    return 0;
}

// Every square through the float power, none kept: the shortcut where the running
// C library's pow is not one it knows. 0 or the errno of the first that fails.
[[gnu::noinline]] int power_squares(std::span<const double> values, double mean, std::span<double> squares,
                                    std::span<std::int64_t> certain) noexcept {
    for (std::int64_t& sure : certain) sure = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (int error = power_square(values[i] - mean, squares[i])) return error;
    return 0;
}

// The shortcut's choice for the C library this process runs against, taken when the
// binary loads: the one it was built against may be another, older or newer.
bool running_library_trusted() noexcept {
#if defined(__GLIBC__)
    return shortcut_trusted_on(gnu_get_libc_version());
#else
    return false;
#endif
}

const bool kShortcutTrusted = running_library_trusted();

// square_deviations with the given form of the exact error. Each form below takes
// the public function's parameters, so that choosing one is a jump.
template <class Error>
[[gnu::always_inline]] inline int square_deviations_with(std::span<const double> values, double mean,
                                                         std::span<double> squares,
                                                         std::span<std::int64_t> certain, Error error) noexcept {
    std::size_t unsure = fill_squares(values.data(), squares.data(), certain.data(), values.size(), mean, error);
    if (unsure == 0) return 0;
    return settle_unsure(values.data(), squares.data(), certain.data(), unsure, mean);
}

}  // namespace

// The form is picked by what the processor has on x86-64, by what the compiler
// targets elsewhere; DORLA_PORTABLE_SQUARES builds the latter on x86-64 too, so
// that its tests see it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(DORLA_PORTABLE_SQUARES)
namespace {

// Four at a time, with the fused multiply-add, where the processor has both.
[[gnu::target("avx2,fma")]] int square_deviations_avx2(std::span<const double> values, double mean,
                                                       std::span<double> squares,
                                                       std::span<std::int64_t> certain) noexcept {
    return square_deviations_with(values, mean, squares, certain, FusedError{});
}

[[gnu::noinline]] int square_deviations_split(std::span<const double> values, double mean,
                                              std::span<double> squares, std::span<std::int64_t> certain) noexcept {
    return square_deviations_with(values, mean, squares, certain, SplitError{});
}

[[gnu::always_inline]] inline int square_deviations_shortcut(std::span<const double> values, double mean,
                                                             std::span<double> squares,
                                                             std::span<std::int64_t> certain) noexcept {
    // Two bits of the feature word the compiler's runtime fills in at load, before
    // any call: cheaper than a guarded static, whose slow path costs a call here.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return square_deviations_avx2(values, mean, squares, certain);
    return square_deviations_split(values, mean, squares, certain);
}

}  // namespace
#else
namespace {

[[gnu::always_inline]] inline int square_deviations_shortcut(std::span<const double> values, double mean,
                                                             std::span<double> squares,
                                                             std::span<std::int64_t> certain) noexcept {
#ifdef FP_FAST_FMA
    return square_deviations_with(values, mean, squares, certain, FusedError{});
#else
    return square_deviations_with(values, mean, squares, certain, SplitError{});
#endif
}

}  // namespace
#endif

bool shortcut_trusted_on(const char* glibc_version) noexcept {
    // "major.minor", perhaps followed by more (a development snapshot's "2.40.9000").
    auto number = [&glibc_version](long& out) {
        if (*glibc_version < '0' || *glibc_version > '9') return false;
        for (out = 0; *glibc_version >= '0' && *glibc_version <= '9' && out < 1000000; ++glibc_version)
            out = out * 10 + (*glibc_version - '0');
        return true;
    };
    long major = 0;
    long minor = 0;
    if (!glibc_version || !number(major) || *glibc_version++ != '.' || !number(minor)) return false;
    return major > 2 || (major == 2 && minor >= 28);
}

bool shortcut_trusted() noexcept { return kShortcutTrusted; }

int square_deviations(std::span<const double> values, double mean, std::span<double> squares,
                      std::span<std::int64_t> certain, bool shortcut) noexcept {
    if (!shortcut) return power_squares(values, mean, squares, certain);
    return square_deviations_shortcut(values, mean, squares, certain);
}

int square_deviations(std::span<const double> values, double mean, std::span<double> squares,
                      std::span<std::int64_t> certain) noexcept {
    return square_deviations(values, mean, squares, certain, kShortcutTrusted);
}

}  // namespace dorla::kernels

// std_from_params and z_of: an ROI score normalised against its own good-part distribution.
#include "bodies/normalise.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "bodies/float_sum.hpp"
#include "frame/scratch.hpp"
#include "frame/state.hpp"
#include "frame/interned_strings.hpp"
#include "kernels/squares.hpp"

namespace dorla {
namespace {

// The strings std_from_params and z_of use: the keys they read, the module-level
// names they look up and the attribute they fetch.
#define DORLA_NORMALISE_STRINGS(X)        \
    X(get, "get")                         \
    X(good_scores, "good_scores")         \
    X(good_score_mean, "good_score_mean") \
    X(sigma, "sigma")                     \
    X(math, "math")                       \
    X(sqrt, "sqrt")                       \
    X(std_from_params, "std_from_params")

DORLA_INTERNED_STRINGS(DORLA_NORMALISE_STRINGS);

// What the functions remember between calls: the module-level names they look up
// and the attribute they read, each while what it was read from is unchanged.
struct Remembered {
    GlobalNameCache math, std_from_params;
    ModuleAttrCache sqrt_in_math;
};

Remembered remembered;

// --- Shared helpers -------------------------------------------------------------

// params.get(key). An exact dict is read directly: dict.get does the same lookup,
// and a dict instance has no attribute that could shadow it.
Ref get_param(PyObject* params, PyObject* key) noexcept {
    if (PyDict_CheckExact(params)) return compat::dict_get(params, key, Py_None);
    PyObject* args[] = {params, key};
    return Ref::steal(PyObject_VectorcallMethod(strings.get, args, 2, nullptr));
}

// float(obj) as a double. An exact int converts as float() converts it, with the
// same OverflowError, but without making a float object on the way.
bool float_value(PyObject* obj, double& out) noexcept {
    if (PyLong_CheckExact(obj)) {
        out = PyLong_AsDouble(obj);
        return !(out == -1.0 && PyErr_Occurred());
    }
    return to_double(obj, out);
}

// Turns a pending TypeError or ValueError of a guarded conversion into None.
PyObject* none_if_unusable() noexcept {
    if (!clear_type_or_value_error()) return nullptr;
    Py_RETURN_NONE;
}

// --- std_from_params --------------------------------------------------------------

// Statement numbers reported in traceback entries.
enum StdLine : int {
    kReadScores = 1,
    kCheckScores,
    kConvertScores,
    kMean,
    kVariance,
    kSqrt,
    kReadMean,
    kReadSigma,
    kConvertMean,
    kConvertSigma,
    kTestSigma,
    kBackCalculate,
    kTestStd,
};

constexpr const char std_doc[] =
    "양품 점수의 표준편차를 구한다.\n"
    "\n"
    "    두 길 중 하나로 얻는다. **저장된 양품 점수가 있으면 그것으로 직접 계산하고**,\n"
    "    없으면 임계값에서 거꾸로 계산한다 — 임계값을 평균 + sigma*std 로 정했기 때문이다.\n"
    "\n"
    "    직접 계산을 먼저 하는 까닭: 임계값은 나중에 손으로 바뀔 수 있고, 그러면\n"
    "    거꾸로 계산한 표준편차는 틀린다.\n"
    "    ";

constexpr Param std_params[] = {{"params", "dict[str, Any]"}, {"threshold", "float"}};

// math.sqrt, looked up through the module-level name `math` now. On a plain
// module the attribute read finds no descriptor on the (immutable) module type
// and goes to the module's dict: read that directly, and leave everything else,
// a missing name included, to the attribute protocol. Both reads are remembered
// while what they read from stays unchanged.
Ref lookup_sqrt() noexcept {
    Ref math = lookup_global(strings.math, &remembered.math);
    if (!math) return Ref();
    if (PyModule_CheckExact(math.get())) {
        Ref found = remembered.sqrt_in_math.lookup(math.get(), strings.sqrt);
        if (found || PyErr_Occurred()) return found;
    }
    return Ref::steal(PyObject_GetAttr(math.get(), strings.sqrt));
}

// What std_from_params returns: a double it computed itself, or an object (None,
// or whatever a replaced math.sqrt gave). Kept as a double until it has to be an
// object, so that z_of can divide by it without making one.
struct Spread {
    Ref object;  // empty: `value` is the result
    double value = 0.0;

    void set(double v) noexcept {
        object.reset();
        value = v;
    }
    void set_none() noexcept { object = Ref::borrow(Py_None); }
    PyObject* release() noexcept { return object ? object.release() : PyFloat_FromDouble(value); }
};

// math.sqrt(var) for a variance held as a double, called whatever it is: nothing
// the module can see proves a built-in named math.sqrt to be the interpreter's own.
bool sqrt_of_double(double var, Spread& out) noexcept {
    Ref sqrt = lookup_sqrt();
    if (!sqrt) return false;
    Ref arg = Ref::steal(PyFloat_FromDouble(var));
    if (!arg) return false;
    PyObject* args[] = {arg.get()};
    out.object = Ref::steal(PyObject_Vectorcall(sqrt.get(), args, 1, nullptr));
    return static_cast<bool>(out.object);
}

enum class Walk { done, discarded, failed };

// Hands each entry of `scores` to `accept`, in iteration order, and classifies a
// failure of the iteration or of `accept`: TypeError and ValueError discard the
// whole list, anything else fails. An exact list is walked by index and its size
// re-read at each step, as its iterator does; each entry is held while `accept`
// runs, since a conversion may run code that changes the list. An exact list or
// tuple may be entered at index `start`, when the entries before it were read
// already without running any code. Pending signals are looked at on the way; a
// handler's exception is classified as any other raised during the walk.
template <class Accept>
Walk walk_scores(PyObject* scores, Accept&& accept, Py_ssize_t start = 0) noexcept {
    auto failure = [] { return clear_type_or_value_error() ? Walk::discarded : Walk::failed; };
    SignalCheck signals;
    if (PyList_CheckExact(scores) || PyTuple_CheckExact(scores)) {
        bool is_list = PyList_CheckExact(scores);
        for (Py_ssize_t i = start; i < compat::sequence_size(scores); ++i) {
            Ref entry = is_list ? compat::list_item_ref(scores, i) : Ref::borrow(PyTuple_GET_ITEM(scores, i));
            if (compat::kFreeThreaded && !entry) break;  // shortened by another thread meanwhile
            if (!signals.next() || !accept(entry.get())) return failure();
        }
        return Walk::done;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(scores));
    if (!iterator) return failure();
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get())))
        if (!signals.next() || !accept(entry.get())) return failure();
    return PyErr_Occurred() ? failure() : Walk::done;
}

// Copies the leading exact floats of `items` to `out`, adding them to `total`
// left to right; returns how many there were. Its own function, so that the
// running total stays in a register.
[[gnu::noinline]] Py_ssize_t read_exact_floats(PyObject* const* items, Py_ssize_t size, double* out,
                                               double& total) noexcept {
    double sum = total;
    Py_ssize_t i = 0;
    // Four at a time while all four are exact floats, for the loop's own count and
    // branch; the additions stay in order.
    for (; i + 4 <= size; i += 4) {
        PyObject* const* four = items + i;
        if (!(PyFloat_CheckExact(four[0]) && PyFloat_CheckExact(four[1]) && PyFloat_CheckExact(four[2]) &&
              PyFloat_CheckExact(four[3])))
            break;
        for (int j = 0; j < 4; ++j) {
            double v = PyFloat_AS_DOUBLE(four[j]);
            out[i + j] = v;
            sum += v;
        }
    }
    for (; i < size && PyFloat_CheckExact(items[i]); ++i) {
        double v = PyFloat_AS_DOUBLE(items[i]);
        out[i] = v;
        sum += v;
    }
    total = sum;
    return i;
}

// The sum, in order, of (v - mean) ** 2 over `vals`: x * x for every deviation,
// the platform pow's square where x * x is not certainly what it gives. False with
// the power's error set. A function of its own, not inlined: the scratch space here is not held while
// the scores are converted, when user code may call back into the module.
[[gnu::noinline]] bool sum_of_squares(const double* vals, Py_ssize_t count, double mean, double& total) noexcept {
    Scratch<double> squares;
    Scratch<std::int64_t> certain;
    if (!squares.reserve(count) || !certain.reserve(count)) return false;
    double* square = squares.resize(count);
    std::int64_t* sure = certain.resize(count);
    // A chunk at a time, with a look at pending signals in between.
    for (Py_ssize_t done = 0; done < count; done += kSignalInterval) {
        if (done > 0 && PyErr_CheckSignals() < 0) return false;
        auto chunk = static_cast<std::size_t>(std::min(kSignalInterval, count - done));
        int error = kernels::square_deviations({vals + done, chunk}, mean, {square + done, chunk},
                                               {sure + done, chunk});
        if (error != 0) {
            // The float power's exception for the errno its pow call left.
            errno = error;
            PyErr_SetFromErrno(error == ERANGE ? PyExc_OverflowError : PyExc_ValueError);
            return false;
        }
    }
    total = builtin_sum(square, count);
    return true;
}

// The direct computation on doubles, for an exact list or tuple with the genuine
// sum: that sum adds exact floats from zero in double precision (left to right, or
// compensated where the interpreter's sum is), so the sums, the true divisions and
// the comparison below give the values the Python objects would. Returns 1 with
// `result` set, 0 to go on, -1 on error.
int direct_std_on_doubles(PyObject* scores, Spread& result, int& line) noexcept {
    line = kConvertScores;
    Scratch<double, 128> vals;  // kept small: held while user code may call back in
    // Exact floats run no code, so the leading run of them is read straight off
    // the container, and summed on the way; the first other entry hands the rest
    // to the general walk. Read a chunk at a time, with a look at pending signals
    // in between: a handler may change the list, so its items are taken again.
    double total = 0.0;
    Py_ssize_t exact = 0;
    for (;;) {
        const Py_ssize_t size = compat::sequence_size(scores);
        if (exact >= size) break;
        if (exact > 0 && PyErr_CheckSignals() < 0) return clear_type_or_value_error() ? 0 : -1;
        // The chunk is read inside a list's critical section, as one with its length.
        compat::CriticalSection section(PyList_CheckExact(scores) ? scores : nullptr);
        if (Py_SIZE(scores) != size) continue;
        if (!vals.reserve(size)) return -1;
        PyObject** items = PySequence_Fast_ITEMS(scores);  // an exact list or tuple
        Py_ssize_t chunk = std::min(kSignalInterval, size - exact);
        Py_ssize_t read = read_exact_floats(items + exact, chunk, vals.resize(size) + exact, total);
        exact += read;
        vals.resize(exact);
        if (read < chunk) break;
    }
    if (exact < compat::sequence_size(scores)) {
        auto accept = [&vals, &total](PyObject* entry) {
            double v;
            if (!float_value(entry, v) || !vals.push(v)) return false;
            total += v;
            return true;
        };
        Walk walk = walk_scores(scores, accept, exact);
        if (walk == Walk::failed) return -1;
        if (walk == Walk::discarded) return 0;
    }
    if (vals.size() < 2) return 0;
    const auto count = static_cast<double>(vals.size());

    line = kMean;
    // `total` is the left-to-right sum gathered while reading.
    if (compat::sum_is_compensated()) total = kernels::compensated_sum({vals.begin(), vals.end()});
    double mean = total / count;

    line = kVariance;
    double square_total;
    if (!sum_of_squares(vals.begin(), vals.size(), mean, square_total)) return -1;
    double var = square_total / (count - 1.0);

    line = kSqrt;
    if (!(var > 0.0)) return 0;
    return sqrt_of_double(var, result) ? 1 : -1;
}

// The direct computation as written, on Python objects:
//   vals = [float(v) for v in scores]          (TypeError/ValueError: vals = [])
//   if len(vals) >= 2:
//       mean = sum(vals) / len(vals)
//       var = sum([(v - mean) ** 2 for v in vals]) / (len(vals) - 1)
//       if var > 0: return math.sqrt(var)
// Returns 1 with `result` set, 0 to go on, -1 on error.
int direct_std_literal(PyObject* scores, Spread& result, int& line) noexcept {
    line = kConvertScores;
    Ref vals = Ref::steal(PyList_New(0));
    if (!vals) return -1;
    auto accept = [&vals](PyObject* entry) {
        Ref converted = Ref::steal(PyNumber_Float(entry));
        return converted && PyList_Append(vals.get(), converted.get()) == 0;
    };
    Walk walk = walk_scores(scores, accept);
    if (walk == Walk::failed) return -1;
    if (walk == Walk::discarded || PyList_GET_SIZE(vals.get()) < 2) return 0;

    line = kMean;
    PyObject* sum_args[] = {vals.get()};
    Ref total = Ref::steal(PyObject_Vectorcall(state.sum.get(), sum_args, 1, nullptr));
    if (!total) return -1;
    Ref count = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(vals.get())));
    if (!count) return -1;
    Ref mean = Ref::steal(PyNumber_TrueDivide(total.get(), count.get()));
    if (!mean) return -1;

    line = kVariance;
    Ref two = Ref::steal(PyLong_FromLong(2));
    Ref squares = Ref::steal(PyList_New(0));
    if (!two || !squares) return -1;
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(vals.get()); ++i) {
        Ref v = Ref::borrow(PyList_GET_ITEM(vals.get(), i));
        if (!signals.next()) return -1;
        Ref deviation = Ref::steal(PyNumber_Subtract(v.get(), mean.get()));
        if (!deviation) return -1;
        Ref square = Ref::steal(PyNumber_Power(deviation.get(), two.get(), Py_None));
        if (!square || PyList_Append(squares.get(), square.get()) < 0) return -1;
    }
    sum_args[0] = squares.get();
    Ref square_total = Ref::steal(PyObject_Vectorcall(state.sum.get(), sum_args, 1, nullptr));
    if (!square_total) return -1;
    Ref denominator = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(vals.get()) - 1));
    if (!denominator) return -1;
    Ref var = Ref::steal(PyNumber_TrueDivide(square_total.get(), denominator.get()));
    if (!var) return -1;

    line = kSqrt;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return -1;
    int positive = PyObject_RichCompareBool(var.get(), zero.get(), Py_GT);
    if (positive <= 0) return positive;
    Ref sqrt = lookup_sqrt();
    if (!sqrt) return -1;
    PyObject* sqrt_args[] = {var.get()};
    result.object = Ref::steal(PyObject_Vectorcall(sqrt.get(), sqrt_args, 1, nullptr));
    return result.object ? 1 : -1;
}

// isinstance(scores, (list, tuple)): 1 or 0, -1 on error. isinstance tries list
// first, and reads __class__ only where the type test fails: a list, a list
// subclass and an exact tuple are answered without running code, and so is None
// (a missing key), whose type is immutable and finds object's own __class__.
// Anything else is asked as isinstance asks it, so that an object whose __class__
// reports one of them (a forwarding proxy) counts, a tuple subclass's own
// __class__ or __getattribute__ runs as it would, and errors propagate.
int is_list_or_tuple(PyObject* scores) noexcept {
    if (PyList_Check(scores) || PyTuple_CheckExact(scores)) return 1;
    if (scores == Py_None) return 0;
    int is_list = PyObject_IsInstance(scores, reinterpret_cast<PyObject*>(&PyList_Type));
    if (is_list != 0) return is_list;
    return PyObject_IsInstance(scores, reinterpret_cast<PyObject*>(&PyTuple_Type));
}

// The direct computation, for a list or tuple (subclasses and objects isinstance
// takes for one included) of at least 2 entries. Returns 1 with `result` set, 0 to
// go on with the back-calculation, -1 on error.
int direct_std(PyObject* scores, Spread& result, int& line) noexcept {
    line = kCheckScores;
    int listed = is_list_or_tuple(scores);
    if (listed <= 0) return listed;
    // An exact list's or tuple's length runs no code.
    bool exact = PyList_CheckExact(scores) || PyTuple_CheckExact(scores);
    Py_ssize_t length = exact ? compat::sequence_size(scores) : PyObject_Size(scores);
    if (length < 0) return -1;
    if (length < 2) return 0;
    if (state.sum_is_builtin && exact)
        return direct_std_on_doubles(scores, result, line);
    return direct_std_literal(scores, result, line);
}

// The back-calculation: (threshold - mean) / sigma on doubles, None unless
// positive. False with an exception set.
bool back_calculated_std(PyObject* params, PyObject* threshold, int& line, Spread& out) noexcept {
    // A TypeError or ValueError of the guarded conversions means no statistics.
    auto unusable = [&out] {
        if (!clear_type_or_value_error()) return false;
        out.set_none();
        return true;
    };
    line = kReadMean;
    Ref mean = get_param(params, strings.good_score_mean);
    if (!mean) return false;
    line = kReadSigma;
    Ref sigma = get_param(params, strings.sigma);
    if (!sigma) return false;

    double mean_f, sigma_f;
    line = kConvertMean;
    if (!float_value(mean.get(), mean_f)) return unusable();
    line = kConvertSigma;
    if (!float_value(sigma.get(), sigma_f)) return unusable();

    line = kTestSigma;
    if (sigma_f <= 0) {
        out.set_none();
        return true;
    }

    line = kBackCalculate;
    double threshold_f;
    if (!float_value(threshold, threshold_f)) return false;
    double std_f = (threshold_f - mean_f) / sigma_f;

    line = kTestStd;
    if (std_f > 0)
        out.set(std_f);
    else
        out.set_none();
    return true;
}

// The good-part standard deviation of one ROI:
//  1. read "good_scores";
//  2. for a list or tuple of at least 2 entries, the sample standard deviation of
//     their float values, when it is positive;
//  3. otherwise the back-calculation from "good_score_mean", "sigma" and threshold.
// False with an exception set.
bool std_spread(PyObject* params, PyObject* threshold, int& line, Spread& out) noexcept {
    line = kReadScores;
    Ref scores = get_param(params, strings.good_scores);
    if (!scores) return false;
    int found = direct_std(scores.get(), out, line);
    if (found < 0) return false;
    if (found > 0) return true;
    scores.reset();
    return back_calculated_std(params, threshold, line, out);
}

PyObject* std_from_params_body(PyObject* const* args, int& line) noexcept {
    Spread spread;
    if (!std_spread(args[0], args[1], line, spread)) return nullptr;
    return spread.release();
}

// --- z_of -------------------------------------------------------------------------

enum ZLine : int { kZReadMean = 1, kZConvertMean, kZStd, kZTestStd, kZDivide };

constexpr const char z_doc[] = "이 ROI 의 점수를 자기 분포 기준 z 로. 통계가 없으면 None.";

constexpr Param z_params[] = {{"score", "float"}, {"params", "dict[str, Any]"}, {"threshold", "float"}};

// (score - good-part mean) / good-part standard deviation, or None:
//  1. read "good_score_mean" and convert it (unusable: None at once);
//  2. std = std_from_params(params, threshold), found by name now;
//  3. a false std gives None;
//  4. convert the score and divide its deviation by the std object.
PyObject* z_of_body(PyObject* const* args, int& line) noexcept {
    PyObject* score = args[0];
    PyObject* params = args[1];
    PyObject* threshold = args[2];

    line = kZReadMean;
    Ref mean = get_param(params, strings.good_score_mean);
    if (!mean) return nullptr;
    line = kZConvertMean;
    double mean_f;
    if (!float_value(mean.get(), mean_f)) return none_if_unusable();
    mean.reset();

    line = kZStd;
    Ref function = lookup_global(strings.std_from_params, &remembered.std_from_params);
    if (!function) return nullptr;
    Spread spread;
    if (is_function_of(function.get(), std_from_params_spec)) {
        // The module's own std_from_params, run as its call would run it.
        auto run = [&](int& std_line) { return std_spread(params, threshold, std_line, spread); };
        if (!run_as_call_of(std_from_params_spec, run)) return nullptr;
    } else {
        // One free slot in front lets a bound callee prepend its self.
        PyObject* call_args[] = {nullptr, params, threshold};
        spread.object = Ref::steal(
            PyObject_Vectorcall(function.get(), call_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!spread.object) return nullptr;
    }
    function.reset();

    line = kZTestStd;
    double std_f = spread.value;  // a double computed here is positive
    PyObject* std_obj = spread.object.get();
    if (std_obj) {
        if (std_obj == Py_None) Py_RETURN_NONE;
        int usable = PyFloat_CheckExact(std_obj) ? PyFloat_AS_DOUBLE(std_obj) != 0.0 : PyObject_IsTrue(std_obj);
        if (usable < 0) return nullptr;
        if (!usable) Py_RETURN_NONE;
        if (PyFloat_CheckExact(std_obj)) std_f = PyFloat_AS_DOUBLE(std_obj);
    }

    line = kZDivide;
    double score_f;
    if (!float_value(score, score_f)) return nullptr;
    double deviation = score_f - mean_f;
    // A nonzero double divides as float division does, without the operand objects.
    if (!std_obj || PyFloat_CheckExact(std_obj)) return PyFloat_FromDouble(deviation / std_f);
    Ref numerator = Ref::steal(PyFloat_FromDouble(deviation));
    if (!numerator) return nullptr;
    return PyNumber_TrueDivide(numerator.get(), std_obj);
}

}  // namespace

bool make_normalise_strings() noexcept { return make_strings_once(strings, kStrings); }

void forget_normalise_lookups() noexcept {
    remembered.math.forget();
    remembered.std_from_params.forget();
    remembered.sqrt_in_math.forget();
}

const FunctionSpec std_from_params_spec = {
    "std_from_params", "std_from_params", std_doc, "float | None", std_params, std_from_params_body, kTestStd,
};

const FunctionSpec z_of_spec = {
    "z_of", "z_of", z_doc, "float | None", z_params, z_of_body, kZDivide,
};

}  // namespace dorla

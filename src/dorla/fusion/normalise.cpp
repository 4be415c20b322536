// std_from_params and z_of: an ROI score normalised against its own good-part distribution.
#include "normalise.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace dorla {
namespace {

// --- Shared helpers -------------------------------------------------------------

// params.get(key). An exact dict is read directly: dict.get does the same lookup,
// and a dict instance has no attribute that could shadow it.
Ref get_param(PyObject* params, PyObject* key) noexcept {
    if (PyDict_CheckExact(params)) {
        PyObject* found = PyDict_GetItemWithError(params, key);
        if (!found) {
            if (PyErr_Occurred()) return Ref();
            found = Py_None;
        }
        return Ref::borrow(found);
    }
    PyObject* args[] = {params, key};
    return Ref::steal(PyObject_VectorcallMethod(state.str.get, args, 2, nullptr));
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
    if (!pending_is_type_or_value_error()) return nullptr;
    PyErr_Clear();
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

// The exponent of the square, read at run time: a constant 2.0 lets the compiler
// turn pow into a multiplication, which rounds differently from the platform pow
// that float ** 2 calls.
volatile double square_exponent = 2.0;

// d ** 2 as the float power computes it: the special values first, then the
// platform pow, whose range error becomes the same OverflowError.
bool float_square(double d, double& out) noexcept {
    if (std::isnan(d)) {
        out = d;
        return true;
    }
    if (std::isinf(d) || d == 0.0) {
        out = std::fabs(d);
        return true;
    }
    double base = std::fabs(d);
    if (base == 1.0) {
        out = 1.0;
        return true;
    }
    errno = 0;
    out = std::pow(base, square_exponent);
    if (errno == 0) {
        if (out == HUGE_VAL || out == -HUGE_VAL) errno = ERANGE;
    } else if (errno == ERANGE && out == 0.0) {
        errno = 0;  // underflow to zero is no error
    }
    if (errno == 0) return true;
    PyErr_SetFromErrno(errno == ERANGE ? PyExc_OverflowError : PyExc_ValueError);
    return false;
}

// The math module's own sqrt, once one has been seen; held so that its address
// stays its own.
Held genuine_sqrt;

// True when `function` is math.sqrt itself: a built-in whose method entry lies in
// the method table of the module named "math".
bool is_genuine_sqrt(PyObject* function) noexcept {
    if (function == genuine_sqrt.get()) return true;
    if (!PyCFunction_CheckExact(function)) return false;
    auto* builtin = reinterpret_cast<PyCFunctionObject*>(function);
    PyObject* owner = builtin->m_self;
    if (!owner || !PyModule_Check(owner)) return false;
    PyModuleDef* def = PyModule_GetDef(owner);
    if (!def || !def->m_name || std::strcmp(def->m_name, "math") != 0 || !def->m_methods) return false;
    for (PyMethodDef* entry = def->m_methods; entry->ml_name; ++entry) {
        if (entry == builtin->m_ml && std::strcmp(entry->ml_name, "sqrt") == 0) {
            genuine_sqrt.set(Ref::borrow(function));
            return true;
        }
    }
    return false;
}

// math.sqrt, looked up through the module-level name `math` now.
Ref lookup_sqrt() noexcept {
    Ref math = lookup_global(state.str.math);
    if (!math) return Ref();
    return Ref::steal(PyObject_GetAttr(math.get(), state.str.sqrt));
}

// math.sqrt(var) for a variance held as a double. The genuine sqrt is the
// correctly rounded square root, so it is taken here without a float object.
Ref sqrt_of_double(double var) noexcept {
    Ref sqrt = lookup_sqrt();
    if (!sqrt) return Ref();
    if (is_genuine_sqrt(sqrt.get())) return Ref::steal(PyFloat_FromDouble(std::sqrt(var)));
    Ref arg = Ref::steal(PyFloat_FromDouble(var));
    if (!arg) return Ref();
    PyObject* args[] = {arg.get()};
    return Ref::steal(PyObject_Vectorcall(sqrt.get(), args, 1, nullptr));
}

enum class Walk { done, discarded, failed };

// Hands each entry of `scores` to `accept`, in iteration order, and classifies a
// failure of the iteration or of `accept`: TypeError and ValueError discard the
// whole list, anything else fails. An exact list is walked by index and its size
// re-read at each step, as its iterator does; each entry is held while `accept`
// runs, since a conversion may run code that changes the list.
template <class Accept>
Walk walk_scores(PyObject* scores, Accept&& accept) noexcept {
    auto failure = [] {
        if (!pending_is_type_or_value_error()) return Walk::failed;
        PyErr_Clear();
        return Walk::discarded;
    };
    if (PyList_CheckExact(scores) || PyTuple_CheckExact(scores)) {
        bool is_list = PyList_CheckExact(scores);
        for (Py_ssize_t i = 0; i < Py_SIZE(scores); ++i) {
            Ref entry = Ref::borrow(is_list ? PyList_GET_ITEM(scores, i) : PyTuple_GET_ITEM(scores, i));
            if (!accept(entry.get())) return failure();
        }
        return Walk::done;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(scores));
    if (!iterator) return failure();
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get())))
        if (!accept(entry.get())) return failure();
    return PyErr_Occurred() ? failure() : Walk::done;
}

// The direct computation on doubles, for an exact list or tuple with the genuine
// sum: that sum adds exact floats left to right from zero in double precision, so
// the sums, the true divisions and the comparison below give the values the
// Python objects would. Returns 1 with `result` set, 0 to go on, -1 on error.
int direct_std_on_doubles(PyObject* scores, Ref& result, int& line) noexcept {
    line = kConvertScores;
    std::vector<double> vals;
    try {
        vals.reserve(static_cast<size_t>(Py_SIZE(scores)));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    auto accept = [&vals](PyObject* entry) {
        double v;
        if (!float_value(entry, v)) return false;
        try {
            vals.push_back(v);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    };
    Walk walk = walk_scores(scores, accept);
    if (walk == Walk::failed) return -1;
    if (walk == Walk::discarded || vals.size() < 2) return 0;
    const auto count = static_cast<double>(vals.size());

    line = kMean;
    double total = 0.0;
    for (double v : vals) total += v;
    double mean = total / count;

    line = kVariance;
    double squares = 0.0;
    for (double v : vals) {
        double square;
        if (!float_square(v - mean, square)) return -1;
        squares += square;
    }
    double var = squares / (count - 1.0);

    line = kSqrt;
    if (!(var > 0.0)) return 0;
    result = sqrt_of_double(var);
    return result ? 1 : -1;
}

// The direct computation as written, on Python objects:
//   vals = [float(v) for v in scores]          (TypeError/ValueError: vals = [])
//   if len(vals) >= 2:
//       mean = sum(vals) / len(vals)
//       var = sum([(v - mean) ** 2 for v in vals]) / (len(vals) - 1)
//       if var > 0: return math.sqrt(var)
// Returns 1 with `result` set, 0 to go on, -1 on error.
int direct_std_literal(PyObject* scores, Ref& result, int& line) noexcept {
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
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(vals.get()); ++i) {
        Ref v = Ref::borrow(PyList_GET_ITEM(vals.get(), i));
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
    result = Ref::steal(PyObject_Vectorcall(sqrt.get(), sqrt_args, 1, nullptr));
    return result ? 1 : -1;
}

// Step 2, entered for a list or tuple (subclasses included) of at least 2 entries.
// Returns 1 with `result` set, 0 to go on with the back-calculation, -1 on error.
int direct_std(PyObject* scores, Ref& result, int& line) noexcept {
    line = kCheckScores;
    if (!PyList_Check(scores) && !PyTuple_Check(scores)) return 0;
    Py_ssize_t length = PyObject_Size(scores);
    if (length < 0) return -1;
    if (length < 2) return 0;
    if (state.sum_is_builtin && (PyList_CheckExact(scores) || PyTuple_CheckExact(scores)))
        return direct_std_on_doubles(scores, result, line);
    return direct_std_literal(scores, result, line);
}

// Steps 3 to 7: (threshold - mean) / sigma on doubles, None unless positive.
PyObject* back_calculated_std(PyObject* params, PyObject* threshold, int& line) noexcept {
    line = kReadMean;
    Ref mean = get_param(params, state.str.good_score_mean);
    if (!mean) return nullptr;
    line = kReadSigma;
    Ref sigma = get_param(params, state.str.sigma);
    if (!sigma) return nullptr;

    double mean_f, sigma_f;
    line = kConvertMean;
    if (!float_value(mean.get(), mean_f)) return none_if_unusable();
    line = kConvertSigma;
    if (!float_value(sigma.get(), sigma_f)) return none_if_unusable();

    line = kTestSigma;
    if (sigma_f <= 0) Py_RETURN_NONE;

    line = kBackCalculate;
    double threshold_f;
    if (!float_value(threshold, threshold_f)) return nullptr;
    double std_f = (threshold_f - mean_f) / sigma_f;

    line = kTestStd;
    if (std_f > 0) return PyFloat_FromDouble(std_f);
    Py_RETURN_NONE;
}

// The good-part standard deviation of one ROI:
//  1. read "good_scores";
//  2. for a list or tuple of at least 2 entries, the sample standard deviation of
//     their float values, when it is positive;
//  3. otherwise the back-calculation from "good_score_mean", "sigma" and threshold.
PyObject* std_from_params_body(PyObject* const* args, int& line) noexcept {
    PyObject* params = args[0];
    PyObject* threshold = args[1];
    line = kReadScores;
    Ref scores = get_param(params, state.str.good_scores);
    if (!scores) return nullptr;
    Ref direct;
    int found = direct_std(scores.get(), direct, line);
    if (found < 0) return nullptr;
    if (found > 0) return direct.release();
    scores.reset();
    return back_calculated_std(params, threshold, line);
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
    Ref mean = get_param(params, state.str.good_score_mean);
    if (!mean) return nullptr;
    line = kZConvertMean;
    double mean_f;
    if (!float_value(mean.get(), mean_f)) return none_if_unusable();
    mean.reset();

    line = kZStd;
    Ref function = lookup_global(state.str.std_from_params);
    if (!function) return nullptr;
    // One free slot in front lets a bound callee prepend its self.
    PyObject* call_args[] = {nullptr, params, threshold};
    Ref spread = Ref::steal(
        PyObject_Vectorcall(function.get(), call_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!spread) return nullptr;
    function.reset();

    line = kZTestStd;
    PyObject* std_obj = spread.get();
    if (std_obj == Py_None) Py_RETURN_NONE;
    int usable = PyFloat_CheckExact(std_obj) ? PyFloat_AS_DOUBLE(std_obj) != 0.0 : PyObject_IsTrue(std_obj);
    if (usable < 0) return nullptr;
    if (!usable) Py_RETURN_NONE;

    line = kZDivide;
    double score_f;
    if (!float_value(score, score_f)) return nullptr;
    double deviation = score_f - mean_f;
    // A nonzero exact float divides as float division does, without the operand object.
    if (PyFloat_CheckExact(std_obj)) return PyFloat_FromDouble(deviation / PyFloat_AS_DOUBLE(std_obj));
    Ref numerator = Ref::steal(PyFloat_FromDouble(deviation));
    if (!numerator) return nullptr;
    return PyNumber_TrueDivide(numerator.get(), std_obj);
}

}  // namespace

const FunctionSpec std_from_params_spec = {
    "std_from_params", "std_from_params", std_doc, "float | None", std_params, std_from_params_body,
};

const FunctionSpec z_of_spec = {
    "z_of", "z_of", z_doc, "float | None", z_params, z_of_body,
};

}  // namespace dorla

// part_score: the largest z ("max") or the mean of the k largest ("topk").
#include "bodies/score.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "bodies/float_sum.hpp"
#include "frame/compat.hpp"
#include "frame/scratch.hpp"
#include "frame/state.hpp"
#include "frame/interned_strings.hpp"

namespace dorla {
namespace {

// The strings part_score uses: the mode it compares with and the keyword it
// hands to sorted.
#define DORLA_SCORE_STRINGS(X) \
    X(max, "max")              \
    X(topk, "topk")            \
    X(reverse, "reverse")

// Made from the strings at load.
struct ScoreConstants {
    PyObject* reverse_kwnames = nullptr;  // ("reverse",)
};

DORLA_INTERNED_STRINGS(DORLA_SCORE_STRINGS, ScoreConstants);

// Statement numbers reported in traceback entries.
enum ScoreLine : int { kStart = 1, kSort, kTestEmpty, kTestMode, kCount, kPickK, kClampK, kMeanOfTop, kFirst };

constexpr Param params[] = {
    {"zs", "Iterable[float]"},
    {"mode", "str", ParamKind::positional_or_keyword, "max"},
    {"topk", "int", ParamKind::positional_or_keyword, nullptr, "DEFAULT_TOPK"},
};

constexpr const char doc[] =
    "여러 ROI 의 z 를 물체 점수 하나로.\n"
    "\n"
    "    `max` 는 가장 나쁜 한 곳을 본다 — 국부 결함이 목적이면 이쪽이다.\n"
    "    `topk` 는 상위 k 개의 평균이라 **여러 곳이 함께 나빠지는 것**에 민감하다.\n"
    "    한 곳이 우연히 튀는 것에는 덜 흔들린다.\n"
    "    ";

// Elements that can be walked without running user code: the items of an exact
// list or tuple, or the values of a dict. `size` is -1 for any other input.
struct Plain {
    PyObject* const* items = nullptr;
    PyObject* dict = nullptr;
    Py_ssize_t size = -1;
    PyObject* first_max = nullptr;  // of a dict's values, when known: see FirstMaxOfStoredFloats
};

Plain plain_dict_values(PyObject* dict, PyObject* first_max = nullptr) noexcept {
    return {nullptr, dict, PyDict_GET_SIZE(dict), first_max};
}

// zs as a Plain: an exact list or tuple, or an exact view of a dict's values.
// Read inside the critical section of the container it walks (guarded_container).
Plain plain_source(PyObject* zs) noexcept {
    if (PyList_CheckExact(zs) || PyTuple_CheckExact(zs))
        return {PySequence_Fast_ITEMS(zs), nullptr, PySequence_Fast_GET_SIZE(zs)};
    if (Py_IS_TYPE(zs, &PyDictValues_Type)) {
        PyObject* dict = compat::dict_of_view(zs);
        if (dict) return plain_dict_values(dict);
    }
    return {};
}

// The list or dict whose storage a walk of `zs` as a Plain reads, so that another
// thread cannot change it meanwhile; nullptr when there is none (a tuple, which
// cannot change, or an input walked through its iterator).
PyObject* guarded_container(PyObject* zs) noexcept {
    if (PyList_CheckExact(zs)) return zs;
    if (Py_IS_TYPE(zs, &PyDictValues_Type)) return compat::dict_of_view(zs);
    return nullptr;
}

// Hands each element to `visit` with its value, in order, as long as every
// element is an exact float other than NaN; false at the first that is not.
// Nothing here runs user code, so the elements stay put (and other threads stay
// out, with the caller holding the container's critical section).
template <class Visit>
bool for_each_plain_float(const Plain& source, Visit&& visit) noexcept {
    auto accept = [&visit](PyObject* item) {
        if (!PyFloat_CheckExact(item)) return false;
        double value = PyFloat_AS_DOUBLE(item);
        if (std::isnan(value)) return false;
        visit(item, value);
        return true;
    };
    if (!source.dict) {  // a list or tuple (an empty list has no item array)
        for (Py_ssize_t i = 0; i < source.size; ++i)
            if (!accept(source.items[i])) return false;
        return true;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(source.dict, &pos, &key, &value))
        if (!accept(value)) return false;
    return true;
}

// The first of the largest items (borrowed) of a list or tuple of n > 0 exact
// floats without NaN; nullptr at the first item that is not one. Its own loop,
// since it is the hot path of the default mode.
PyObject* first_max_item(PyObject* const* items, Py_ssize_t n) noexcept {
    PyObject* best = items[0];
    if (!PyFloat_CheckExact(best)) return nullptr;
    double best_value = PyFloat_AS_DOUBLE(best);
    if (std::isnan(best_value)) return nullptr;
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject* item = items[i];
        if (!PyFloat_CheckExact(item)) return nullptr;
        double value = PyFloat_AS_DOUBLE(item);
        // One comparison for both: it holds for a larger value and for NaN.
        if (!(value <= best_value)) [[unlikely]] {
            if (std::isnan(value)) return nullptr;
            best = item;
            best_value = value;
        }
    }
    return best;
}

// The k largest values seen, in descending order, for a small k: one pass with an
// insertion where a value beats the smallest kept.
class SmallTop {
public:
    static constexpr Py_ssize_t kLimit = 64;
    explicit SmallTop(Py_ssize_t k) noexcept : k_(k) {}
    void add(double value) noexcept {
        if (size_ == k_) {
            if (!(value > top_[size_ - 1])) return;
            --size_;
        }
        Py_ssize_t i = size_++;
        for (; i > 0 && value > top_[i - 1]; --i) top_[i] = top_[i - 1];
        top_[i] = value;
    }
    const double* begin() const noexcept { return top_; }
    const double* end() const noexcept { return top_ + size_; }

private:
    Py_ssize_t k_;
    Py_ssize_t size_ = 0;
    double top_[kLimit];
};

// sum() of the k largest, largest first, from the integer 0 (0 + v is 0.0 + v), added
// as the running interpreter's sum adds them, over values whose order among equals
// cannot change the sum: equal doubles are the same number, and zeros of either
// sign add to the same total (the compensation included).
bool sum_of_largest(const Plain& zs, Py_ssize_t n, Py_ssize_t k, double& total) noexcept {
    total = 0.0;
    if (k <= SmallTop::kLimit) {
        SmallTop top(k);
        if (!for_each_plain_float(zs, [&top](PyObject*, double value) { top.add(value); })) return false;
        total = builtin_sum(top.begin(), top.end() - top.begin());
        return true;
    }
    Scratch<double> values;
    if (!values.reserve(n)) return false;  // MemoryError is left for the caller to see
    double* out = values.resize(n);
    Py_ssize_t i = 0;
    if (!for_each_plain_float(zs, [out, &i](PyObject*, double value) { out[i++] = value; })) return false;
    double* kth = out + (k - 1);
    std::nth_element(out, kth, out + n, std::greater<>());
    std::sort(out, kth + 1, std::greater<>());
    total = builtin_sum(out, k);
    return true;
}

// Exact floats without NaN, an exact str mode and (for "topk") an exact int topk,
// with the genuine sorted and sum: the result the literal steps give, computed on
// doubles. False when the inputs need the literal steps (or, with MemoryError
// set, when there was no room). Inlined into both entries: it is the whole of a usual call.
[[gnu::always_inline]] inline bool fast_part_score(const Plain& zs, PyObject* mode, PyObject* topk,
                                                   Ref& result) noexcept {
    if (!state.sorted_is_builtin || !PyUnicode_CheckExact(mode)) return false;
    Py_ssize_t n = zs.size;
    if (n < 0) return false;
    // Both constants are interned, as the default mode is: identity settles the usual cases.
    bool use_topk = mode == strings.topk || (mode != strings.max && PyUnicode_Compare(mode, strings.topk) == 0);
    if (use_topk && (!PyLong_CheckExact(topk) || !state.sum_is_builtin)) return false;
    if (n == 0) {
        // Checked as every element would be: there are none.
        result = Ref::steal(PyFloat_FromDouble(0.0));
        return true;
    }
    if (!use_topk) {
        // The first of equal largest values, as the stable descending sort puts first.
        if (!zs.dict) {
            PyObject* best = first_max_item(zs.items, n);
            if (best) result = Ref::borrow(best);
            return best != nullptr;
        }
        if (zs.first_max) {
            result = Ref::borrow(zs.first_max);
            return true;
        }
        PyObject* best = nullptr;
        double best_value = 0.0;
        auto keep_first_max = [&best, &best_value](PyObject* item, double value) {
            if (!best || value > best_value) {
                best = item;
                best_value = value;
            }
        };
        if (!for_each_plain_float(zs, keep_first_max)) return false;
        result = Ref::borrow(best);
        return true;
    }
    int overflow = 0;
    long long t = PyLong_AsLongLongAndOverflow(topk, &overflow);
    long long k = overflow > 0 ? n : overflow < 0 ? 1 : std::min<long long>(n, t);
    if (k < 1) k = 1;
    double total;
    if (!sum_of_largest(zs, n, static_cast<Py_ssize_t>(k), total)) return false;
    result = Ref::steal(PyFloat_FromDouble(total / static_cast<double>(k)));
    return true;
}

// The steps as written, on Python objects:
//   vals = sorted((float(z) for z in zs), reverse=True)
//   if not vals: return 0.0
//   if mode == "topk":
//       n = len(vals); t = int(topk); k = n if n < t else t
//       if not k > 1: k = 1
//       return sum(vals[:k]) / k
//   return vals[0]
PyObject* literal_part_score(PyObject* zs, PyObject* mode, PyObject* topk, int& line) noexcept {
    line = kSort;
    Ref iterator = Ref::steal(PyObject_GetIter(zs));
    if (!iterator) return nullptr;
    Ref converted = Ref::steal(PyList_New(0));
    if (!converted) return nullptr;
    SignalCheck signals;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!signals.next()) return nullptr;
        Ref value = Ref::steal(PyNumber_Float(item.get()));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) stop_iteration_to_runtime_error();
            return nullptr;
        }
        if (PyList_Append(converted.get(), value.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    iterator.reset();
    PyObject* sort_args[] = {converted.get(), Py_True};
    Ref vals = Ref::steal(PyObject_Vectorcall(state.sorted.get(), sort_args, 1, strings.reverse_kwnames));
    if (!vals) return nullptr;
    converted.reset();

    line = kTestEmpty;
    int nonempty = PyObject_IsTrue(vals.get());
    if (nonempty < 0) return nullptr;
    if (!nonempty) return PyFloat_FromDouble(0.0);

    line = kTestMode;
    Ref is_topk = Ref::steal(PyObject_RichCompare(mode, strings.topk, Py_EQ));
    if (!is_topk) return nullptr;
    int use_topk = PyObject_IsTrue(is_topk.get());
    if (use_topk < 0) return nullptr;
    if (!use_topk) {
        line = kFirst;
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!zero) return nullptr;
        return PyObject_GetItem(vals.get(), zero.get());
    }

    line = kCount;
    Py_ssize_t length = PyObject_Size(vals.get());
    if (length < 0) return nullptr;
    Ref n = Ref::steal(PyLong_FromSsize_t(length));
    if (!n) return nullptr;
    Ref t = Ref::steal(PyNumber_Long(topk));
    if (!t) return nullptr;
    line = kPickK;
    int n_smaller = PyObject_RichCompareBool(n.get(), t.get(), Py_LT);
    if (n_smaller < 0) return nullptr;
    Ref k = Ref::borrow(n_smaller ? n.get() : t.get());
    line = kClampK;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return nullptr;
    int above_one = PyObject_RichCompareBool(k.get(), one.get(), Py_GT);
    if (above_one < 0) return nullptr;
    if (!above_one) k = std::move(one);
    line = kMeanOfTop;
    Py_ssize_t count = PyLong_AsSsize_t(k.get());  // 1 <= k <= n here
    if (count == -1 && PyErr_Occurred()) return nullptr;
    Ref top = Ref::steal(PySequence_GetSlice(vals.get(), 0, count));
    if (!top) return nullptr;
    PyObject* sum_args[] = {top.get()};
    Ref total = Ref::steal(PyObject_Vectorcall(state.sum.get(), sum_args, 1, nullptr));
    if (!total) return nullptr;
    return PyNumber_TrueDivide(total.get(), k.get());
}

// Every case: the fast path where the inputs allow it, else the literal steps.
// The fast path runs no user code, and holds the critical section of what it walks.
[[gnu::noinline]] PyObject* part_score_general(PyObject* const* args, int& line) noexcept {
    Ref result;
    bool done;
    {
        compat::CriticalSection section(guarded_container(args[0]));
        done = fast_part_score(plain_source(args[0]), args[1], args[2], result);
    }
    if (done) return result.release();
    if (PyErr_Occurred()) return nullptr;
    return literal_part_score(args[0], args[1], args[2], line);
}

// The usual call first, with little to set up: the default mode (the interned
// constant itself) on a nonempty exact list or tuple of exact floats, which
// fast_part_score settles the same way. Anything else, a failed walk included,
// goes to the general entry, whose walk reads the same unchanged items again.
PyObject* part_score_body(PyObject* const* args, int& line) noexcept {
    PyObject* zs = args[0];
    if (args[1] == strings.max && state.sorted_is_builtin && (PyList_CheckExact(zs) || PyTuple_CheckExact(zs))) {
        compat::CriticalSection section(PyList_CheckExact(zs) ? zs : nullptr);
        if (Py_SIZE(zs) > 0) {
            PyObject* best = first_max_item(PySequence_Fast_ITEMS(zs), Py_SIZE(zs));
            if (best) return Ref::borrow(best).release();
        }
    }
    return part_score_general(args, line);
}

}  // namespace

bool make_score_strings() noexcept {
    return make_strings_once(strings, kStrings, [](Strings& made) noexcept {
        made.reverse_kwnames = PyTuple_Pack(1, made.reverse);
        return made.reverse_kwnames != nullptr;
    });
}

PyObject* part_score_of_values(PyObject* dict, PyObject* mode, PyObject* topk, int& line,
                               FirstMaxOfStoredFloats first_max) noexcept {
    line = kStart;
    Ref result;
    bool done;
    {
        compat::CriticalSection section(dict);
        done = fast_part_score(plain_dict_values(dict, first_max.item()), mode, topk, result);
    }
    if (done) return result.release();
    if (PyErr_Occurred()) return nullptr;
    Ref values = Ref::steal(compat::new_values_view(dict));
    if (!values) return nullptr;
    return literal_part_score(values.get(), mode, topk, line);
}

const FunctionSpec part_score_spec = {
    "part_score", "part_score", doc, "float", params, part_score_body, kFirst,
};

}  // namespace dorla

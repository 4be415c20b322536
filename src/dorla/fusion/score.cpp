// part_score: the largest z ("max") or the mean of the k largest ("topk").
#include "score.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <vector>

namespace dorla {
namespace {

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

// Collects the items of an exact list or tuple, or the values of the dict behind an
// exact values view, when every one is an exact, non-NaN float: inputs walked
// without running user code. The pointers are borrowed; no user code runs while
// they are used. False otherwise.
bool collect_plain_floats(PyObject* zs, std::vector<PyObject*>& out) {
    auto accept = [&out](PyObject* item) {
        if (!PyFloat_CheckExact(item) || std::isnan(PyFloat_AS_DOUBLE(item))) return false;
        out.push_back(item);
        return true;
    };
    if (PyList_CheckExact(zs) || PyTuple_CheckExact(zs)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(zs);
        PyObject** items = PySequence_Fast_ITEMS(zs);
        out.reserve(static_cast<size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i)
            if (!accept(items[i])) return false;
        return true;
    }
    if (Py_IS_TYPE(zs, &PyDictValues_Type)) {
        PyObject* dict = reinterpret_cast<PyObject*>(reinterpret_cast<_PyDictViewObject*>(zs)->dv_dict);
        if (!dict) return false;
        out.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value))
            if (!accept(value)) return false;
        return true;
    }
    return false;
}

// Exact floats without NaN, an exact str mode and (for "topk") an exact int topk,
// with the genuine sorted and sum: the result the literal steps give, computed on
// doubles. Returns false when the inputs need the literal steps.
bool fast_part_score(PyObject* zs, PyObject* mode, PyObject* topk, Ref& result) {
    if (!state.sorted_is_builtin || !PyUnicode_CheckExact(mode)) return false;
    bool use_topk = mode == state.str.topk || PyUnicode_Compare(mode, state.str.topk) == 0;
    if (use_topk && (!PyLong_CheckExact(topk) || !state.sum_is_builtin)) return false;
    std::vector<PyObject*> items;
    if (!collect_plain_floats(zs, items)) return false;
    if (items.empty()) {
        result = Ref::steal(PyFloat_FromDouble(0.0));
        return true;
    }
    // The first of equal largest values, as the stable descending sort puts first.
    auto first_max = [&items] {
        PyObject* best = items[0];
        for (PyObject* item : items)
            if (PyFloat_AS_DOUBLE(item) > PyFloat_AS_DOUBLE(best)) best = item;
        return best;
    };
    if (!use_topk) {
        result = Ref::borrow(first_max());
        return true;
    }
    int overflow = 0;
    long long t = PyLong_AsLongLongAndOverflow(topk, &overflow);
    long long n = static_cast<long long>(items.size());
    long long k = overflow > 0 ? n : overflow < 0 ? 1 : std::min(n, t);
    if (k < 1) k = 1;
    // sum() starts from the integer 0: 0 + v is 0.0 + v, then plain additions.
    double total = 0.0;
    if (k == 1) {
        total += PyFloat_AS_DOUBLE(first_max());
    } else {
        std::vector<double> values(items.size());
        std::transform(items.begin(), items.end(), values.begin(),
                       [](PyObject* item) { return PyFloat_AS_DOUBLE(item); });
        auto kth = values.begin() + (k - 1);
        std::nth_element(values.begin(), kth, values.end(), std::greater<>());
        std::sort(values.begin(), kth + 1, std::greater<>());
        for (auto it = values.begin(); it != kth + 1; ++it) total += *it;
    }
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
    line = 2;
    Ref iterator = Ref::steal(PyObject_GetIter(zs));
    if (!iterator) return nullptr;
    Ref converted = Ref::steal(PyList_New(0));
    if (!converted) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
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
    Ref vals = Ref::steal(PyObject_Vectorcall(state.sorted.get(), sort_args, 1, state.kwnames_reverse.get()));
    if (!vals) return nullptr;
    converted.reset();

    line = 3;
    int nonempty = PyObject_IsTrue(vals.get());
    if (nonempty < 0) return nullptr;
    if (!nonempty) return PyFloat_FromDouble(0.0);

    line = 4;
    Ref is_topk = Ref::steal(PyObject_RichCompare(mode, state.str.topk, Py_EQ));
    if (!is_topk) return nullptr;
    int use_topk = PyObject_IsTrue(is_topk.get());
    if (use_topk < 0) return nullptr;
    if (!use_topk) {
        line = 9;
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!zero) return nullptr;
        return PyObject_GetItem(vals.get(), zero.get());
    }

    line = 5;
    Py_ssize_t length = PyObject_Size(vals.get());
    if (length < 0) return nullptr;
    Ref n = Ref::steal(PyLong_FromSsize_t(length));
    if (!n) return nullptr;
    Ref t = Ref::steal(PyNumber_Long(topk));
    if (!t) return nullptr;
    line = 6;
    int n_smaller = PyObject_RichCompareBool(n.get(), t.get(), Py_LT);
    if (n_smaller < 0) return nullptr;
    Ref k = Ref::borrow(n_smaller ? n.get() : t.get());
    line = 7;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return nullptr;
    int above_one = PyObject_RichCompareBool(k.get(), one.get(), Py_GT);
    if (above_one < 0) return nullptr;
    if (!above_one) k = std::move(one);
    line = 8;
    Py_ssize_t count = PyLong_AsSsize_t(k.get());  // 1 <= k <= n here
    if (count == -1 && PyErr_Occurred()) return nullptr;
    Ref top = Ref::steal(PySequence_GetSlice(vals.get(), 0, count));
    if (!top) return nullptr;
    PyObject* sum_args[] = {top.get()};
    Ref total = Ref::steal(PyObject_Vectorcall(state.sum.get(), sum_args, 1, nullptr));
    if (!total) return nullptr;
    return PyNumber_TrueDivide(total.get(), k.get());
}

PyObject* part_score_body(PyObject* const* args, int& line) noexcept {
    try {
        Ref result;
        if (fast_part_score(args[0], args[1], args[2], result)) return result.release();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return literal_part_score(args[0], args[1], args[2], line);
}

}  // namespace

const FunctionSpec part_score_spec = {
    "part_score", "part_score", doc, "float", params, part_score_body,
};

}  // namespace dorla

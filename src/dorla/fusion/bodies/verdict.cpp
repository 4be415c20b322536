// fuse: pooled z values, hard verdicts for results without z, one object threshold.
#include "bodies/verdict.hpp"

#include <cmath>

#include "bodies/record.hpp"
#include "bodies/score.hpp"
#include "frame/compat.hpp"
#include "frame/state.hpp"
#include "frame/interned_strings.hpp"

namespace dorla {
namespace {

// The strings fuse uses: the attributes and keys it reads from each result, the
// verdict text it compares with, the module-level names it calls and the
// keywords it hands to a replaced part_score.
#define DORLA_VERDICT_STRINGS(X) \
    X(details, "details")        \
    X(z, "z")                    \
    X(get, "get")                \
    X(verdict, "verdict")        \
    X(value, "value")            \
    X(OK, "OK")                  \
    X(part_score, "part_score")  \
    X(Fused, "Fused")            \
    X(mode, "mode")              \
    X(topk, "topk")

// Made from the strings at load.
struct VerdictConstants {
    PyObject* part_score_kwnames = nullptr;  // ("mode", "topk")
};

DORLA_INTERNED_STRINGS(DORLA_VERDICT_STRINGS, VerdictConstants);

// The module-level names fuse looks up on every call, remembered while what they
// were read from is unchanged.
struct Remembered {
    GlobalNameCache part_score, Fused;
};

Remembered remembered;

constexpr Param params[] = {
    {"items", "list[tuple[str, Any]]"},
    {"threshold", "float", ParamKind::keyword_only, nullptr, "DEFAULT_PART_THRESHOLD"},
    {"mode", "str", ParamKind::keyword_only, "max"},
    {"topk", "int", ParamKind::keyword_only, nullptr, "DEFAULT_TOPK"},
};

constexpr const char doc[] =
    "(이름, InspectionResult) 목록 -> 물체 하나의 판정.\n"
    "\n"
    "    결과의 `details[\"z\"]` 를 먼저 본다. 모듈이 자기 통계를 알고 있으니 거기서 낸\n"
    "    값이 가장 믿을 만하다. 없으면 **그 ROI 는 하드 판정**으로 다룬다.\n"
    "    ";

// Statement numbers reported by traceback entries.
enum Line : int { kStart = 1, kWalk, kDetails, kConvert, kStore, kVerdict, kScore, kDecide, kRecord };

// The z of one result as an exact float, left empty when it has none:
//   details = result.details or {}; z = details.get("z")
//   z = float(z) unless None; TypeError and ValueError mean no z.
// A NaN is handed on: the caller tells a failed measurement from a usable z.
bool read_z(PyObject* result, Ref& z, int& line) noexcept {
    line = kDetails;
    Ref details = Ref::steal(PyObject_GetAttr(result, strings.details));
    if (!details) return false;
    Ref raw;
    if (PyDict_CheckExact(details.get())) {
        // An exact dict is true when it is not empty, and dict.get is this lookup.
        if (PyDict_GET_SIZE(details.get()) == 0) return true;  // no "z", as in the {} standing in
        // Taken as a new reference in the lookup: another thread may replace it.
        raw = compat::dict_item_ref(details.get(), strings.z);
        if (!raw) return !PyErr_Occurred();
        if (PyFloat_CheckExact(raw.get())) {  // converts to itself
            z = std::move(raw);
            return true;
        }
    } else {
        int has_details = PyObject_IsTrue(details.get());
        if (has_details < 0) return false;
        if (!has_details) return true;  // the empty dict standing in has no "z"
        raw = Ref::steal(PyObject_CallMethodOneArg(details.get(), strings.get, strings.z));
        if (!raw) return false;
    }
    details.reset();
    if (raw.get() == Py_None) return true;

    line = kConvert;
    Ref converted;
    if (PyFloat_CheckExact(raw.get())) {
        converted = std::move(raw);
    } else {
        converted = Ref::steal(PyNumber_Float(raw.get()));
        if (!converted) return clear_type_or_value_error();
    }
    z = std::move(converted);
    return true;
}

// Whether the own verdict of a result without usable z fails it: 1 when
// getattr(result, "verdict", None) is not None and result.verdict.value != "OK",
// 0 when not, -1 with an exception set.
int hard_verdict_fails(PyObject* result, int& line) noexcept {
    line = kVerdict;
    PyObject* found = nullptr;
    if (compat::lookup_optional_attr(result, strings.verdict, &found) < 0) return -1;
    if (!found) return 0;
    bool is_none = found == Py_None;
    Py_DECREF(found);
    if (is_none) return 0;
    Ref verdict = Ref::steal(PyObject_GetAttr(result, strings.verdict));
    if (!verdict) return -1;
    Ref value = Ref::steal(PyObject_GetAttr(verdict.get(), strings.value));
    if (!value) return -1;
    verdict.reset();
    // str != str runs no user code: compared directly.
    if (PyUnicode_CheckExact(value.get()))
        return value.get() != strings.OK && PyUnicode_Compare(value.get(), strings.OK) != 0;
    Ref differs = Ref::steal(PyObject_RichCompare(value.get(), strings.OK, Py_NE));
    if (!differs) return -1;
    return PyObject_IsTrue(differs.get());
}

}  // namespace

// fuse's record of its own stores into zs, for part_score (FirstMaxOfStoredFloats):
// the first of the largest z stored, while it is known to be that of zs.values().
// It is while every store added a new exact str key (so none replaced a value, and
// zs, holding only str and float, stays out of reach of any code that runs
// meanwhile), and every z stored is an exact float without NaN (read_z makes them
// exact floats; take_pair sends a NaN to the hard fails instead).
class StoredZs {
public:
    void stored(PyObject* name, PyObject* z) noexcept {
        ++stores_;
        exact_names_ &= PyUnicode_CheckExact(name);
        double value = PyFloat_AS_DOUBLE(z);
        if (!best_ || value > best_value_) {
            best_ = z;  // borrowed: zs holds it
            best_value_ = value;
        }
    }
    // The first of the largest values of zs, when that is known.
    FirstMaxOfStoredFloats first_max(PyObject* zs) const noexcept {
        bool known = exact_names_ && stores_ == PyDict_GET_SIZE(zs);
        return FirstMaxOfStoredFloats::vouched_by_own_stores(known ? best_ : nullptr);
    }

private:
    PyObject* best_ = nullptr;
    double best_value_ = 0.0;
    Py_ssize_t stores_ = 0;
    bool exact_names_ = true;
};

namespace {

// One element of items: unpacked into name and result, then its z stored in zs
// or its hard verdict taken.
bool take_pair(PyObject* pair, PyObject* zs, PyObject* hard, StoredZs& stored, int& line) noexcept {
    line = kWalk;
    PyObject *name, *result;
    Ref held_name, held_result;
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        // An exact tuple cannot change: its items live as long as the pair, which the caller holds.
        name = PyTuple_GET_ITEM(pair, 0);
        result = PyTuple_GET_ITEM(pair, 1);
    } else {
        if (!unpack_pair(pair, held_name, held_result)) return false;
        name = held_name.get();
        result = held_result.get();
    }
    Ref z;
    if (!read_z(result, z, line)) return false;
    if (z) {
        if (std::isnan(PyFloat_AS_DOUBLE(z.get()))) {
            // A measurement that broke: its own verdict, decided by comparing that
            // NaN, would pass it. The z decides, as a usable one would; the verdict
            // is not read.
            line = kVerdict;
            return PyList_Append(hard, name) == 0;
        }
        line = kStore;
        if (PyDict_SetItem(zs, name, z.get()) < 0) return false;
        stored.stored(name, z.get());
        return true;
    }
    int fails = hard_verdict_fails(result, line);
    if (fails < 0) return false;
    return !fails || PyList_Append(hard, name) == 0;
}

// The walk of an exact list, by index with its length read again at every step.
// The usual input: its own function, with the step of each pair inlined.
[[gnu::noinline, gnu::flatten]] bool walk_list(PyObject* items, PyObject* zs, PyObject* hard,
                                              StoredZs& stored, int& line) noexcept {
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        // Held first: a signal handler, or another thread, may change the list.
        Ref pair = compat::list_item_ref(items, i);
        if (compat::kFreeThreaded && !pair) return true;  // shortened by another thread meanwhile
        line = kWalk;
        if (!signals.next() || !take_pair(pair.get(), zs, hard, stored, line)) return false;
    }
    return true;
}

// for pair in items: take_pair(...). An exact list is walked by index (see
// walk_list), an exact tuple by index, anything else through its iterator;
// pending signals are looked at on the way.
bool walk_items(PyObject* items, PyObject* zs, PyObject* hard, StoredZs& stored, int& line) noexcept {
    line = kWalk;
    if (PyList_CheckExact(items)) return walk_list(items, zs, hard, stored, line);
    SignalCheck signals;
    if (PyTuple_CheckExact(items)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
            line = kWalk;
            if (!signals.next() || !take_pair(PyTuple_GET_ITEM(items, i), zs, hard, stored, line)) return false;
        }
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(items));
    if (!iterator) return false;
    for (;;) {
        line = kWalk;
        if (!signals.next()) return false;
        Ref pair = Ref::steal(PyIter_Next(iterator.get()));
        if (!pair) return !PyErr_Occurred();
        if (!take_pair(pair.get(), zs, hard, stored, line)) return false;
    }
}

[[gnu::cold, gnu::noinline]] Ref raise_nan_threshold() noexcept {
    PyErr_SetString(PyExc_ValueError, "threshold must not be NaN");
    return Ref();
}

// verdict_ng: True after a failed hard verdict, without touching the threshold;
// otherwise score > float(threshold). A NaN threshold is refused and a NaN score
// fails the object, since no comparison with NaN is ever true.
Ref decide(PyObject* score, PyObject* threshold, bool any_hard_fail) noexcept {
    if (any_hard_fail) return Ref::borrow(Py_True);
    double threshold_f;
    if (!to_double(threshold, threshold_f)) return Ref();
    if (std::isnan(threshold_f)) return raise_nan_threshold();
    if (PyFloat_Check(score)) {
        double score_f = PyFloat_AS_DOUBLE(score);
        if (std::isnan(score_f)) return Ref::borrow(Py_True);
        if (PyFloat_CheckExact(score)) return Ref::borrow(score_f > threshold_f ? Py_True : Py_False);
    }
    Ref limit = PyFloat_CheckExact(threshold) ? Ref::borrow(threshold) : Ref::steal(PyFloat_FromDouble(threshold_f));
    if (!limit) return Ref();
    return Ref::steal(PyObject_RichCompare(score, limit.get(), Py_GT));
}

// The steps of one call:
//   1. zs = {}; hard = []
//   2. for name, result in items: a usable z goes to zs[name]; without one, a
//      verdict whose value is not "OK" appends name to hard
//   3. score = part_score(zs.values(), mode=mode, topk=topk)
//   4. verdict_ng = True if hard else score > float(threshold)
//   5. return Fused(verdict_ng=verdict_ng, score=score, zs=zs, hard_fails=hard)
PyObject* fuse_body(PyObject* const* args, int& line) noexcept {
    PyObject* items = args[0];
    PyObject* threshold = args[1];
    PyObject* mode = args[2];
    PyObject* topk = args[3];

    line = kStart;
    // Grown by its insertions, not presized: the record keeps this dict, and a
    // presized one is larger (a table for keys of any type, room for pairs without z).
    Ref zs = Ref::steal(PyDict_New());
    if (!zs) return nullptr;
    Ref hard = Ref::steal(PyList_New(0));
    if (!hard) return nullptr;

    StoredZs stored;
    if (!walk_items(items, zs.get(), hard.get(), stored, line)) return nullptr;

    line = kScore;
    Ref part_score = lookup_global(strings.part_score, &remembered.part_score);
    if (!part_score) return nullptr;
    Ref score;
    if (is_function_of(part_score.get(), part_score_spec)) {
        // The module's own part_score, run as its call with these arguments runs it.
        FirstMaxOfStoredFloats first_max = stored.first_max(zs.get());
        auto run = [&](int& score_line) { return part_score_of_values(zs.get(), mode, topk, score_line, first_max); };
        score = Ref::steal(run_as_call_of(part_score_spec, run));
        if (!score) return nullptr;
    } else {
        Ref values = Ref::steal(compat::new_values_view(zs.get()));
        if (!values) return nullptr;
        PyObject* score_args[] = {values.get(), mode, topk};
        score = Ref::steal(PyObject_Vectorcall(part_score.get(), score_args, 1, strings.part_score_kwnames));
        if (!score) return nullptr;
    }
    part_score.reset();

    line = kDecide;
    Ref fused = lookup_global(strings.Fused, &remembered.Fused);
    if (!fused) return nullptr;
    Ref verdict_ng = decide(score.get(), threshold, PyList_GET_SIZE(hard.get()) > 0);
    if (!verdict_ng) return nullptr;

    line = kRecord;
    FusedFields fields = {
        .verdict_ng = verdict_ng.get(), .score = score.get(), .zs = zs.get(), .hard_fails = hard.get()};
    return construct_fused(fused.get(), fields).release();
}

}  // namespace

bool make_verdict_strings() noexcept {
    return make_strings_once(strings, kStrings, [](Strings& made) noexcept {
        made.part_score_kwnames = PyTuple_Pack(2, made.mode, made.topk);
        return made.part_score_kwnames != nullptr;
    });
}

void forget_verdict_lookups() noexcept {
    remembered.part_score.forget();
    remembered.Fused.forget();
}

const FunctionSpec fuse_spec = {"fuse", "fuse", doc, "Fused", params, fuse_body, kRecord};

}  // namespace dorla

// Fused: the class made at load, its method as_details and its construction.
#include "bodies/record.hpp"

#include <utility>

#include "frame/compat.hpp"
#include "frame/state.hpp"
#include "frame/interned_strings.hpp"
#include "kernels/rounding.hpp"

namespace dorla {
namespace {

// The strings Fused and as_details use: the keys of the details and the attributes
// they come from, the method and the module-level name they call, the class's name.
#define DORLA_RECORD_STRINGS(X) \
    X(z, "z")                   \
    X(part_score, "part_score") \
    X(score, "score")           \
    X(zs, "zs")                 \
    X(hard_fails, "hard_fails") \
    X(items, "items")           \
    X(dataclass, "dataclass")   \
    X(Fused, "Fused")

// Made from the strings at load.
struct RecordConstants {
    PyObject* field_names = nullptr;   // the tuple of the field names, in field order
    PyObject* round_digits = nullptr;  // the int 4 handed to round
};

DORLA_INTERNED_STRINGS(DORLA_RECORD_STRINGS, RecordConstants);

// --- as_details -------------------------------------------------------------------

constexpr Param as_details_params[] = {
    // The calling layer records an annotation per parameter; this one is removed again.
    {"self", ""},
};

// round(value, 4) with the round fetched at load. For an exact float the
// genuine round runs float.__round__, whose result round_to_4 gives exactly.
Ref round4(PyObject* value) noexcept {
    if (state.round_is_builtin && PyFloat_CheckExact(value))
        return Ref::steal(PyFloat_FromDouble(kernels::round_to_4(PyFloat_AS_DOUBLE(value))));
    PyObject* args[] = {value, strings.round_digits};
    return Ref::steal(PyObject_Vectorcall(state.round.get(), args, 2, nullptr));
}

[[gnu::cold, gnu::noinline]] bool raise_dict_changed(const char* what) noexcept {
    PyErr_Format(PyExc_RuntimeError, "dictionary %s during iteration", what);
    return false;
}

// Rounds the values of an exact dict into `out`, walking it as its items iterator
// does, with the same checks against a dict changed by code run during the walk
// (a value's __round__, a key's __hash__ or __eq__) or by another thread. Each
// step reads the dict inside its critical section, which the rounding is not.
bool round_dict_values(PyObject* zs, PyObject* out) noexcept {
    Py_ssize_t used = PyDict_GET_SIZE(zs);
    Py_ssize_t remaining = used;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    SignalCheck signals;
    for (;;) {
        if (!signals.next()) return false;
        Ref k, v;
        {
            compat::CriticalSection section(zs);
            if (PyDict_GET_SIZE(zs) != used) return raise_dict_changed("changed size");
            if (!PyDict_Next(zs, &pos, &key, &value)) return true;
            if (remaining == 0) return raise_dict_changed("keys changed");
            k = Ref::borrow(key);
            v = Ref::borrow(value);
        }
        --remaining;
        Ref rounded = round4(v.get());
        if (!rounded || PyDict_SetItem(out, k.get(), rounded.get()) < 0) return false;
    }
}

// out[k] = round(v, 4) for k, v in zs.items()
bool round_values(PyObject* zs, PyObject* out) noexcept {
    if (PyDict_CheckExact(zs)) return round_dict_values(zs, out);
    Ref pairs = Ref::steal(PyObject_CallMethodNoArgs(zs, strings.items));
    if (!pairs) return false;
    Ref iterator = Ref::steal(PyObject_GetIter(pairs.get()));
    if (!iterator) return false;
    pairs.reset();
    SignalCheck signals;
    while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!signals.next()) return false;
        Ref key, value;
        if (!unpack_pair(pair.get(), key, value)) return false;
        pair.reset();
        Ref rounded = round4(value.get());
        if (!rounded || PyDict_SetItem(out, key.get(), rounded.get()) < 0) return false;
    }
    return !PyErr_Occurred();
}

// Statement numbers reported in traceback entries.
enum DetailsLine : int { kNewDict = 1, kRoundScore, kRoundZs, kCopyHardFails, kReturn };

// The record rendered as a new dict, each attribute read just before its entry:
//   1. d = {}
//   2. d["part_score"] = round(self.score, 4)
//   3. d["z"] = {k: round(v, 4) for k, v in self.zs.items()}
//   4. d["hard_fails"] = list(self.hard_fails)
//   5. return d
PyObject* as_details_body(PyObject* const* args, int& line) noexcept {
    PyObject* self = args[0];
    line = kNewDict;
    Ref details = Ref::steal(PyDict_New());
    if (!details) return nullptr;

    line = kRoundScore;
    Ref score = Ref::steal(PyObject_GetAttr(self, strings.score));
    if (!score) return nullptr;
    Ref rounded = round4(score.get());
    if (!rounded || PyDict_SetItem(details.get(), strings.part_score, rounded.get()) < 0) return nullptr;
    score.reset();
    rounded.reset();

    line = kRoundZs;
    Ref zs = Ref::steal(PyObject_GetAttr(self, strings.zs));
    if (!zs) return nullptr;
    // Grown as it is filled, as the comprehension's dict is: a dict sized up front
    // would report another sys.getsizeof.
    Ref z_map = Ref::steal(PyDict_New());
    if (!z_map || !round_values(zs.get(), z_map.get())) return nullptr;
    if (PyDict_SetItem(details.get(), strings.z, z_map.get()) < 0) return nullptr;
    zs.reset();
    z_map.reset();

    line = kCopyHardFails;
    Ref hard_fails = Ref::steal(PyObject_GetAttr(self, strings.hard_fails));
    if (!hard_fails) return nullptr;
    Ref copy = Ref::steal(PySequence_List(hard_fails.get()));
    if (!copy || PyDict_SetItem(details.get(), strings.hard_fails, copy.get()) < 0) return nullptr;

    line = kReturn;
    return details.release();
}

const FunctionSpec as_details_spec = {
    "as_details", "Fused.as_details", nullptr, "dict[str, Any]", as_details_params, as_details_body, kReturn,
};

// --- The class --------------------------------------------------------------------

// The function with its return annotation only.
Ref make_as_details() noexcept {
    Ref function = make_function(as_details_spec);
    if (!function) return Ref();
    Ref annotations = Ref::steal(PyObject_GetAttrString(function.get(), "__annotations__"));
    if (!annotations) return Ref();
    if (PyDict_Check(annotations.get()) && PyDict_DelItemString(annotations.get(), "self") < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return Ref();
        PyErr_Clear();
    }
    return function;
}

}  // namespace

bool make_record_strings() noexcept {
    return make_strings_once(strings, kStrings, [](Strings& made) noexcept {
#define DORLA_FIELD_NAME(name, annotation) #name,
        Ref field_names = interned_tuple({DORLA_FUSED_FIELDS(DORLA_FIELD_NAME)});
#undef DORLA_FIELD_NAME
        Ref round_digits = Ref::steal(PyLong_FromLong(4));
        if (!field_names || !round_digits) return false;
        made.field_names = field_names.release();
        made.round_digits = round_digits.release();
        return true;
    });
}

// The class, in the load-time steps:
//   1. the namespace with __module__ and __qualname__;
//   2. __annotations__ with the field annotations, in field order;
//   3. the function as_details;
//   4. dataclass, looked up as a module-level name;
//   5. type("Fused", (), namespace);
//   6. dataclass(cls), whose result the caller binds as Fused.
Ref make_fused_class() noexcept {
    Ref namespace_dict = Ref::steal(PyDict_New());
    if (!namespace_dict || PyDict_SetItemString(namespace_dict.get(), "__module__", frame_strings.module_name) < 0 ||
        PyDict_SetItemString(namespace_dict.get(), "__qualname__", strings.Fused) < 0)
        return Ref();

    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return Ref();
    for (const auto& [field, annotation] : kFusedFields) {
        Ref text = Ref::steal(PyUnicode_FromString(annotation));
        if (!text || PyDict_SetItemString(annotations.get(), field, text.get()) < 0) return Ref();
    }
    if (PyDict_SetItemString(namespace_dict.get(), "__annotations__", annotations.get()) < 0) return Ref();

    Ref as_details = make_as_details();
    if (!as_details || PyDict_SetItemString(namespace_dict.get(), "as_details", as_details.get()) < 0)
        return Ref();

    Ref dataclass = lookup_global(strings.dataclass);
    if (!dataclass) return Ref();

    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return Ref();
    PyObject* type_args[] = {strings.Fused, bases.get(), namespace_dict.get()};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args, 3, nullptr));
    if (!cls) return Ref();

    return Ref::steal(PyObject_CallOneArg(dataclass.get(), cls.get()));
}

Ref construct_fused(PyObject* fused, const FusedFields& fields) noexcept {
#define DORLA_FIELD_VALUE(name, annotation) fields.name,
    PyObject* values[] = {DORLA_FUSED_FIELDS(DORLA_FIELD_VALUE)};
#undef DORLA_FIELD_VALUE
    return Ref::steal(PyObject_Vectorcall(fused, values, 0, strings.field_names));
}

}  // namespace dorla

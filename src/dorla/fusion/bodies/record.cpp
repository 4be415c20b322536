// Fused: the class made at load, its method as_details and its construction.
#include "bodies/record.hpp"

#include <filesystem>
#include <iterator>
#include <utility>

#include "frame/compat.hpp"
#include "frame/state.hpp"
#include "kernels/rounding.hpp"

namespace dorla {
namespace {

// The words Fused and as_details use besides the field names: the keys of the
// details, the method and the module-level name they call, the class's name and
// the method the direct construction looks up on it.
#define DORLA_RECORD_WORDS(X)    \
    X(z, "z")                    \
    X(part_score, "part_score")  \
    X(items, "items")            \
    X(dataclass, "dataclass")    \
    X(Fused, "Fused")            \
    X(init_name, "__init__")

// The field list read as words: each field's name is its text.
#define DORLA_FIELD_WORD_MEMBER(name, annotation) DORLA_WORD_MEMBER(name, #name)
#define DORLA_FIELD_WORD_ENTRY(name, annotation) DORLA_WORD_ENTRY(name, #name)

struct Words {
    DORLA_FUSED_FIELDS(DORLA_FIELD_WORD_MEMBER)
    DORLA_RECORD_WORDS(DORLA_WORD_MEMBER)
    PyObject* field_names = nullptr;   // the tuple of the field names, in field order
    PyObject* round_digits = nullptr;  // the int 4 handed to round
    PyObject* empty_tuple = nullptr;   // the arguments handed to object.__new__
};

constexpr Word<Words> kWords[] = {
    DORLA_FUSED_FIELDS(DORLA_FIELD_WORD_ENTRY) DORLA_RECORD_WORDS(DORLA_WORD_ENTRY)
};

// Field names and annotation strings, in field order.
#define DORLA_FIELD_ANNOTATION(name, annotation) {#name, annotation},
constexpr std::pair<const char*, const char*> kFields[] = {DORLA_FUSED_FIELDS(DORLA_FIELD_ANNOTATION)};
constexpr Py_ssize_t kFieldCount = static_cast<Py_ssize_t>(std::size(kFields));

// The members of Words holding the field names, in field order.
#define DORLA_FIELD_SLOT(name, annotation) &Words::name,
constexpr PyObject* Words::* kFieldWords[] = {DORLA_FUSED_FIELDS(DORLA_FIELD_SLOT)};

Words words;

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
    PyObject* args[] = {value, words.round_digits};
    return Ref::steal(PyObject_Vectorcall(state.round.get(), args, 2, nullptr));
}

[[gnu::cold, gnu::noinline]] bool raise_dict_changed(const char* what) noexcept {
    PyErr_Format(PyExc_RuntimeError, "dictionary %s during iteration", what);
    return false;
}

// Rounds the values of an exact dict into `out`, walking it as its items iterator
// does, with the same checks against a dict changed by code run during the walk
// (a value's __round__, a key's __hash__ or __eq__).
bool round_dict_values(PyObject* zs, PyObject* out) noexcept {
    Py_ssize_t used = PyDict_GET_SIZE(zs);
    Py_ssize_t remaining = used;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    SignalCheck signals;
    for (;;) {
        if (!signals.next()) return false;
        if (PyDict_GET_SIZE(zs) != used) return raise_dict_changed("changed size");
        if (!PyDict_Next(zs, &pos, &key, &value)) return true;
        if (remaining == 0) return raise_dict_changed("keys changed");
        --remaining;
        Ref k = Ref::borrow(key);
        Ref v = Ref::borrow(value);
        Ref rounded = round4(v.get());
        if (!rounded || PyDict_SetItem(out, k.get(), rounded.get()) < 0) return false;
    }
}

// out[k] = round(v, 4) for k, v in zs.items()
bool round_values(PyObject* zs, PyObject* out) noexcept {
    if (PyDict_CheckExact(zs)) return round_dict_values(zs, out);
    Ref pairs = Ref::steal(PyObject_CallMethodNoArgs(zs, words.items));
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
    Ref score = Ref::steal(PyObject_GetAttr(self, words.score));
    if (!score) return nullptr;
    Ref rounded = round4(score.get());
    if (!rounded || PyDict_SetItem(details.get(), words.part_score, rounded.get()) < 0) return nullptr;
    score.reset();
    rounded.reset();

    line = kRoundZs;
    Ref zs = Ref::steal(PyObject_GetAttr(self, words.zs));
    if (!zs) return nullptr;
    Ref z_map = Ref::steal(PyDict_CheckExact(zs.get()) ? _PyDict_NewPresized(PyDict_GET_SIZE(zs.get())) : PyDict_New());
    if (!z_map || !round_values(zs.get(), z_map.get())) return nullptr;
    if (PyDict_SetItem(details.get(), words.z, z_map.get()) < 0) return nullptr;
    zs.reset();
    z_map.reset();

    line = kCopyHardFails;
    Ref hard_fails = Ref::steal(PyObject_GetAttr(self, words.hard_fails));
    if (!hard_fails) return nullptr;
    Ref copy = Ref::steal(PySequence_List(hard_fails.get()));
    if (!copy || PyDict_SetItem(details.get(), words.hard_fails, copy.get()) < 0) return nullptr;

    line = kReturn;
    return details.release();
}

const FunctionSpec as_details_spec = {
    "as_details", "Fused.as_details", nullptr, "dict[str, Any]", as_details_params, as_details_body,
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

// True when every constant of `code` is None: the generated body loads none of its
// own (a docstring would be another, and is no instruction).
bool has_only_none_constants(PyCodeObject* code) noexcept {
    PyObject* constants = code->co_consts;
    if (!PyTuple_CheckExact(constants)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants); ++i)
        if (PyTuple_GET_ITEM(constants, i) != Py_None) return false;
    return true;
}

// True when `init` called on a fresh instance of `type` with `values` (one per
// field, distinct objects) returns None and leaves exactly those objects under the
// field names. Read attribute by attribute: asking for the instance's dict would
// make one (from 3.13 attributes live in the object itself), which a failed
// allocation then reports as ignored when the instance goes. With the fields as
// its only names, the body can store nothing else, and only in field order.
bool stores_exactly(PyTypeObject* type, PyObject* init, const Ref (&values)[kFieldCount]) noexcept {
    Ref instance = Ref::steal(type->tp_new(type, words.empty_tuple, nullptr));
    if (!instance) return false;
    PyObject* args[1 + kFieldCount] = {instance.get()};
    for (Py_ssize_t i = 0; i < kFieldCount; ++i) args[1 + i] = values[i].get();
    Ref returned = Ref::steal(PyObject_Vectorcall(init, args, 1 + kFieldCount, nullptr));
    if (returned.get() != Py_None) return false;
    for (Py_ssize_t i = 0; i < kFieldCount; ++i) {
        Ref stored = Ref::steal(PyObject_GenericGetAttr(instance.get(), words.*kFieldWords[i]));
        if (stored.get() != values[i].get()) return false;
    }
    return true;
}

// True when `init`, called once with distinct true objects and once with distinct
// false ones, stores exactly what it was given: with no name but the fields' and
// no constant but None, that leaves no transformation a value of fuse's could
// meet (an operation on a plain object raises, a truth test differs between them,
// a store in another order or of another value shows in the names or the values).
bool stores_arguments_unchanged(PyTypeObject* type, PyObject* init) noexcept {
    Ref true_ones[kFieldCount], false_ones[kFieldCount];
    for (Py_ssize_t i = 0; i < kFieldCount; ++i) {
        true_ones[i] = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
        false_ones[i] = Ref::steal(PyList_New(0));
        if (!true_ones[i] || !false_ones[i]) return false;
    }
    return stores_exactly(type, init, true_ones) && stores_exactly(type, init, false_ones);
}

// True when `function` is a plain Python function taking (self, <the fields>)
// whose only names are the fields and whose only constant is None, and that stores
// each argument unchanged as the attribute of its name and nothing else: the body
// the dataclass generates. A generator changed before the import (storing
// something else, or more) fails one of these, and the shortcut is not taken.
bool is_field_storing_init(PyTypeObject* type, PyObject* function) noexcept {
    if (!PyFunction_Check(function) || PyFunction_GET_CLOSURE(function)) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    constexpr int kOddFlags = CO_VARARGS | CO_VARKEYWORDS | CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR |
                              CO_ITERABLE_COROUTINE;
    constexpr int kArguments = 1 + static_cast<int>(kFieldCount);  // self, then the fields
    if (code->co_argcount != kArguments || code->co_kwonlyargcount != 0 || code->co_posonlyargcount != 0 ||
        (code->co_flags & kOddFlags) != 0 || !has_only_none_constants(code))
        return false;
    if (PyObject_RichCompareBool(code->co_names, words.field_names, Py_EQ) != 1) return false;
    Ref varnames = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_varnames"));
    if (!varnames || !PyTuple_CheckExact(varnames.get()) || PyTuple_GET_SIZE(varnames.get()) != kArguments)
        return false;
    Ref arguments = Ref::steal(PyTuple_GetSlice(varnames.get(), 1, kArguments));
    if (!arguments || PyObject_RichCompareBool(arguments.get(), words.field_names, Py_EQ) != 1) return false;
    return stores_arguments_unchanged(type, function);
}

// True when `dataclass` is the standard library's own decorator: the function
// `dataclass` compiled from dataclasses.py in the standard library's directory.
// A stand-in defined anywhere else, or a dataclasses module found outside the
// standard library, is not it.
bool is_standard_dataclass(PyObject* dataclass) noexcept {
    if (!PyFunction_Check(dataclass)) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(dataclass));
    PyObject* found = nullptr;
    if (compat::lookup_sys_attr("_stdlib_dir", &found) < 0) return false;
    Ref stdlib_dir = Ref::steal(found);
    if (!stdlib_dir || !PyUnicode_Check(stdlib_dir.get()) || !PyUnicode_Check(code->co_qualname) ||
        PyUnicode_CompareWithASCIIString(code->co_qualname, "dataclass") != 0)
        return false;
    Ref source = Ref::steal(PyUnicode_FromFormat(
        "%U%cdataclasses.py", stdlib_dir.get(), static_cast<int>(std::filesystem::path::preferred_separator)));
    if (!source) return false;
    return PyUnicode_Check(code->co_filename) && PyUnicode_Compare(code->co_filename, source.get()) == 0;
}

// Keeps what the direct construction needs when `dataclass` is the standard
// library's own and `decorated` is the class `made_cls` itself, of metaclass type,
// creating instances with object.__new__, setting attributes with
// object.__setattr__ and initialising them with the __init__ that decorator put
// on the class (made here without one). Anything else leaves only the plain call.
void remember_class(PyObject* dataclass, PyObject* decorated, PyObject* made_cls) noexcept {
    MadeClass& made = state.made;
    made.cls.clear();
    if (decorated != made_cls || !Py_IS_TYPE(decorated, &PyType_Type)) return;
    if (!is_standard_dataclass(dataclass)) {
        PyErr_Clear();
        return;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(decorated);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) return;
    Ref init = Ref::borrow(_PyType_Lookup(type, words.init_name));
    if (!init || !is_field_storing_init(type, init.get())) {
        PyErr_Clear();
        return;
    }
    made.init_code.set(Ref::borrow(PyFunction_GET_CODE(init.get())));
    made.init.set(std::move(init));
    made.tp_init = type->tp_init;
    made.cls.set(Ref::borrow(decorated));
}

// True while `fused` is the class made at load and a call of it would run exactly
// object.__new__ and the generated __init__ with object.__setattr__, unobserved by
// a trace or profile function, a frame-evaluation hook or a sys.monitoring tool
// (each would see the __init__ frame).
bool constructs_directly(PyObject* fused) noexcept {
    const MadeClass& made = state.made;
    if (fused != made.cls.get() || !Py_IS_TYPE(fused, &PyType_Type)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(fused);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_init != made.tp_init)
        return false;
    PyObject* init = _PyType_Lookup(type, words.init_name);
    if (init != made.init.get() || PyFunction_GET_CODE(init) != made.init_code.get()) return false;
    PyThreadState* thread = PyThreadState_Get();
    return thread->c_tracefunc == nullptr && thread->c_profilefunc == nullptr &&
           compat::default_frame_evaluator(thread) && !compat::monitoring_may_see(made.init_code.get());
}

}  // namespace

bool make_record_words() noexcept {
    return make_words_once(words, kWords, [](Words& made) noexcept {
        Ref field_names = Ref::steal(PyTuple_New(kFieldCount));
        if (!field_names) return false;
        for (Py_ssize_t i = 0; i < kFieldCount; ++i) {
            PyObject* name = made.*kFieldWords[i];
            Py_INCREF(name);
            PyTuple_SET_ITEM(field_names.get(), i, name);
        }
        Ref round_digits = Ref::steal(PyLong_FromLong(4));
        Ref empty_tuple = Ref::steal(PyTuple_New(0));
        if (!round_digits || !empty_tuple) return false;
        made.field_names = field_names.release();
        made.round_digits = round_digits.release();
        made.empty_tuple = empty_tuple.release();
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
    if (!namespace_dict || PyDict_SetItemString(namespace_dict.get(), "__module__", frame_words.module_name) < 0 ||
        PyDict_SetItemString(namespace_dict.get(), "__qualname__", words.Fused) < 0)
        return Ref();

    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return Ref();
    for (const auto& [field, annotation] : kFields) {
        Ref text = Ref::steal(PyUnicode_FromString(annotation));
        if (!text || PyDict_SetItemString(annotations.get(), field, text.get()) < 0) return Ref();
    }
    if (PyDict_SetItemString(namespace_dict.get(), "__annotations__", annotations.get()) < 0) return Ref();

    Ref as_details = make_as_details();
    if (!as_details || PyDict_SetItemString(namespace_dict.get(), "as_details", as_details.get()) < 0)
        return Ref();

    Ref dataclass = lookup_global(words.dataclass);
    if (!dataclass) return Ref();

    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return Ref();
    PyObject* type_args[] = {words.Fused, bases.get(), namespace_dict.get()};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args, 3, nullptr));
    if (!cls) return Ref();

    Ref decorated = Ref::steal(PyObject_CallOneArg(dataclass.get(), cls.get()));
    if (!decorated) return Ref();
    remember_class(dataclass.get(), decorated.get(), cls.get());
    return decorated;
}

Ref construct_fused(PyObject* fused, const FusedFields& fields) noexcept {
#define DORLA_FIELD_VALUE(name, annotation) fields.name,
    PyObject* values[] = {DORLA_FUSED_FIELDS(DORLA_FIELD_VALUE)};
#undef DORLA_FIELD_VALUE
    if (!constructs_directly(fused))
        return Ref::steal(PyObject_Vectorcall(fused, values, 0, words.field_names));
    // What type.__call__ does here: object.__new__, then __init__ storing each
    // field through object.__setattr__, in field order.
    auto* type = reinterpret_cast<PyTypeObject*>(fused);
    Ref instance = Ref::steal(type->tp_new(type, words.empty_tuple, nullptr));
    if (!instance) return Ref();
    for (Py_ssize_t i = 0; i < kFieldCount; ++i)
        if (PyObject_GenericSetAttr(instance.get(), words.*kFieldWords[i], values[i]) < 0) return Ref();
    return instance;
}

}  // namespace dorla

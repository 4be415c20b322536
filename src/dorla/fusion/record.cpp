// Fused: the class made at load, its method as_details and its construction.
#include "record.hpp"

#include <array>
#include <filesystem>
#include <utility>

#include "compat.hpp"
#include "kernels/rounding.hpp"

namespace dorla {
namespace {

// Field names and annotation strings, in field order.
constexpr std::array<std::pair<const char*, const char*>, 4> kFields = {{
    {"verdict_ng", "bool"},
    {"score", "float"},
    {"zs", "dict[str, float]"},
    {"hard_fails", "list[str]"},
}};

// What the direct construction relies on, taken from the class when it was made.
// `cls` stays empty when the class did not have the expected shape.
struct MadeClass {
    Held cls;          // the class returned by dataclass
    Held init;         // its generated __init__
    Held init_code;    // that function's code object
    initproc tp_init = nullptr;
    Held init_name;    // "__init__", for the type lookup
    Held empty_tuple;  // the arguments handed to object.__new__
};

MadeClass made;

Held round_digits;  // the int 4 handed to round

// --- Pair unpacking ---------------------------------------------------------------

[[gnu::cold, gnu::noinline]] void raise_need_more(Py_ssize_t got) noexcept {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}

[[gnu::cold, gnu::noinline]] void raise_too_many() noexcept {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
}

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
    PyObject* args[] = {value, round_digits.get()};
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
    Ref pairs = Ref::steal(PyObject_CallMethodNoArgs(zs, state.str.items));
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

// The record rendered as a new dict, each attribute read just before its entry:
//   1. d = {}
//   2. d["part_score"] = round(self.score, 4)
//   3. d["z"] = {k: round(v, 4) for k, v in self.zs.items()}
//   4. d["hard_fails"] = list(self.hard_fails)
//   5. return d
PyObject* as_details_body(PyObject* const* args, int& line) noexcept {
    PyObject* self = args[0];
    const Strings& str = state.str;
    line = 1;
    Ref details = Ref::steal(PyDict_New());
    if (!details) return nullptr;

    line = 2;
    Ref score = Ref::steal(PyObject_GetAttr(self, str.score));
    if (!score) return nullptr;
    Ref rounded = round4(score.get());
    if (!rounded || PyDict_SetItem(details.get(), str.part_score, rounded.get()) < 0) return nullptr;
    score.reset();
    rounded.reset();

    line = 3;
    Ref zs = Ref::steal(PyObject_GetAttr(self, str.zs));
    if (!zs) return nullptr;
    Ref z_map = Ref::steal(PyDict_CheckExact(zs.get()) ? _PyDict_NewPresized(PyDict_GET_SIZE(zs.get())) : PyDict_New());
    if (!z_map || !round_values(zs.get(), z_map.get())) return nullptr;
    if (PyDict_SetItem(details.get(), str.z, z_map.get()) < 0) return nullptr;
    zs.reset();
    z_map.reset();

    line = 4;
    Ref hard_fails = Ref::steal(PyObject_GetAttr(self, str.hard_fails));
    if (!hard_fails) return nullptr;
    Ref copy = Ref::steal(PySequence_List(hard_fails.get()));
    if (!copy || PyDict_SetItem(details.get(), str.hard_fails, copy.get()) < 0) return nullptr;

    line = 5;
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

// True when `function` is a plain Python function taking (self, <the four fields>)
// whose only names are the four fields: the body the dataclass generates, storing
// each argument as the attribute of that name and calling nothing else.
bool is_field_storing_init(PyObject* function) noexcept {
    if (!PyFunction_Check(function) || PyFunction_GET_CLOSURE(function)) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    constexpr int kOddFlags = CO_VARARGS | CO_VARKEYWORDS | CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR |
                              CO_ITERABLE_COROUTINE;
    if (code->co_argcount != 5 || code->co_kwonlyargcount != 0 || code->co_posonlyargcount != 0 ||
        (code->co_flags & kOddFlags) != 0)
        return false;
    if (PyObject_RichCompareBool(code->co_names, state.kwnames_fused.get(), Py_EQ) != 1) return false;
    Ref varnames = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_varnames"));
    if (!varnames || !PyTuple_CheckExact(varnames.get()) || PyTuple_GET_SIZE(varnames.get()) != 5) return false;
    Ref arguments = Ref::steal(PyTuple_GetSlice(varnames.get(), 1, 5));
    if (!arguments) return false;
    return PyObject_RichCompareBool(arguments.get(), state.kwnames_fused.get(), Py_EQ) == 1;
}

// True when `dataclass` is the standard library's own decorator: the function
// `dataclass` compiled from dataclasses.py in the standard library's directory.
// A stand-in defined anywhere else, or a dataclasses module found outside the
// standard library, is not it.
bool is_standard_dataclass(PyObject* dataclass) noexcept {
    if (!PyFunction_Check(dataclass)) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(dataclass));
    PyObject* stdlib_dir = PySys_GetObject("_stdlib_dir");
    if (!stdlib_dir || !PyUnicode_Check(stdlib_dir) || !PyUnicode_Check(code->co_qualname) ||
        PyUnicode_CompareWithASCIIString(code->co_qualname, "dataclass") != 0)
        return false;
    Ref source = Ref::steal(PyUnicode_FromFormat(
        "%U%cdataclasses.py", stdlib_dir, static_cast<int>(std::filesystem::path::preferred_separator)));
    if (!source) return false;
    return PyUnicode_Check(code->co_filename) && PyUnicode_Compare(code->co_filename, source.get()) == 0;
}

// Keeps what the direct construction needs when `dataclass` is the standard
// library's own and `decorated` is the class `made_cls` itself, of metaclass type,
// creating instances with object.__new__, setting attributes with
// object.__setattr__ and initialising them with the __init__ that decorator put
// on the class (made here without one). Anything else leaves only the plain call.
void remember_class(PyObject* dataclass, PyObject* decorated, PyObject* made_cls) noexcept {
    made.cls.clear();
    if (decorated != made_cls || !Py_IS_TYPE(decorated, &PyType_Type)) return;
    if (!is_standard_dataclass(dataclass)) {
        PyErr_Clear();
        return;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(decorated);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) return;
    if (!made.init_name) made.init_name.set(Ref::steal(PyUnicode_InternFromString("__init__")));
    if (!made.empty_tuple) made.empty_tuple.set(Ref::steal(PyTuple_New(0)));
    if (!made.init_name || !made.empty_tuple) {
        PyErr_Clear();
        return;
    }
    PyObject* init = _PyType_Lookup(type, made.init_name.get());
    if (!init || !is_field_storing_init(init)) {
        PyErr_Clear();
        return;
    }
    made.init.set(Ref::borrow(init));
    made.init_code.set(Ref::borrow(PyFunction_GET_CODE(init)));
    made.tp_init = type->tp_init;
    made.cls.set(Ref::borrow(decorated));
}

// True while `fused` is the class made at load and a call of it would run exactly
// object.__new__ and the generated __init__ with object.__setattr__, unobserved by
// a trace or profile function or a sys.monitoring tool (which would see the
// __init__ frame).
bool constructs_directly(PyObject* fused) noexcept {
    if (fused != made.cls.get() || !Py_IS_TYPE(fused, &PyType_Type)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(fused);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_init != made.tp_init)
        return false;
    PyObject* init = _PyType_Lookup(type, made.init_name.get());
    if (init != made.init.get() || PyFunction_GET_CODE(init) != made.init_code.get()) return false;
    PyThreadState* thread = PyThreadState_Get();
    return thread->c_tracefunc == nullptr && thread->c_profilefunc == nullptr && !compat::monitoring_in_use();
}

}  // namespace

bool unpack_pair(PyObject* pair, Ref& first, Ref& second) noexcept {
    if (PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(pair);
        if (size != 2) {
            if (size > 2)
                raise_too_many();
            else
                raise_need_more(size);
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(pair);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(pair));
    if (!iterator) return false;
    Ref values[2];
    for (Py_ssize_t got = 0; got < 2; ++got) {
        values[got] = Ref::steal(PyIter_Next(iterator.get()));
        if (!values[got]) {
            if (!PyErr_Occurred()) raise_need_more(got);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        extra.reset();  // dropped before the error is raised
        raise_too_many();
        return false;
    }
    if (PyErr_Occurred()) return false;
    first = std::move(values[0]);
    second = std::move(values[1]);
    return true;
}

// The class, in the load-time steps:
//   1. the namespace with __module__ and __qualname__;
//   2. __annotations__ with the four field annotations, in field order;
//   3. the function as_details;
//   4. dataclass, looked up as a module-level name;
//   5. type("Fused", (), namespace);
//   6. dataclass(cls), whose result the caller binds as Fused.
Ref make_fused_class() noexcept {
    const Strings& str = state.str;
    if (!round_digits) {
        round_digits.set(Ref::steal(PyLong_FromLong(4)));
        if (!round_digits) return Ref();
    }

    Ref namespace_dict = Ref::steal(PyDict_New());
    if (!namespace_dict || PyDict_SetItemString(namespace_dict.get(), "__module__", str.module_name) < 0 ||
        PyDict_SetItemString(namespace_dict.get(), "__qualname__", str.Fused) < 0)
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

    Ref dataclass = lookup_global(str.dataclass);
    if (!dataclass) return Ref();

    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return Ref();
    PyObject* type_args[] = {str.Fused, bases.get(), namespace_dict.get()};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args, 3, nullptr));
    if (!cls) return Ref();

    Ref decorated = Ref::steal(PyObject_CallOneArg(dataclass.get(), cls.get()));
    if (!decorated) return Ref();
    remember_class(dataclass.get(), decorated.get(), cls.get());
    return decorated;
}

Ref construct_fused(PyObject* fused, PyObject* verdict_ng, PyObject* score, PyObject* zs,
                    PyObject* hard_fails) noexcept {
    PyObject* values[] = {verdict_ng, score, zs, hard_fails};
    if (!constructs_directly(fused))
        return Ref::steal(PyObject_Vectorcall(fused, values, 0, state.kwnames_fused.get()));
    // What type.__call__ does here: object.__new__, then __init__ storing each
    // field through object.__setattr__, in field order.
    auto* type = reinterpret_cast<PyTypeObject*>(fused);
    Ref instance = Ref::steal(type->tp_new(type, made.empty_tuple.get(), nullptr));
    if (!instance) return Ref();
    PyObject* const* names = &PyTuple_GET_ITEM(state.kwnames_fused.get(), 0);
    for (int i = 0; i < 4; ++i)
        if (PyObject_GenericSetAttr(instance.get(), names[i], values[i]) < 0) return Ref();
    return instance;
}

}  // namespace dorla

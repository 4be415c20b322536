// ModuleFunction: attributes, descriptor, call slots, argument binding, traceback entries.
#include "frame/function.hpp"

#include <cstddef>
#include <cstdio>
#include <structmember.h>

#include "frame/compat.hpp"
#include "frame/state.hpp"

namespace dorla {
namespace {

constexpr const char* kFileName = "src/dorla/fusion";

// The references a function owns, in one list that declares them and that
// traverse visits and clear drops: X(field) for one reference, and
// X_PER_PARAMETER(field) for one per parameter.
#define DORLA_FUNCTION_OWNED(X, X_PER_PARAMETER)                                         \
    X(name)                                                                              \
    X(qualname)                                                                          \
    X(doc)                                                                               \
    X(annotations)                                                                       \
    X(code)           /* built at first read of __code__, published once */              \
    X(defaults_tuple) /* __defaults__ (None too), likewise */                            \
    X(kwdefaults)     /* __kwdefaults__ (None too), likewise */                          \
    X_PER_PARAMETER(param_names) /* interned */                                          \
    X_PER_PARAMETER(defaults)    /* nullptr when required */

#define DORLA_OWNED_ONE(field) PyObject* field;
#define DORLA_OWNED_PER_PARAMETER(field) PyObject* field[kMaxParams];

struct ModuleFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    int nparams;
    int npositional;  // positional-or-keyword parameters, first in order
    int nrequired;    // of those, the ones without default (always the first)
    DORLA_FUNCTION_OWNED(DORLA_OWNED_ONE, DORLA_OWNED_PER_PARAMETER)
    PyObject* weakrefs;  // the weak-reference list
};

ModuleFunction* as_function(PyObject* self) noexcept { return reinterpret_cast<ModuleFunction*>(self); }

// --- Argument-binding errors (cold) -----------------------------------------

[[gnu::cold, gnu::noinline]] void raise_count(const ModuleFunction* f, const char* how, Py_ssize_t expected,
                                              Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->spec->name, how,
                 expected, expected == 1 ? "" : "s", given);
}

// The count error when too many positional arguments were passed.
[[gnu::cold, gnu::noinline]] void raise_too_many_positional(const ModuleFunction* f, Py_ssize_t given) noexcept {
    bool all_required = f->nrequired == f->npositional;
    raise_count(f, all_required ? "exactly" : "at most", f->npositional, given);
}

// The count error when a required parameter is still unbound; `given` is its position.
[[gnu::cold, gnu::noinline]] void raise_missing(const ModuleFunction* f, Py_ssize_t given) noexcept {
    bool all_required = f->nrequired == f->npositional;
    raise_count(f, all_required ? "exactly" : "at least", all_required ? f->npositional : f->nrequired, given);
}

[[gnu::cold, gnu::noinline]] void raise_keyword(const ModuleFunction* f, const char* format, PyObject* key) noexcept {
    PyErr_Format(PyExc_TypeError, format, f->spec->name, key);
}

[[gnu::cold, gnu::noinline]] void raise_keyword_not_str(const ModuleFunction* f) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->spec->name);
}

// --- Argument binding ---------------------------------------------------------

// The parameter index a keyword names, or -1: by pointer first (interned names,
// the usual case), then by value. -2 when the keyword is not a str.
int find_keyword(const ModuleFunction* f, PyObject* key) noexcept {
    for (int i = 0; i < f->nparams; ++i)
        if (f->param_names[i] == key) return i;
    if (!PyUnicode_Check(key)) return -2;
    for (int i = 0; i < f->nparams; ++i)
        if (PyUnicode_Compare(f->param_names[i], key) == 0) return i;
    return -1;
}

// Binds a vectorcall's arguments to `bound` (one borrowed reference per parameter).
//  1. Without keywords the positional count alone decides.
//  2. With keywords: positionals first, then each keyword in order; the first
//     offending keyword decides the error.
//  3. Unbound optional parameters take their captured defaults.
//  4. A still unbound required parameter reports its position as the given count.
bool bind_arguments(const ModuleFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound) noexcept {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs > f->npositional) {
            raise_too_many_positional(f, nargs);
            return false;
        }
        if (nargs < f->nrequired) {
            raise_missing(f, nargs);
            return false;
        }
        // A fixed count, unrolled: short variable-length copies become library calls.
        for (int i = 0; i < kMaxParams; ++i) bound[i] = i < nargs ? args[i] : f->defaults[i];
        return true;
    }
    if (nargs > f->npositional) {
        raise_too_many_positional(f, nargs);
        return false;
    }
    for (int i = 0; i < f->nparams; ++i) bound[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        int index = find_keyword(f, key);
        if (index == -2) {
            raise_keyword_not_str(f);
            return false;
        }
        if (index < 0) {
            raise_keyword(f, "%s() got an unexpected keyword argument '%U'", key);
            return false;
        }
        if (bound[index]) {
            raise_keyword(f, "%s() got multiple values for keyword argument '%U'", key);
            return false;
        }
        bound[index] = args[nargs + j];
    }
    for (int i = 0; i < f->nparams; ++i) {
        if (bound[i]) continue;
        if (!f->defaults[i]) {
            raise_missing(f, i);
            return false;
        }
        bound[i] = f->defaults[i];
    }
    return true;
}

PyObject* run(ModuleFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Every parameter given by position and no keyword: the arguments are already
    // bound, one per parameter in order, and binding would only copy them.
    if (nargs == f->nparams && f->npositional == f->nparams && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0))
        return run_as_call_of(*f->spec, [&](int& line) { return f->spec->body(args, line); });
    PyObject* bound[kMaxParams];
    if (!bind_arguments(f, args, nargs, kwnames, bound)) {
        add_traceback(*f->spec, kFirstLine);
        return nullptr;
    }
    return run_as_call_of(*f->spec, [&](int& line) { return f->spec->body(bound, line); });
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return run(as_function(self), args, PyVectorcall_NARGS(nargsf), kwnames);
}

// tp_call: reached by f.__call__(...) and C callers with a dict. The keywords are
// unpacked as given (non-str keys included) so binding reports them itself.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0)
        return run(as_function(self), &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    // Own every argument: the dict belongs to the caller and user code may change it.
    // Its size and entries are read as one, as another thread may change them.
    Ref stack, kwnames;
    {
        compat::CriticalSection section(kwargs);
        Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
        stack = Ref::steal(PyTuple_New(nargs + nkw));
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!stack || !kwnames) return nullptr;
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyObject* item = PyTuple_GET_ITEM(args, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(stack.get(), i, item);
        }
        Py_ssize_t pos = 0, j = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value) && j < nkw) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), j, key);
            Py_INCREF(value);
            PyTuple_SET_ITEM(stack.get(), nargs + j, value);
            ++j;
        }
    }
    return run(as_function(self), &PyTuple_GET_ITEM(stack.get(), 0), nargs, kwnames.get());
}

// Bound as a method when fetched through an instance; itself through a class.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// --- Introspection --------------------------------------------------------------

PyObject* new_ref_or_none(PyObject* obj) noexcept {
    if (!obj) obj = Py_None;
    Py_INCREF(obj);
    return obj;
}

// __defaults__ and __kwdefaults__, each built at its first read and published
// once (None where there is none), so that every read gives the same object.
Ref build_defaults(const ModuleFunction* f) noexcept {
    int first_default = f->nrequired;
    if (f->npositional <= first_default) return Ref::borrow(Py_None);
    Ref defaults = Ref::steal(PyTuple_New(f->npositional - first_default));
    if (!defaults) return Ref();
    for (int i = first_default; i < f->npositional; ++i) {
        Py_INCREF(f->defaults[i]);
        PyTuple_SET_ITEM(defaults.get(), i - first_default, f->defaults[i]);
    }
    return defaults;
}

Ref build_kwdefaults(const ModuleFunction* f) noexcept {
    if (f->nparams <= f->npositional) return Ref::borrow(Py_None);
    Ref kwdefaults = Ref::steal(PyDict_New());
    if (!kwdefaults) return Ref();
    for (int i = f->npositional; i < f->nparams; ++i) {
        if (!f->defaults[i]) continue;
        if (PyDict_SetItem(kwdefaults.get(), f->param_names[i], f->defaults[i]) < 0) return Ref();
    }
    return kwdefaults;
}

// The object in `slot`, built by `build(f)` and published at the first read.
PyObject* published(ModuleFunction* f, PyObject** slot, Ref (*build)(const ModuleFunction*) noexcept) noexcept {
    PyObject* found = compat::load_published(slot);
    if (!found) {
        Ref made = build(f);
        if (!made) return nullptr;
        found = compat::publish_once(slot, std::move(made));
    }
    return new_ref_or_none(found);
}

PyObject* get_name(PyObject* self, void*) noexcept { return new_ref_or_none(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept { return new_ref_or_none(as_function(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) noexcept { return new_ref_or_none(as_function(self)->doc); }
PyObject* get_module(PyObject*, void*) noexcept { return new_ref_or_none(frame_strings.module_name); }
PyObject* get_annotations(PyObject* self, void*) noexcept { return new_ref_or_none(as_function(self)->annotations); }

PyObject* get_defaults(PyObject* self, void*) noexcept {
    ModuleFunction* f = as_function(self);
    return published(f, &f->defaults_tuple, build_defaults);
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
    ModuleFunction* f = as_function(self);
    return published(f, &f->kwdefaults, build_kwdefaults);
}

// A code object carrying the parameter layout, so inspect.signature reads the
// function as it reads a Python one. Built at first read and published once.
Ref build_code(const ModuleFunction* f) noexcept {
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kFileName, f->spec->name, 1)));
    if (!empty) return Ref();
    Ref varnames = Ref::steal(PyTuple_New(f->nparams));
    if (!varnames) return Ref();
    for (int i = 0; i < f->nparams; ++i) {
        Py_INCREF(f->param_names[i]);
        PyTuple_SET_ITEM(varnames.get(), i, f->param_names[i]);
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:i,s:i,s:i,s:i,s:O,s:O}", "co_argcount", f->npositional,
                                          "co_kwonlyargcount", f->nparams - f->npositional, "co_nlocals",
                                          f->nparams, "co_flags", CO_OPTIMIZED | CO_NEWLOCALS, "co_varnames",
                                          varnames.get(), "co_qualname", f->qualname));
    if (!replace || !no_args || !kwargs) return Ref();
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

PyObject* get_code(PyObject* self, void*) noexcept {
    ModuleFunction* f = as_function(self);
    return published(f, &f->code, build_code);
}

// Pickled by reference, as Python functions are: module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept { return new_ref_or_none(as_function(self)->qualname); }

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ModuleFunction, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ModuleFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- Traceback entries ---------------------------------------------------------

// The code objects of one function's traceback entries, by statement, made at
// load and kept for the process: a failed call then allocates only the entry's
// interpreter frame and its empty namespace, which go with the traceback, and no two threads
// make code objects at once.
struct EntryCodes {
    const FunctionSpec* spec = nullptr;
    PyObject* by_line[kMaxStatementLine + 1] = {};
};

// One per function the module makes, and room to spare.
EntryCodes entry_codes[8];

// The name of the entries of `spec`'s function, into `out`.
void entry_name(const FunctionSpec& spec, char (&out)[256]) noexcept {
    std::snprintf(out, sizeof out, "dorla.fusion.%s", spec.qualname);
}

// Makes the code objects of `spec`'s entries, once per process; false with the
// exception set (the ones made are kept, and a later load makes the rest).
bool make_entries(const FunctionSpec& spec) noexcept {
    EntryCodes* entries = nullptr;
    for (EntryCodes& candidate : entry_codes) {
        if (candidate.spec == &spec || !candidate.spec) {
            entries = &candidate;
            break;
        }
    }
    if (!entries) return true;  // no room: its entries are made as they are added
    entries->spec = &spec;
    char name[256];
    entry_name(spec, name);
    for (int line = 1; line <= spec.statements; ++line) {
        if (entries->by_line[line]) continue;
        entries->by_line[line] = compat::new_entry_code(name, kFileName, line).release();
        if (!entries->by_line[line]) return false;
    }
    return true;
}

// The code object of `spec`'s entry at `line`; nullptr where there is none.
PyObject* entry_code(const FunctionSpec& spec, int line) noexcept {
    if (line < 1 || line > spec.statements) return nullptr;
    for (const EntryCodes& entries : entry_codes)
        if (entries.spec == &spec) return entries.by_line[line];
    return nullptr;
}

// --- Lifetime ---------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    ModuleFunction* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
#define DORLA_VISIT_ONE(field) Py_VISIT(f->field);
#define DORLA_VISIT_PER_PARAMETER(field) \
    for (PyObject* item : f->field) Py_VISIT(item);
    DORLA_FUNCTION_OWNED(DORLA_VISIT_ONE, DORLA_VISIT_PER_PARAMETER)
#undef DORLA_VISIT_ONE
#undef DORLA_VISIT_PER_PARAMETER
    return 0;
}

int function_clear(PyObject* self) noexcept {
    ModuleFunction* f = as_function(self);
#define DORLA_CLEAR_ONE(field) Py_CLEAR(f->field);
#define DORLA_CLEAR_PER_PARAMETER(field) \
    for (PyObject*& item : f->field) Py_CLEAR(item);
    DORLA_FUNCTION_OWNED(DORLA_CLEAR_ONE, DORLA_CLEAR_PER_PARAMETER)
#undef DORLA_CLEAR_ONE
#undef DORLA_CLEAR_PER_PARAMETER
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "dorla.fusion.ModuleFunction",
    sizeof(ModuleFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

bool make_function_type() noexcept {
    if (state.function_type) return true;
    Ref type = Ref::steal(PyType_FromSpec(&function_spec));
    if (!type) return false;
    state.function_type.set(std::move(type));
    return true;
}

Ref make_function(const FunctionSpec& spec) noexcept {
    // The annotations: parameters in order, then "return".
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return Ref();
    for (const Param& param : spec.params) {
        Ref text = Ref::steal(PyUnicode_FromString(param.annotation));
        if (!text || PyDict_SetItemString(annotations.get(), param.name, text.get()) < 0) return Ref();
    }
    Ref return_text = Ref::steal(PyUnicode_FromString(spec.return_annotation));
    if (!return_text || PyDict_SetItemString(annotations.get(), "return", return_text.get()) < 0) return Ref();

    if (!make_entries(spec)) return Ref();
    auto* type = reinterpret_cast<PyTypeObject*>(state.function_type.get());
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) return Ref();
    ModuleFunction* f = as_function(object.get());
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->nparams = static_cast<int>(spec.params.size());
    f->annotations = annotations.release();
    f->name = PyUnicode_FromString(spec.name);
    f->qualname = PyUnicode_FromString(spec.qualname);
    if (!f->name || !f->qualname) return Ref();
    if (spec.doc) {
        f->doc = PyUnicode_FromString(spec.doc);
        if (!f->doc) return Ref();
    }
    for (int i = 0; i < f->nparams; ++i) {
        const Param& param = spec.params[i];
        f->param_names[i] = PyUnicode_InternFromString(param.name);
        if (!f->param_names[i]) return Ref();
        if (param.kind == ParamKind::positional_or_keyword) {
            ++f->npositional;
            if (!param.literal_default && !param.captured_default) ++f->nrequired;
        }
        if (param.literal_default) {
            f->defaults[i] = PyUnicode_InternFromString(param.literal_default);
            if (!f->defaults[i]) return Ref();
        } else if (param.captured_default) {
            Ref name = Ref::steal(PyUnicode_InternFromString(param.captured_default));
            if (!name) return Ref();
            Ref value = lookup_global(name.get());
            if (!value) return Ref();
            f->defaults[i] = value.release();
        }
    }
    return object;
}

bool is_function_of(PyObject* obj, const FunctionSpec& spec) noexcept {
    return Py_IS_TYPE(obj, reinterpret_cast<PyTypeObject*>(state.function_type.get())) &&
           as_function(obj)->spec == &spec;
}

void add_traceback(const FunctionSpec& spec, int line) noexcept {
    char name[256];
    entry_name(spec, name);
    compat::add_traceback_entry(entry_code(spec, line), name, kFileName, line);
}

}  // namespace dorla

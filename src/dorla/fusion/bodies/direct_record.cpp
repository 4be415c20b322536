// Building a Fused record without the call protocol, where no one can tell.
//
// fuse builds one record per call: Fused(verdict_ng=..., score=..., zs=...,
// hard_fails=...). Through the call protocol that is type.__call__ running the
// class's tp_new (object.__new__), then its tp_init, which finds __init__ through
// the class's MRO and runs that Python function, whose body stores each argument
// through the class's tp_setattro (object.__setattr__), in field order. Doing just
// those stores ourselves gives the same object, and no one can tell, while:
//
//   1. `fused`, the object bound as Fused now, is the class the load made, an exact
//      type: no metaclass has a __call__ of its own;
//   2. its tp_new is still object.__new__ and its tp_setattro object.__setattr__:
//      a __new__ or __setattr__ defined on the class since would change these;
//   3. its tp_init is the one it had at load, and the __init__ its MRO gives is the
//      function it had, with the same code object: a replaced __init__ or __code__
//      shows;
//   4. that function is the __init__ the standard library's dataclass generated,
//      storing each argument unchanged under its field's name and nothing else:
//      settled once at load (is_field_storing_init), since its code cannot change
//      without condition 3 failing;
//   5. no trace or profile function is set on this thread: each would see the
//      __init__ frame;
//   6. the interpreter evaluates frames itself: a frame-evaluation hook (PEP 523)
//      is handed every frame, the __init__ one among them;
//   7. no sys.monitoring tool could see the __init__ code run (MonitoringProbe).
//
// Conditions 1 to 4 are about the class, 5 to 7 about who is watching; all are
// looked at again for every record but 4, which 3 keeps true.
#include "bodies/direct_record.hpp"

#include <filesystem>
#include <utility>

#include "bodies/record.hpp"
#include "frame/compat.hpp"
#include "frame/words.hpp"

namespace dorla {
namespace {

#define DORLA_DIRECT_RECORD_WORDS(X) X(init_name, "__init__")

// Made from the words at load.
struct DirectRecordConstants {
    PyObject* field_names = nullptr;  // the record's tuple of the field names, in field order
    PyObject* empty_tuple = nullptr;  // the arguments handed to object.__new__
};

DORLA_WORDS(DORLA_DIRECT_RECORD_WORDS, DirectRecordConstants);

// The name of field `i`, interned.
PyObject* field_word(Py_ssize_t i) noexcept { return PyTuple_GET_ITEM(words.field_names, i); }

// What the conditions compare with, taken from the class when the load made it,
// and what condition 7 asks. `cls` stays empty when the class did not have the
// expected shape (condition 4).
struct Remembered {
    Held cls;                    // the class returned by dataclass (condition 1)
    Held init;                   // its generated __init__ (condition 3)
    Held init_code;              // that function's code object (condition 3)
    initproc tp_init = nullptr;  // its tp_init (condition 3)
    compat::MonitoringProbe monitoring;  // condition 7
};

Remembered remembered;

// --- Condition 4, settled at load ------------------------------------------------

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
bool stores_exactly(PyTypeObject* type, PyObject* init, const Ref (&values)[kFusedFieldCount]) noexcept {
    Ref instance = Ref::steal(type->tp_new(type, words.empty_tuple, nullptr));
    if (!instance) return false;
    PyObject* args[1 + kFusedFieldCount] = {instance.get()};
    for (Py_ssize_t i = 0; i < kFusedFieldCount; ++i) args[1 + i] = values[i].get();
    Ref returned = Ref::steal(PyObject_Vectorcall(init, args, 1 + kFusedFieldCount, nullptr));
    if (returned.get() != Py_None) return false;
    for (Py_ssize_t i = 0; i < kFusedFieldCount; ++i) {
        Ref stored = Ref::steal(PyObject_GenericGetAttr(instance.get(), field_word(i)));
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
    Ref true_ones[kFusedFieldCount], false_ones[kFusedFieldCount];
    for (Py_ssize_t i = 0; i < kFusedFieldCount; ++i) {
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
    constexpr int kArguments = 1 + static_cast<int>(kFusedFieldCount);  // self, then the fields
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

}  // namespace

bool make_direct_record_words(PyObject* field_names) noexcept {
    return make_words_once(words, kWords, [field_names](Words& made) noexcept {
        Ref empty_tuple = Ref::steal(PyTuple_New(0));
        if (!empty_tuple) return false;
        made.field_names = Ref::borrow(field_names).release();
        made.empty_tuple = empty_tuple.release();
        return true;
    });
}

// Keeps what the conditions compare with when `dataclass` is the standard
// library's own and `decorated` is the class `made_cls` itself, of metaclass type,
// creating instances with object.__new__, setting attributes with
// object.__setattr__ and initialising them with the __init__ that decorator put
// on the class (made here without one). Anything else leaves only the plain call.
void remember_made_class(PyObject* dataclass, PyObject* decorated, PyObject* made_cls) noexcept {
    remembered.cls.clear();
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
    remembered.init_code.set(Ref::borrow(PyFunction_GET_CODE(init.get())));
    remembered.init.set(std::move(init));
    remembered.tp_init = type->tp_init;
    remembered.cls.set(Ref::borrow(decorated));
}

bool constructs_directly(PyObject* fused) noexcept {
    // 1. The class the load made, an exact type.
    if (fused != remembered.cls.get() || !Py_IS_TYPE(fused, &PyType_Type)) return false;
    // 2. object.__new__ and object.__setattr__.
    auto* type = reinterpret_cast<PyTypeObject*>(fused);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) return false;
    // 3. The same tp_init, __init__ and code (and with them 4).
    if (type->tp_init != remembered.tp_init) return false;
    PyObject* init = _PyType_Lookup(type, words.init_name);
    if (init != remembered.init.get() || PyFunction_GET_CODE(init) != remembered.init_code.get()) return false;
    // 5. No trace or profile function; 6. the default frame evaluator; 7. no
    // monitoring tool that could see the __init__ code.
    PyThreadState* thread = PyThreadState_Get();
    return thread->c_tracefunc == nullptr && thread->c_profilefunc == nullptr &&
           compat::default_frame_evaluator(thread) && !remembered.monitoring.may_see(remembered.init_code.get());
}

Ref construct_directly(PyObject* fused, PyObject* const* values) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(fused);
    Ref instance = Ref::steal(type->tp_new(type, words.empty_tuple, nullptr));
    if (!instance) return Ref();
    for (Py_ssize_t i = 0; i < kFusedFieldCount; ++i)
        if (PyObject_GenericSetAttr(instance.get(), field_word(i), values[i]) < 0) return Ref();
    return instance;
}

void forget_made_class() noexcept {
    remembered.cls.clear();
    remembered.init.clear();
    remembered.init_code.clear();
    remembered.tp_init = nullptr;
    remembered.monitoring.forget();
}

}  // namespace dorla

// The process-wide state and the helpers every body shares.
#include "py.hpp"

#include <cstring>

#include "compat.hpp"

namespace dorla {

State state;

bool make_strings() noexcept {
    if (state.str.get) return true;
    Strings made;
    // A failure drops what was made so far (the table is filled in order).
    auto drop_made = [&made]() noexcept {
#define DORLA_DROP_STRING(id, text) Py_XDECREF(made.id);
        DORLA_STRINGS(DORLA_DROP_STRING)
#undef DORLA_DROP_STRING
        return false;
    };
#define DORLA_MAKE_STRING(id, text)                       \
    made.id = PyUnicode_InternFromString(text);           \
    if (!made.id) return drop_made();
    DORLA_STRINGS(DORLA_MAKE_STRING)
#undef DORLA_MAKE_STRING
    Ref reverse = Ref::steal(PyTuple_Pack(1, made.reverse));
    Ref part_score = Ref::steal(PyTuple_Pack(2, made.mode, made.topk));
    Ref fused = Ref::steal(PyTuple_Pack(4, made.verdict_ng, made.score, made.zs, made.hard_fails));
    if (!reverse || !part_score || !fused) return drop_made();
    state.kwnames_reverse.set(std::move(reverse));
    state.kwnames_part_score.set(std::move(part_score));
    state.kwnames_fused.set(std::move(fused));
    // Interned strings live for the process; set them last so a failure retries.
    state.str = made;
    return true;
}

Ref lookup_global(PyObject* name) noexcept {
    // A failed load forgets its namespace; a function that outlived it sees only builtins.
    PyObject* globals = state.globals.get();
    PyObject* found = globals ? PyDict_GetItemWithError(globals, name) : nullptr;
    if (!found) {
        if (PyErr_Occurred()) return Ref();
        found = PyDict_GetItemWithError(state.builtins_dict.get(), name);
        if (!found) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            return Ref();
        }
    }
    return Ref::borrow(found);
}

bool is_builtin_function(PyObject* obj, const char* name) noexcept {
    if (!PyCFunction_CheckExact(obj)) return false;
    auto* function = reinterpret_cast<PyCFunctionObject*>(obj);
    return function->m_self == state.builtins.get() && function->m_ml != nullptr &&
           std::strcmp(function->m_ml->ml_name, name) == 0;
}

void stop_iteration_to_runtime_error() noexcept {
    PyObject* stop = compat::take_raised_exception();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject* error = compat::take_raised_exception();
    if (stop) {
        Py_INCREF(stop);
        PyException_SetCause(error, stop);    // steals
        PyException_SetContext(error, stop);  // steals
    }
    compat::set_raised_exception(error);
}

}  // namespace dorla

// The frame's process-wide state.
#include "frame/state.hpp"

#include <cstring>

namespace dorla {

State state;

void forget_module() noexcept {
    // Each slot is emptied before its object is dropped, so code run by that drop no longer finds
    // it here.
    state.globals.clear();
    state.module.clear();
}

bool is_builtin_function(PyObject* obj, const char* name) noexcept {
    if (!PyCFunction_CheckExact(obj)) return false;
    auto* function = reinterpret_cast<PyCFunctionObject*>(obj);
    PyObject* builtins = state.builtins.get();
    if (function->m_self != builtins || function->m_ml == nullptr || !PyModule_Check(builtins)) return false;
    // The entry of the builtins module's own method table, not one of the same name:
    // any extension can bind a C function of its own to the builtins module.
    PyModuleDef* definition = PyModule_GetDef(builtins);
    if (!definition) return false;
    for (PyMethodDef* entry = definition->m_methods; entry && entry->ml_name; ++entry)
        if (entry == function->m_ml) return std::strcmp(entry->ml_name, name) == 0;
    return false;
}

}  // namespace dorla

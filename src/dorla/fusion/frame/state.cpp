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
    // After builtins.sum = max, m_self still matches but ml_name is "max", so "sum" is refused.
    return function->m_self == state.builtins.get() && function->m_ml != nullptr &&
           std::strcmp(function->m_ml->ml_name, name) == 0;
}

}  // namespace dorla

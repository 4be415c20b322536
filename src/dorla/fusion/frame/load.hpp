// Loading the module: the create and execute steps and their guards, the same
// whatever the module defines. What it defines, and the reset that forgets it
// again, are the caller's (module.cpp, above every layer).
#pragma once

#include "frame/ref.hpp"

namespace dorla {

// The create step: the one module instance, in the one interpreter the process
// first loaded it in (ImportError in any other).
PyObject* create_module(PyObject* spec, PyModuleDef* def) noexcept;

// The execute step on `module`: records it, its namespace and the builtins, warns
// when the running interpreter is not the one built for, then runs `statements`.
// After any failure it runs `forget_failed_load`, so that the next import starts
// afresh, and returns -1 with the exception set (and, for a failed statement, the
// module's traceback entry).
int execute_module(PyObject* module, bool (*statements)() noexcept, void (*forget_failed_load)() noexcept) noexcept;

}  // namespace dorla

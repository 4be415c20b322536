// The frame's process-wide state: what a load records that every body shares.
// What only one body uses (its remembered lookups, the class it made) is that
// body's own, beside its strings; the module's one reset visits them all.
#pragma once

#include "frame/py.hpp"

#include <cstdint>
#include <utility>

#include "frame/compat.hpp"
#include "frame/global_cache.hpp"

namespace dorla {

// The load state is kept per process, not per module object, as the load rules
// require: one recorded interpreter, one module instance.
struct State {
    // The interpreter the module was first created in: its ID, -1 until then. A
    // marker left in that interpreter's own dict tells it apart from a main
    // interpreter finalised and initialised again, which gets the same ID.
    std::int64_t recorded_interpreter = -1;
    Held module;         // the one module instance
    Held globals;        // its namespace
    Held builtins;       // the builtins module
    Held builtins_dict;  // its namespace, for run-time name lookup
    Held sum, sorted, round;  // fetched from builtins at load
    bool sum_is_builtin = false;
    bool sorted_is_builtin = false;
    bool round_is_builtin = false;
    Held function_type;  // ModuleFunction
};

extern State state;

// The frame's part of the reset after a failed load: forgets the module and its
// namespace. The recorded interpreter and its marker, the builtins and what was
// fetched from them, and the function type stay: they are the same for every load
// of the process.
void forget_module() noexcept;

// A module-level name at the moment of use: module namespace, then builtins;
// NameError "name '%U' is not defined" when neither has it. With `remembered`, the
// reads are remembered there for the next lookup (see GlobalNameCache). A failed
// load forgets its namespace: a function that outlived it sees only builtins.
inline Ref lookup_global(PyObject* name, GlobalNameCache* remembered = nullptr) noexcept {
    PyObject* globals = state.globals.get();
    PyObject* builtins = state.builtins_dict.get();
    if (remembered) return remembered->lookup(globals, builtins, name);
    Ref found = globals ? compat::dict_item_ref(globals, name) : Ref();
    if (!found && !PyErr_Occurred()) found = compat::dict_item_ref(builtins, name);
    return found || PyErr_Occurred() ? std::move(found) : found_or_name_error(nullptr, name);
}

// True when obj is the genuine built-in function `name` of the builtins module: bound
// to it, and made from the entry of that name in the module's own method table.
bool is_builtin_function(PyObject* obj, const char* name) noexcept;

}  // namespace dorla

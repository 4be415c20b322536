// The module's process-wide state: everything a load records, in one struct.
#pragma once

#include "frame/py.hpp"

#include <cstdint>

#include "frame/global_cache.hpp"

namespace dorla {

// What the record's direct construction relies on, taken from the class Fused
// when the load made it. `cls` stays empty when the class did not have the
// expected shape.
struct MadeClass {
    Held cls;        // the class returned by dataclass
    Held init;       // its generated __init__
    Held init_code;  // that function's code object
    initproc tp_init = nullptr;
};

// The name lookups the bodies make on every call, remembered. Each entry checks
// the identity and version of the dict it read, so a replaced namespace is never
// trusted; the values they hold are dropped when a load fails.
struct NameCaches {
    GlobalNameCache math, std_from_params, part_score, Fused;
    ModuleAttrCache sqrt_in_math;

    void forget() noexcept {
        math.forget();
        std_from_params.forget();
        part_score.forget();
        Fused.forget();
        sqrt_in_math.forget();
    }
};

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
    MadeClass made;      // the class Fused as the load made it
    Held genuine_sqrt;   // the math module's own sqrt, once one has been seen
    NameCaches names;
};

extern State state;

// Forgets what a failed execute step recorded, the module and its namespace, and
// drops what the remembered lookups hold, so that the next import starts afresh.
// The recorded interpreter and its marker, the builtins and what was fetched from
// them stay.
void forget_failed_load() noexcept;

// lookup_global(name), remembered in `cache`.
inline Ref lookup_global(PyObject* name, GlobalNameCache& cache) noexcept {
    return cache.lookup(state.globals.get(), state.builtins_dict.get(), name);
}

}  // namespace dorla

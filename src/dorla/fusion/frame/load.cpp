// The create and execute steps of loading the module, and their guards.
#include "frame/load.hpp"

#include <cstdint>

#include "frame/compat.hpp"
#include "frame/state.hpp"

namespace dorla {
namespace {

constexpr int kCompiledMajor = compat::kBuiltMajor;
constexpr int kCompiledMinor = compat::kBuiltMinor;

// The line of the traceback entry a failed execute step adds.
constexpr int kInitLine = 1;

// The marker left in the recorded interpreter's own dict. Its ID alone cannot tell a
// main interpreter finalised and initialised again in the same process from the
// first one: it gets the same ID (and the same state struct). Every interpreter
// starts with an empty dict of its own and drops it when finalised, so the marker
// is found in the recorded interpreter only.
constexpr const char kMarker[] = "dorla.fusion.recorded_interpreter";

// The current interpreter's own dict (borrowed); MemoryError when it cannot be made.
PyObject* interpreter_dict() noexcept {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) PyErr_NoMemory();
    return dict;
}

// Leaves the marker, a capsule of this module's own address, in the current interpreter.
bool mark_interpreter() noexcept {
    PyObject* dict = interpreter_dict();
    if (!dict) return false;
    Ref marker = Ref::steal(PyCapsule_New(&state.recorded_interpreter, kMarker, nullptr));
    return marker && PyDict_SetItemString(dict, kMarker, marker.get()) == 0;
}

// 1 when the current interpreter carries the marker, 0 when not, -1 with an exception set.
int is_marked() noexcept {
    PyObject* dict = interpreter_dict();
    if (!dict) return -1;
    Ref key = Ref::steal(PyUnicode_FromString(kMarker));
    if (!key) return -1;
    Ref marker = compat::dict_item_ref(dict, key.get());
    if (!marker) return PyErr_Occurred() ? -1 : 0;
    return PyCapsule_IsValid(marker.get(), kMarker) &&
           PyCapsule_GetPointer(marker.get(), kMarker) == &state.recorded_interpreter;
}

// --- Create step --------------------------------------------------------------

// Copies spec.<attribute> to module.<target>; a missing attribute is skipped.
bool copy_spec_attribute(PyObject* spec, PyObject* module, const char* attribute, const char* target,
                         bool skip_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (skip_none && value.get() == Py_None) return true;
    return PyObject_SetAttrString(module, target, value.get()) == 0;
}

}  // namespace

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1 && PyErr_Occurred()) return nullptr;
    if (state.recorded_interpreter == -1) {
        // Recorded only with its marker in place, so a failure here retries.
        if (!mark_interpreter()) return nullptr;
        state.recorded_interpreter = interpreter;
    } else {
        int same = state.recorded_interpreter == interpreter ? is_marked() : 0;
        if (same < 0) return nullptr;
        if (!same) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter "
                            "per process.");
            return nullptr;
        }
    }
    if (state.module) return Ref::borrow(state.module.get()).release();

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (!copy_spec_attribute(spec, module.get(), "loader", "__loader__", false) ||
        !copy_spec_attribute(spec, module.get(), "origin", "__file__", false) ||
        !copy_spec_attribute(spec, module.get(), "parent", "__package__", false) ||
        !copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", true))
        return nullptr;
    return module.release();
}

// --- Execute step -------------------------------------------------------------

namespace {

// Runs the caller's reset after a failed execute step, so the next import starts afresh.
int fail_execute(bool add_entry, void (*forget_failed_load)() noexcept) noexcept {
    // Some interpreter calls (type creation from a spec among them) fail without an
    // exception when memory runs out.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    if (add_entry) compat::add_traceback_entry(nullptr, "init dorla.fusion", "src/dorla/fusion", kInitLine);
    forget_failed_load();
    return -1;
}

}  // namespace

int execute_module(PyObject* module, bool (*statements)() noexcept, void (*forget_failed_load)() noexcept) noexcept {
    // 1. One module instance per process.
    if (state.module) {
        if (state.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'fusion' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    auto fail = [forget_failed_load](bool add_entry) noexcept { return fail_execute(add_entry, forget_failed_load); };
    // 2. Record it.
    state.module.set(Ref::borrow(module));
    PyObject* globals = PyModule_GetDict(module);
    if (!globals) return fail(false);
    state.globals.set(Ref::borrow(globals));

    // 3. __builtins__ is the builtins module itself.
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return fail(false);
    PyObject* builtins_dict = PyModule_GetDict(builtins.get());
    if (!builtins_dict) return fail(false);
    state.builtins_dict.set(Ref::borrow(builtins_dict));
    state.builtins.set(Ref::borrow(builtins.get()));
    if (PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0) return fail(false);

    // 4. Warn when the running interpreter is not the one compiled against.
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major != kCompiledMajor || minor != kCompiledMinor) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             kCompiledMajor, kCompiledMinor, "dorla.fusion", "does not match", major, minor) < 0)
            return fail(false);
    }

    // 5. The module's statements.
    if (!statements()) return fail(true);
    return 0;
}

}  // namespace dorla

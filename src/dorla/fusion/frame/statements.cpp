// What the module's statements are made of.
#include "frame/statements.hpp"

#include <utility>

#include "frame/compat.hpp"
#include "frame/state.hpp"
#include "frame/interned_strings.hpp"

namespace dorla {
namespace {

// For names already held as string objects. An empty value stops before the dict is touched,
// leaving its maker's exception pending; otherwise the dict adds its own reference and `value`
// drops its one on return.
bool set_global(PyObject* name, Ref value) noexcept {
    return value && PyDict_SetItem(state.globals.get(), name, value.get()) == 0;
}

// Fetches one of sum, sorted and round from builtins, for the life of the process.
bool fetch_builtin(Held& slot, PyObject* name) noexcept {
    Ref found = compat::dict_item_ref(state.builtins_dict.get(), name);
    if (!found) {
        // Called only to set the NameError, or to keep the lookup's own exception; the empty
        // result is dropped.
        found_or_name_error(nullptr, name);
        return false;
    }
    slot.set(std::move(found));
    return true;
}

}  // namespace

bool prepare_statements() noexcept {
    // The strings come first because the fetches below look up by them.
    if (!make_frame_strings() || !make_function_type()) return false;
    const FrameStrings& strings = frame_strings;
    // Stops at the first failure. Slots already filled stay filled, and a repeated call replaces
    // their contents through Held::set.
    if (!fetch_builtin(state.sum, strings.sum) || !fetch_builtin(state.sorted, strings.sorted) ||
        !fetch_builtin(state.round, strings.round))
        return false;
    // Compares what was actually fetched: if user code has put its own `sum` into builtins, the
    // flag is false.
    state.sum_is_builtin = is_builtin_function(state.sum.get(), "sum");
    state.sorted_is_builtin = is_builtin_function(state.sorted.get(), "sorted");
    state.round_is_builtin = is_builtin_function(state.round.get(), "round");
    return true;
}

bool set_global(const char* name, Ref value) noexcept {
    return value && PyDict_SetItemString(state.globals.get(), name, value.get()) == 0;
}

Ref import_name(const char* dotted, PyObject* fromlist) noexcept {
    Ref name = Ref::steal(PyUnicode_FromString(dotted));
    if (!name) return Ref();
    // A failed lookup (MemoryError) passes on; only a missing entry is "not found".
    Ref import = compat::dict_item_ref(state.builtins_dict.get(), frame_strings.dunder_import);
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return Ref();
    }
    PyObject* globals = state.globals.get();
    // The genuine __import__ is bypassed for the C API call, at level 0, an absolute import. A
    // replacement is really called, with the same five values by position, so import hooks still
    // see the request.
    if (is_builtin_function(import.get(), "__import__"))
        return Ref::steal(PyImport_ImportModuleLevelObject(name.get(), globals, globals, fromlist, 0));
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) return Ref();
    // Borrowed pointers: `name` and `level` must outlive the call below.
    PyObject* args[] = {name.get(), globals, globals, fromlist, level.get()};
    return Ref::steal(PyObject_Vectorcall(import.get(), args, 5, nullptr));
}

bool import_from(const char* module_name, const char* name) noexcept {
    // One string object serves as fromlist entry, attribute name and key in the namespace.
    Ref attribute = Ref::steal(PyUnicode_InternFromString(name));
    if (!attribute) return false;
    // With a non-empty fromlist, importing "a.b" yields a.b itself; without one it yields the
    // package a.
    Ref fromlist = Ref::steal(PyTuple_Pack(1, attribute.get()));
    if (!fromlist) return false;
    Ref module = import_name(module_name, fromlist.get());
    if (!module) return false;
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), attribute.get()));
    if (!value) {
        // Only a missing attribute turns into ImportError; whatever else the module's attribute
        // access raises passes on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", attribute.get());
        return false;
    }
    return set_global(attribute.get(), std::move(value));
}

// An empty result from make_function makes set_global return false, with nothing stored.
bool define(const FunctionSpec& spec) noexcept { return set_global(spec.name, make_function(spec)); }
}  // namespace dorla

// Filling the remembered name lookups.
#include "frame/global_cache.hpp"

namespace dorla {
namespace {

// True when every key of `dict` is an exact str, so that a lookup in it compares
// no key by a method of its own. Walks the entries without running code.
bool has_only_exact_str_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

}  // namespace

PyObject* DictEntryCache::fill(PyObject* dict, PyObject* name) noexcept {
    kind_ = Kind::empty;
    if (!compat::follow_dict(dict)) return PyDict_GetItemWithError(dict, name);
    dict_ = dict;
    name_ = name;
    stamp_ = compat::dict_stamp(dict);
    if (!has_only_exact_str_keys(dict)) {
        // A key's own __eq__ may run at every lookup: none is skipped.
        kind_ = Kind::uncached;
        return PyDict_GetItemWithError(dict, name);
    }
    PyObject* found = PyDict_GetItemWithError(dict, name);  // exact str keys: no code runs
    if (!found && PyErr_Occurred()) return nullptr;
    value_ = found;
    kind_ = found ? Kind::found : Kind::absent;
    return found;
}

Ref GlobalNameCache::lookup_in_builtins(PyObject* builtins, PyObject* name) noexcept {
    if (PyErr_Occurred()) return Ref();
    return found_or_name_error(in_builtins_.lookup(builtins, name), name);
}

}  // namespace dorla

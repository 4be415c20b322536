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

Ref DictEntryCache::fill(PyObject* dict, PyObject* name) noexcept {
    kind_ = Kind::empty;  // nothing is trusted until the entry is whole again
    const std::uint64_t version = compat::dict_version(dict);
    Ref found;
    Kind kind;
    if (has_only_exact_str_keys(dict)) {
        found = Ref::borrow(PyDict_GetItemWithError(dict, name));  // exact str keys: no code runs
        if (!found && PyErr_Occurred()) return Ref();
        kind = found ? Kind::found : Kind::absent;
    } else {
        // A key's own __eq__ may run at every lookup: none is skipped. It may
        // change the dict, which moves its version past the one taken above.
        found = Ref::borrow(PyDict_GetItemWithError(dict, name));
        if (!found && PyErr_Occurred()) return Ref();
        kind = Kind::uncached;
    }
    dict_ = dict;
    name_ = name;
    value_ = kind == Kind::found ? found.get() : nullptr;
    version_ = version;
    kind_ = kind;
    return found;
}

}  // namespace dorla

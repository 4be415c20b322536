// Lookups of module-level names remembered between calls. An entry is taken only
// while the dict it was read from is the same object at the same stamp (see
// compat::dict_stamp), and only for a dict whose keys were all exact str when it
// was filled: a lookup in such a dict runs no code and depends on its contents
// alone, so the remembered answer is the one a new lookup would give. Entries hold
// borrowed values: an unchanged dict still holds them.
#pragma once

#include "frame/py.hpp"

#include "frame/compat.hpp"

namespace dorla {

// dict[name] for exact dicts, remembered against the dict's identity and stamp.
class DictEntryCache {
public:
    // The value (borrowed), or nullptr when absent or (with the exception set) on error.
    PyObject* lookup(PyObject* dict, PyObject* name) noexcept {
        if (kind_ != Kind::empty && dict == dict_ && name == name_ && compat::dict_stamp(dict) == stamp_) {
            if (kind_ == Kind::found) return value_;
            if (kind_ == Kind::absent) return nullptr;
            return PyDict_GetItemWithError(dict, name);  // keys of other types: looked up every time
        }
        return fill(dict, name);
    }

private:
    enum class Kind : unsigned char { empty, found, absent, uncached };
    PyObject* fill(PyObject* dict, PyObject* name) noexcept;

    PyObject* dict_ = nullptr;
    PyObject* name_ = nullptr;
    PyObject* value_ = nullptr;
    compat::DictStamp stamp_ = 0;
    Kind kind_ = Kind::empty;
};

// A module-level name resolved as lookup_global resolves it (module namespace,
// then builtins, NameError when neither has it), each read remembered. The
// namespace is null after a failed load: a function that outlived it sees only builtins.
class GlobalNameCache {
public:
    Ref lookup(PyObject* globals, PyObject* builtins, PyObject* name) noexcept {
        PyObject* found = globals ? in_globals_.lookup(globals, name) : nullptr;
        if (found) return Ref::borrow(found);
        return lookup_in_builtins(builtins, name);
    }

private:
    Ref lookup_in_builtins(PyObject* builtins, PyObject* name) noexcept;

    DictEntryCache in_globals_;
    DictEntryCache in_builtins_;
};

// getattr(module, name) for an exact module, read from its dict as the attribute
// protocol reads it there, remembered against the module's identity and its dict's.
class ModuleAttrCache {
public:
    // For an exact module: the attribute (borrowed), or nullptr when its dict lacks
    // it or (with the exception set) on error.
    PyObject* lookup(PyObject* module, PyObject* name) noexcept {
        if (module != module_) {
            module_ = module;
            entry_ = DictEntryCache();
        }
        return entry_.lookup(PyModule_GetDict(module), name);
    }

private:
    PyObject* module_ = nullptr;
    DictEntryCache entry_;
};

}  // namespace dorla

// Lookups of module-level names remembered between calls. An entry is used only
// while the dict it was read from is the same object at the same version (see
// compat::dict_version), which proves that no store has landed since, and only
// for a dict whose keys were all exact str when it was filled: a lookup in such a
// dict runs no code and depends on its contents alone, so the remembered answer is
// the one a new lookup would give. An entry owns no reference, as a name in the
// dict keeps nothing alive beyond the dict's own: it keeps a borrowed pointer to the
// value, which the dict holds for as long as its version is the one remembered (see
// compat::dict_version), and a new reference is taken at the moment of use, after
// the version is compared and before any code can run. Where dicts carry no
// version (3.14 on) or another thread may store (free-threaded builds), every
// lookup is made afresh.
#pragma once

#include "frame/py.hpp"

#include <cstdint>
#include <utility>

#include "frame/compat.hpp"

namespace dorla {

// dict[name] for exact dicts, remembered against the dict's identity and version.
class DictEntryCache {
public:
    // The value, or an empty Ref when absent or (with the exception set) on error.
    Ref lookup(PyObject* dict, PyObject* name) noexcept {
        if constexpr (compat::kDictVersions) {
            if (kind_ != Kind::empty && dict == dict_ && name == name_ &&
                compat::dict_version(dict) == version_) {
                if (kind_ == Kind::found) return Ref::borrow(value_);
                if (kind_ == Kind::absent) return Ref();
                // Keys of other types: looked up every time.
            } else {
                return fill(dict, name);
            }
        }
        return compat::dict_item_ref(dict, name);
    }

    // Forgets the entry.
    void forget() noexcept {
        kind_ = Kind::empty;
        value_ = nullptr;
    }

private:
    enum class Kind : unsigned char { empty, found, absent, uncached };
    Ref fill(PyObject* dict, PyObject* name) noexcept;

    PyObject* dict_ = nullptr;  // compared only, never read: it may be gone
    PyObject* name_ = nullptr;  // an interned string, made once for the process
    PyObject* value_ = nullptr;  // borrowed from the dict: read only while its version is version_
    std::uint64_t version_ = 0;
    Kind kind_ = Kind::empty;
};

// A module-level name resolved as lookup_global resolves it (module namespace,
// then builtins, NameError when neither has it), each read remembered. The
// namespace is null after a failed load: a function that outlived it sees only builtins.
class GlobalNameCache {
public:
    Ref lookup(PyObject* globals, PyObject* builtins, PyObject* name) noexcept {
        if (globals) {
            Ref found = in_globals_.lookup(globals, name);
            if (found || PyErr_Occurred()) return found;
        }
        Ref found = in_builtins_.lookup(builtins, name);
        return found ? std::move(found) : found_or_name_error(nullptr, name);
    }

    void forget() noexcept {
        in_globals_.forget();
        in_builtins_.forget();
    }

private:
    DictEntryCache in_globals_;
    DictEntryCache in_builtins_;
};

// getattr(module, name) for an exact module, read from its dict as the attribute
// protocol reads it there, remembered against that dict's identity and version
// (a module's dict is its own for its whole life).
class ModuleAttrCache {
public:
    // For an exact module: the attribute, or an empty Ref when its dict lacks it
    // or (with the exception set) on error.
    Ref lookup(PyObject* module, PyObject* name) noexcept { return entry_.lookup(PyModule_GetDict(module), name); }

    void forget() noexcept { entry_.forget(); }

private:
    DictEntryCache entry_;
};

}  // namespace dorla

// Interned strings: the ones each file uses, declared once per file.
//
// Each file interns the strings it uses itself, from one X-macro list X(id, text)
// of its own: the list declares the members of that file's `Strings` struct and its
// table of entries, so declaration, creation and use cannot drift apart. Interned
// strings are constants made once for the life of the process, never reset.
#pragma once

#include "frame/ref.hpp"

#include <cstddef>
#include <initializer_list>

namespace dorla {

// The adapters of a list X(id, text): a member of the struct named `Strings` in
// scope, and that member's entry in the table the strings are made from.
#define DORLA_STRING_MEMBER(id, text) PyObject* id = nullptr;
#define DORLA_STRING_ENTRY(id, text) {&Strings::id, text},

// The interned strings of one file, used once inside its unnamed namespace: the
// struct `Strings` with a member per string of LIST, after those of the optional base (the
// constants the file makes from its strings, see make_strings_once), the table
// `kStrings` the strings are made from, and the file's instance `strings`.
#define DORLA_INTERNED_STRINGS(LIST, ...)                                      \
    struct Strings __VA_OPT__( : __VA_ARGS__) {                                \
        LIST(DORLA_STRING_MEMBER)                                              \
    };                                                                         \
    constexpr InternedString<Strings> kStrings[] = {LIST(DORLA_STRING_ENTRY)}; \
    Strings strings

// One entry of a table of interned strings: the member of `Strings` it fills and
// its text.
template <class Strings>
struct InternedString {
    PyObject* Strings::* slot;
    const char* text;
};

// Drops the strings of `table` held in `strings` and empties their slots.
template <class Strings, std::size_t N>
void drop_strings(Strings& strings, const InternedString<Strings> (&table)[N]) noexcept {
    for (const InternedString<Strings>& entry : table) Py_CLEAR(strings.*entry.slot);
}

// Interns every text of `table` into its slot of `strings`: all of them, or none
// with the exception set (a failure drops the ones made so far).
template <class Strings, std::size_t N>
bool intern_strings(Strings& strings, const InternedString<Strings> (&table)[N]) noexcept {
    for (const InternedString<Strings>& entry : table) {
        strings.*entry.slot = PyUnicode_InternFromString(entry.text);
        if (!(strings.*entry.slot)) {
            drop_strings(strings, table);
            return false;
        }
    }
    return true;
}

// Makes the strings of `table` in `strings` once per process, then the constants
// `finish(made)` makes from them (each a new reference it leaves in a member of
// the struct; on failure it keeps none). Set only when all are made, so that a
// failure drops what it made and the next load retries from nothing.
template <class Strings, std::size_t N, class Finish>
bool make_strings_once(Strings& strings, const InternedString<Strings> (&table)[N], Finish&& finish) noexcept {
    if (strings.*table[0].slot) return true;
    Strings made;
    if (!intern_strings(made, table)) return false;
    if (!finish(made)) {
        drop_strings(made, table);
        return false;
    }
    strings = made;
    return true;
}

template <class Strings, std::size_t N>
bool make_strings_once(Strings& strings, const InternedString<Strings> (&table)[N]) noexcept {
    return make_strings_once(strings, table, [](Strings&) noexcept { return true; });
}

// The strings the frame itself uses, shared by its files: the import it calls, the
// module's name, the built-ins it fetches, the method the dict-view fallback calls.
#define DORLA_FRAME_STRINGS(X)     \
    X(dunder_import, "__import__") \
    X(module_name, "dorla.fusion") \
    X(sum, "sum")                  \
    X(sorted, "sorted")            \
    X(round, "round")              \
    X(values, "values")

struct FrameStrings {
    DORLA_FRAME_STRINGS(DORLA_STRING_MEMBER)
};

extern FrameStrings frame_strings;

// Makes the frame's strings, once per process.
bool make_frame_strings() noexcept;

// The tuple of the interned `texts`, in order; a new reference.
Ref interned_tuple(std::initializer_list<const char*> texts) noexcept;

}  // namespace dorla

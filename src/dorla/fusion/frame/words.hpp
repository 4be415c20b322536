// Vocabularies: the interned words each file uses, declared once per file.
//
// Each file interns the words it uses itself, from one X-macro list X(id, text)
// of its own: the list declares the members of that file's `Words` struct and its
// table of entries, so declaration, creation and use cannot drift apart. Interned
// strings are constants made once for the life of the process, never reset.
#pragma once

#include "frame/ref.hpp"

#include <cstddef>
#include <initializer_list>

namespace dorla {

// The adapters of a list X(id, text): a member of the struct named `Words` in
// scope, and that member's entry in the table the words are made from.
#define DORLA_WORD_MEMBER(id, text) PyObject* id = nullptr;
#define DORLA_WORD_ENTRY(id, text) {&Words::id, text},

// The vocabulary of one file, used once inside its unnamed namespace: the struct
// `Words` with a member per word of LIST, after those of the optional base (the
// constants the file makes from its words, see make_words_once), the table
// `kWords` the words are made from, and the file's instance `words`.
#define DORLA_WORDS(LIST, ...)                                 \
    struct Words __VA_OPT__( : __VA_ARGS__) {                  \
        LIST(DORLA_WORD_MEMBER)                                \
    };                                                         \
    constexpr Word<Words> kWords[] = {LIST(DORLA_WORD_ENTRY)}; \
    Words words

// One entry of a vocabulary table: the member of `Words` it fills and its text.
template <class Words>
struct Word {
    PyObject* Words::* slot;
    const char* text;
};

// Drops the words of `table` held in `words` and empties their slots.
template <class Words, std::size_t N>
void drop_words(Words& words, const Word<Words> (&table)[N]) noexcept {
    for (const Word<Words>& word : table) Py_CLEAR(words.*word.slot);
}

// Interns every text of `table` into its slot of `words`: all of them, or none
// with the exception set (a failure drops the ones made so far).
template <class Words, std::size_t N>
bool intern_words(Words& words, const Word<Words> (&table)[N]) noexcept {
    for (const Word<Words>& word : table) {
        words.*word.slot = PyUnicode_InternFromString(word.text);
        if (!(words.*word.slot)) {
            drop_words(words, table);
            return false;
        }
    }
    return true;
}

// Makes the words of `table` in `words` once per process, then the constants
// `finish(made)` makes from them (each a new reference it leaves in a member of
// the struct; on failure it keeps none). Set only when all are made, so that a
// failure drops what it made and the next load retries from nothing.
template <class Words, std::size_t N, class Finish>
bool make_words_once(Words& words, const Word<Words> (&table)[N], Finish&& finish) noexcept {
    if (words.*table[0].slot) return true;
    Words made;
    if (!intern_words(made, table)) return false;
    if (!finish(made)) {
        drop_words(made, table);
        return false;
    }
    words = made;
    return true;
}

template <class Words, std::size_t N>
bool make_words_once(Words& words, const Word<Words> (&table)[N]) noexcept {
    return make_words_once(words, table, [](Words&) noexcept { return true; });
}

// The words the frame itself uses, shared by its files: the import it calls, the
// module's name, the built-ins it fetches, the method the dict-view fallback calls.
#define DORLA_FRAME_WORDS(X)         \
    X(dunder_import, "__import__")   \
    X(module_name, "dorla.fusion")   \
    X(sum, "sum")                    \
    X(sorted, "sorted")              \
    X(round, "round")                \
    X(values, "values")

struct FrameWords {
    DORLA_FRAME_WORDS(DORLA_WORD_MEMBER)
};

extern FrameWords frame_words;

// Makes the frame's words, once per process.
bool make_frame_words() noexcept;

// The tuple of the interned `texts`, in order; a new reference.
Ref interned_tuple(std::initializer_list<const char*> texts) noexcept;

}  // namespace dorla

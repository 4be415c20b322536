// Owning references, the vocabulary tables and the helpers every layer shares.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

namespace dorla {

// An owned reference. The count changes only through the named constructors,
// reset(), release() and destruction; there is no implicit conversion to PyObject*.
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (nullptr allowed, as from a failed call).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        // The old object is dropped last: its destructor may run arbitrary code.
        if (this != &other) {
            PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    void reset() noexcept { Py_CLEAR(obj_); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// A reference held for the life of the process. Replacing it drops the old
// object; nothing is dropped at process exit, when the interpreter is gone.
class Held {
public:
    constexpr Held() noexcept = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    PyObject* get() const noexcept { return obj_; }
    void set(Ref ref) noexcept {
        PyObject* old = std::exchange(obj_, ref.release());
        Py_XDECREF(old);
    }
    void clear() noexcept { set(Ref()); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

// --- Vocabularies ---------------------------------------------------------------
//
// Each layer interns the words it uses itself, from one X-macro list X(id, text)
// per file: the list declares the members of that file's `Words` struct and its
// table of entries, so declaration, creation and use cannot drift apart. Interned
// strings are constants made once for the life of the process, never reset.

// The adapters of a list X(id, text): a member of the struct named `Words` in
// scope, and that member's entry in the table the words are made from.
#define DORLA_WORD_MEMBER(id, text) PyObject* id = nullptr;
#define DORLA_WORD_ENTRY(id, text) {&Words::id, text},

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

// The words the frame itself uses: the import it calls, the module's name, the
// built-ins it fetches, the method the dict-view fallback calls.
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

// A module-level name at the moment of use: module namespace, then builtins;
// NameError "name '%U' is not defined" when neither has it.
Ref lookup_global(PyObject* name) noexcept;

// The last step of every name lookup: the value found under `name` (borrowed, or
// nullptr after a failed or empty lookup) as a new reference; NameError when the
// lookup found nothing and raised nothing.
Ref found_or_name_error(PyObject* found, PyObject* name) noexcept;

// True when obj is the genuine built-in function `name` of the builtins module.
bool is_builtin_function(PyObject* obj, const char* name) noexcept;

// Sets a pending StopIteration aside as the cause of RuntimeError
// "generator raised StopIteration", as a generator expression reports it.
void stop_iteration_to_runtime_error() noexcept;

// Unpacks `pair` into two targets as `first, second = pair` does, with the module's
// texts: "too many values to unpack (expected 2)", "need more than N value(s) to unpack".
bool unpack_pair(PyObject* pair, Ref& first, Ref& second) noexcept;

// Long loops over user data look at pending signals once per this many elements,
// so that Ctrl-C stops a call on millions of items soon, with the handler's
// exception; loops over plain arrays do it between chunks of this size.
inline constexpr Py_ssize_t kSignalInterval = 4096;

// Counts the elements a loop has handled and looks at pending signals at every
// kSignalInterval-th; the count costs nothing measurable on a few dozen.
class SignalCheck {
public:
    // False with the exception a signal handler raised set.
    bool next() noexcept {
        if (--countdown_ > 0) return true;
        countdown_ = kSignalInterval;
        return PyErr_CheckSignals() == 0;
    }

private:
    Py_ssize_t countdown_ = kSignalInterval;
};

// float(obj) as a double; false with the exception set on failure.
inline bool to_double(PyObject* obj, double& out) noexcept {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    Ref converted = Ref::steal(PyNumber_Float(obj));
    if (!converted) return false;
    out = PyFloat_AS_DOUBLE(converted.get());
    return true;
}

// Clears the pending exception when it is a TypeError or ValueError (or a
// subclass), the only ones the guarded conversions turn into "no value", and
// says so; any other exception stays pending.
inline bool clear_type_or_value_error() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace dorla

// Owning references, the process-wide load state and small interpreter helpers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

// Interned strings, made once from this one table: identifier, then text.
#define DORLA_STRINGS(X)                     \
    X(get, "get")                            \
    X(z, "z")                                \
    X(details, "details")                    \
    X(verdict, "verdict")                    \
    X(value, "value")                        \
    X(OK, "OK")                              \
    X(items, "items")                        \
    X(values, "values")                      \
    X(score, "score")                        \
    X(zs, "zs")                              \
    X(hard_fails, "hard_fails")              \
    X(verdict_ng, "verdict_ng")              \
    X(part_score, "part_score")              \
    X(Fused, "Fused")                        \
    X(std_from_params, "std_from_params")    \
    X(math, "math")                          \
    X(sqrt, "sqrt")                          \
    X(dataclass, "dataclass")                \
    X(good_scores, "good_scores")            \
    X(good_score_mean, "good_score_mean")    \
    X(sigma, "sigma")                        \
    X(mode, "mode")                          \
    X(topk, "topk")                          \
    X(max, "max")                            \
    X(threshold, "threshold")                \
    X(reverse, "reverse")                    \
    X(sum, "sum")                            \
    X(sorted, "sorted")                      \
    X(round, "round")                        \
    X(dunder_import, "__import__")           \
    X(module_name, "dorla.fusion")           \
    X(DEFAULT_TOPK, "DEFAULT_TOPK")          \
    X(DEFAULT_PART_THRESHOLD, "DEFAULT_PART_THRESHOLD")

struct Strings {
#define DORLA_DECLARE_STRING(id, text) PyObject* id = nullptr;
    DORLA_STRINGS(DORLA_DECLARE_STRING)
#undef DORLA_DECLARE_STRING
};

// Process-wide state: the module keeps its load state per process, not per
// module object (one interpreter, one module instance).
struct State {
    Strings str;
    Held builtins;       // the builtins module
    Held builtins_dict;  // its namespace, for run-time name lookup
    Held module;         // the one module instance
    Held globals;        // its namespace
    Held sum, sorted, round;  // fetched from builtins at load
    bool sum_is_builtin = false;
    bool sorted_is_builtin = false;
    bool round_is_builtin = false;
    Held function_type;        // ModuleFunction
    Held kwnames_reverse;      // ("reverse",)
    Held kwnames_part_score;   // ("mode", "topk")
    Held kwnames_fused;        // ("verdict_ng", "score", "zs", "hard_fails")
};

extern State state;

// Makes the interned strings and the constant keyword tuples; idempotent.
bool make_strings() noexcept;

// A module-level name at the moment of use: module namespace, then builtins;
// NameError "name '%U' is not defined" when neither has it.
Ref lookup_global(PyObject* name) noexcept;

// True when obj is the genuine built-in function `name` of the builtins module.
bool is_builtin_function(PyObject* obj, const char* name) noexcept;

// Sets a pending StopIteration aside as the cause of RuntimeError
// "generator raised StopIteration", as a generator expression reports it.
void stop_iteration_to_runtime_error() noexcept;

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

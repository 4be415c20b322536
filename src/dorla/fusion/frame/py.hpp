// The helpers every layer shares: name lookup, signal checks, pair unpacking,
// conversions.
#pragma once

#include "frame/ref.hpp"

namespace dorla {

// The last step of every name lookup: the value found under `name` (borrowed, or
// nullptr after a failed or empty lookup) as a new reference; NameError when the
// lookup found nothing and raised nothing.
Ref found_or_name_error(PyObject* found, PyObject* name) noexcept;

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

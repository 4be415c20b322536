// The helpers every layer shares.
#include "frame/py.hpp"

#include <utility>

#include "frame/compat.hpp"

namespace dorla {

namespace {

// The plural ending depends on the count: 1 gives "need more than 1 value to unpack", 0 gives
// "need more than 0 values to unpack".
[[gnu::cold, gnu::noinline]] void raise_need_more_values(Py_ssize_t got) noexcept {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}

[[gnu::cold, gnu::noinline]] void raise_too_many_values() noexcept {
    // %zd reads a Py_ssize_t from the variable arguments, so a plain int 2 would have the wrong
    // width on 64-bit platforms.
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
}

}  // namespace

Ref found_or_name_error(PyObject* found, PyObject* name) noexcept {
    if (found) return Ref::borrow(found);
    // An exception the lookup left pending passes on unchanged; only a clean miss becomes
    // NameError.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

void stop_iteration_to_runtime_error() noexcept {
    PyObject* stop = compat::take_raised_exception();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject* error = compat::take_raised_exception();
    if (stop) {
        // Both setters below take over a reference, so the one already owned needs a second beside
        // it.
        Py_INCREF(stop);
        PyException_SetCause(error, stop);    // steals
        PyException_SetContext(error, stop);  // steals
    }
    compat::set_raised_exception(error);
}

bool unpack_pair(PyObject* pair, Ref& first, Ref& second) noexcept {
    if (PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) {
        // Lives outside the section's block, so the error is raised after the section ends, from
        // the size read within it.
        Py_ssize_t size;
        {
            // A list's size and items read as one, as another thread may change them.
            compat::CriticalSection section(PyList_CheckExact(pair) ? pair : nullptr);
            size = PySequence_Fast_GET_SIZE(pair);
            if (size == 2) {
                PyObject** items = PySequence_Fast_ITEMS(pair);
                first = Ref::borrow(items[0]);
                second = Ref::borrow(items[1]);
                return true;
            }
        }
        if (size > 2)
            raise_too_many_values();
        else
            raise_need_more_values(size);
        return false;
    }
    // Subclasses of tuple and list come here too, so that an __iter__ of their own is honoured.
    Ref iterator = Ref::steal(PyObject_GetIter(pair));
    if (!iterator) return false;
    // Held locally until the length is known to be two: on this path a failure leaves both targets
    // untouched.
    Ref values[2];
    for (Py_ssize_t got = 0; got < 2; ++got) {
        values[got] = Ref::steal(PyIter_Next(iterator.get()));
        if (!values[got]) {
            // PyIter_Next returns nullptr both at the end and on an error; only the end gets the
            // message. A one-item iterable stops here with got == 1.
            if (!PyErr_Occurred()) raise_need_more_values(got);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        extra.reset();  // dropped before the error is raised
        raise_too_many_values();
        return false;
    }
    // No third item may also mean that the iterator raised, which must not pass as success.
    if (PyErr_Occurred()) return false;
    first = std::move(values[0]);
    second = std::move(values[1]);
    return true;
}

}  // namespace dorla

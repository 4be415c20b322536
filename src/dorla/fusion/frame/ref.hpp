// Owning references: Ref for the length of a call, Held for the life of the process.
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

}  // namespace dorla

// A throwaway extension for the benchmark: rounds a list of floats to 4 places,
// once through the built-in round and once through round_to_4, both from C.
#include "frame/ref.hpp"
#include "kernels/rounding.hpp"

namespace {

using dorla::Held;
using dorla::Ref;

// Held, not Ref: nothing is dropped at process exit, when the interpreter is gone.
Held round_builtin;
Held four;

// [round(v, 4) for v in values], each call made from C as the module's literal path makes it.
PyObject* with_round(PyObject*, PyObject* values) noexcept {
    if (!PyList_CheckExact(values)) return PyErr_Format(PyExc_TypeError, "a list of floats is needed");
    Ref out = Ref::steal(PyList_New(PyList_GET_SIZE(values)));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
        PyObject* args[] = {PyList_GET_ITEM(values, i), four.get()};
        PyObject* rounded = PyObject_Vectorcall(round_builtin.get(), args, 2, nullptr);
        if (!rounded) return nullptr;
        PyList_SET_ITEM(out.get(), i, rounded);
    }
    return out.release();
}

// The same list, each value rounded on the double by round_to_4.
PyObject* with_round_to_4(PyObject*, PyObject* values) noexcept {
    if (!PyList_CheckExact(values)) return PyErr_Format(PyExc_TypeError, "a list of floats is needed");
    Ref out = Ref::steal(PyList_New(PyList_GET_SIZE(values)));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
        PyObject* value = PyList_GET_ITEM(values, i);
        if (!PyFloat_CheckExact(value)) return PyErr_Format(PyExc_TypeError, "a list of floats is needed");
        PyObject* rounded = PyFloat_FromDouble(dorla::kernels::round_to_4(PyFloat_AS_DOUBLE(value)));
        if (!rounded) return nullptr;
        PyList_SET_ITEM(out.get(), i, rounded);
    }
    return out.release();
}

PyMethodDef methods[] = {
    {"with_round", with_round, METH_O, nullptr},
    {"with_round_to_4", with_round_to_4, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "rounding_probe", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_rounding_probe() {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return nullptr;
    round_builtin.set(Ref::steal(PyObject_GetAttrString(builtins.get(), "round")));
    four.set(Ref::steal(PyLong_FromLong(4)));
    if (!round_builtin || !four) return nullptr;
    return PyModule_Create(&definition);
}

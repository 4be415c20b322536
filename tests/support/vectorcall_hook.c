/* Puts a counting vectorcall on one Python function at a time, as JIT-like tools
   hook functions (PyFunction_SetVectorcall, 3.12 on): each call through it is
   counted, then handed to the function's own vectorcall. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static vectorcallfunc original;
static Py_ssize_t calls;

static PyObject* counting(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    ++calls;
    return original(callable, args, nargsf, kwnames);
}

static PyObject* hook(PyObject* module, PyObject* function) {
    (void)module;
    if (!PyFunction_Check(function)) {
        PyErr_SetString(PyExc_TypeError, "hook() takes a Python function");
        return NULL;
    }
    original = PyVectorcall_Function(function);
    calls = 0;
    PyFunction_SetVectorcall((PyFunctionObject*)function, counting);
    Py_RETURN_NONE;
}

static PyObject* count(PyObject* module, PyObject* unused) {
    (void)module;
    (void)unused;
    return PyLong_FromSsize_t(calls);
}

static PyMethodDef methods[] = {
    {"hook", hook, METH_O, "Counts the calls of a function from now on."},
    {"count", count, METH_NOARGS, "The calls counted since hook()."},
    {NULL, NULL, 0, NULL},
};

/* Free-threaded builds keep the GIL off when this loads: the tests use it from one thread. */
static PyModuleDef_Slot slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};

static PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "vectorcall_hook", NULL, 0, methods, slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_vectorcall_hook(void) { return PyModuleDef_Init(&definition); }

/* An extension module whose definition is named "math", with a sqrt and a sum that
   answer 42.0: what a definition and a method table say does not make a built-in the
   interpreter's math.sqrt, nor its sum, and neither does the module a function is
   bound to. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* answer_42(PyObject* module, PyObject* value) {
    (void)module;
    (void)value;
    return PyFloat_FromDouble(42.0);
}

/* A sum of this extension's own bound to the module it is given, builtins for one. */
static PyMethodDef bound_sum = {"sum", answer_42, METH_O, "Answers 42.0."};

static PyObject* sum_bound_to(PyObject* module, PyObject* owner) {
    (void)module;
    return PyCFunction_NewEx(&bound_sum, owner, NULL);
}

static PyMethodDef methods[] = {
    {"sum_bound_to", sum_bound_to, METH_O, "A sum answering 42.0, bound to the given module."},
    {"sqrt", answer_42, METH_O, "Answers 42.0."},
    {"sum", answer_42, METH_O, "Answers 42.0."},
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
    PyModuleDef_HEAD_INIT, "math", "Not the math module.", 0, methods, slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_fake_math(void) { return PyModuleDef_Init(&definition); }

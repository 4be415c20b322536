/* The protocol floor of make bench-ir: for each workload it has a function for, the
   calls into the interpreter that the module's function must make on the bench's
   inputs, and nothing more. Its cost is the lower bound the module's is measured
   against (module / floor, same inputs, same run); it is no implementation of the
   module.

   Each function takes its workload's inputs as bench/workloads.py builds them and
   trusts their shapes (a list of 2-tuples, exact dicts with str keys, exact floats
   in them): it takes every exact-type shortcut and makes none of the module's
   checks, conversions, name lookups or exact roundings. A call that fails still
   returns its exception; a str key's lookup in a dict of str keys raises nothing,
   so a key it does not find is taken as missing without asking (on 3.12 the
   question alone costs 20 Ir). bench/ir.py builds it for each interpreter into
   build/floor-X.Y. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>

/* The threshold fuse applies by default. */
#define PART_THRESHOLD 3.0

static struct {
    PyObject *details, *z, *verdict, *value, *ok;        /* what fuse reads of a result */
    PyObject *record_keywords;                           /* Fused(verdict_ng=, score=, zs=, hard_fails=) */
    PyObject *good_score_mean, *good_scores, *sigma;     /* the keys of a params dict */
    PyObject *four;
} words;

static PyObject *wrong_arguments(const char *usage)
{
    PyErr_Format(PyExc_TypeError, "the floor's function is called as %s", usage);
    return NULL;
}

/* fuse(items, Fused): details.get("z") of each result, an exact float stored in zs
   and folded into the largest on the way (part_score's "max"); for a result without
   one, verdict read twice and its value compared with "OK"; then the record, by keyword. */
static PyObject *floor_fuse(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    (void)self;
    if (nargs != 2 || !PyList_CheckExact(args[0])) return wrong_arguments("fuse(items: list, Fused)");
    PyObject *items = args[0], *record_class = args[1];
    PyObject *zs = PyDict_New(), *hard = PyList_New(0), *record = NULL;
    if (!zs || !hard) goto done;
    double largest = -HUGE_VAL;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        PyObject *pair = PyList_GET_ITEM(items, i);
        PyObject *name = PyTuple_GET_ITEM(pair, 0), *result = PyTuple_GET_ITEM(pair, 1);
        PyObject *details = PyObject_GetAttr(result, words.details);
        if (!details) goto done;
        /* An exact dict: its truth test changes nothing, its get is the lookup. */
        PyObject *z = PyDict_GetItemWithError(details, words.z);
        if (z && PyFloat_CheckExact(z)) {
            if (PyFloat_AS_DOUBLE(z) > largest) largest = PyFloat_AS_DOUBLE(z);
            int failed = PyDict_SetItem(zs, name, z);
            Py_DECREF(details);  /* after the store: z is details' */
            if (failed) goto done;
            continue;
        }
        Py_DECREF(details);

        PyObject *verdict = PyObject_GetAttr(result, words.verdict);  /* getattr(result, "verdict", None) */
        if (!verdict) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) goto done;
            PyErr_Clear();
            continue;
        }
        int absent = verdict == Py_None;
        Py_DECREF(verdict);
        if (absent) continue;
        verdict = PyObject_GetAttr(result, words.verdict);
        if (!verdict) goto done;
        PyObject *value = PyObject_GetAttr(verdict, words.value);
        Py_DECREF(verdict);
        if (!value) goto done;
        PyObject *differs = PyObject_RichCompare(value, words.ok, Py_NE);
        Py_DECREF(value);
        if (!differs) goto done;
        int failing = PyObject_IsTrue(differs);
        Py_DECREF(differs);
        if (failing < 0 || (failing && PyList_Append(hard, name) < 0)) goto done;
    }
    double score = PyDict_GET_SIZE(zs) ? largest : 0.0;
    PyObject *score_object = PyFloat_FromDouble(score);
    if (!score_object) goto done;
    PyObject *verdict_ng = PyList_GET_SIZE(hard) || score > PART_THRESHOLD ? Py_True : Py_False;
    PyObject *fields[] = {NULL, verdict_ng, score_object, zs, hard};
    /* No positional argument, four keywords; the slot before them is the callee's to use. */
    record = PyObject_Vectorcall(record_class, fields + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, words.record_keywords);
    Py_DECREF(score_object);
done:
    Py_XDECREF(zs);
    Py_XDECREF(hard);
    return record;
}

/* part_score(zs) under "max": the largest of a list of exact floats, 0.0 for none. */
static PyObject *floor_part_score(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    (void)self;
    if (nargs != 1 || !PyList_CheckExact(args[0])) return wrong_arguments("part_score(zs: list)");
    PyObject *zs = args[0];
    Py_ssize_t count = PyList_GET_SIZE(zs);
    double largest = count ? PyFloat_AS_DOUBLE(PyList_GET_ITEM(zs, 0)) : 0.0;
    for (Py_ssize_t i = 1; i < count; ++i) {
        double z = PyFloat_AS_DOUBLE(PyList_GET_ITEM(zs, i));
        if (z > largest) largest = z;
    }
    return PyFloat_FromDouble(largest);
}

/* A sum of doubles added as the running interpreter's built-in sum adds exact
   floats: from 3.12 compensated (Neumaier), the gathered error added at the end
   when it is finite and not zero; before, one rounding per addition. */
typedef struct {
    double sum, error;
} Sum;

static inline void add(Sum *sum, double x)
{
#if PY_VERSION_HEX >= 0x030C0000
    double t = sum->sum + x;
    sum->error += fabs(sum->sum) >= fabs(x) ? (sum->sum - t) + x : (x - t) + sum->sum;
    sum->sum = t;
#else
    sum->sum += x;
#endif
}

static inline double total(Sum sum)
{
#if PY_VERSION_HEX >= 0x030C0000
    if (sum.error != 0.0 && isfinite(sum.error)) return sum.sum + sum.error;
#endif
    return sum.sum;
}

/* float(object) of something other than an exact float; NaN with an exception set on failure. */
static double converted(PyObject *object)
{
    double value = PyFloat_AsDouble(object);
    return value == -1.0 && PyErr_Occurred() ? NAN : value;
}

/* An exact float's value, or any number's through float(); NaN with an exception set on failure. */
static inline double number(PyObject *object)
{
    return PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object) : converted(object);
}

/* The value under key in an exact dict; NULL with an exception set when it is missing. */
static PyObject *entry(PyObject *dict, PyObject *key)
{
    PyObject *found = PyDict_GetItemWithError(dict, key);
    if (!found && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return found;
}

/* std_from_params: the sample standard deviation of two or more stored scores,
   else (threshold - mean) / sigma. NaN with an exception set on failure. */
static double spread(PyObject *params, PyObject *threshold)
{
    PyObject *scores = PyDict_GetItemWithError(params, words.good_scores);
    if (scores && PyList_CheckExact(scores) && PyList_GET_SIZE(scores) >= 2) {
        Py_ssize_t count = PyList_GET_SIZE(scores);
        Sum sum = {0.0, 0.0}, squares = {0.0, 0.0};
        for (Py_ssize_t i = 0; i < count; ++i) add(&sum, PyFloat_AS_DOUBLE(PyList_GET_ITEM(scores, i)));
        double mean = total(sum) / (double)count;
        for (Py_ssize_t i = 0; i < count; ++i) {
            double deviation = PyFloat_AS_DOUBLE(PyList_GET_ITEM(scores, i)) - mean;
            add(&squares, deviation * deviation);
        }
        double variance = total(squares) / (double)(count - 1);
        if (variance > 0.0) return sqrt(variance);
    }
    PyObject *mean = entry(params, words.good_score_mean);
    PyObject *sigma = mean ? entry(params, words.sigma) : NULL;
    if (!sigma) return NAN;
    return (number(threshold) - PyFloat_AS_DOUBLE(mean)) / PyFloat_AS_DOUBLE(sigma);
}

/* z_of(score, params, threshold): (score - mean) / std_from_params, params an exact
   dict; None when the spread is not positive. */
static PyObject *floor_z_of(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    (void)self;
    if (nargs != 3 || !PyDict_CheckExact(args[1])) return wrong_arguments("z_of(score, params: dict, threshold)");
    PyObject *mean = entry(args[1], words.good_score_mean);
    if (!mean) return NULL;
    double deviation = spread(args[1], args[2]);
    if (!(deviation > 0.0)) {
        if (PyErr_Occurred()) return NULL;
        Py_RETURN_NONE;
    }
    double score = number(args[0]);
    if (isnan(score) && PyErr_Occurred()) return NULL;
    return PyFloat_FromDouble((score - PyFloat_AS_DOUBLE(mean)) / deviation);
}

/* The built-in round(value, 4), called as the module's rendering is told to. */
static PyObject *rounded(PyObject *round, PyObject *value)
{
    PyObject *call[] = {value, words.four};
    return PyObject_Vectorcall(round, call, 2, NULL);
}

/* Stores value under key and drops the caller's reference to it; -1 on failure. */
static int put(PyObject *dict, PyObject *key, PyObject *value)
{
    if (!value) return -1;
    int failed = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return failed;
}

/* put() under a key given by its C-string name. */
static int put_named(PyObject *dict, const char *key, PyObject *value)
{
    if (!value) return -1;
    int failed = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return failed;
}

/* as_details(record, round): the record's score and each z through round(v, 4),
   the zs an exact dict walked in place, hard_fails copied into a new list. Its
   three attributes are read and its three keys written by C-string name, as the
   floor the published module/floor ratios were first measured against did (each
   such call makes its string anew): the rendering's figures stay comparable. */
static PyObject *floor_as_details(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    (void)self;
    if (nargs != 2) return wrong_arguments("as_details(record, round)");
    PyObject *record = args[0], *round = args[1];
    PyObject *details = PyDict_New(), *score = NULL, *zs = NULL, *hard = NULL;
    if (!details) return NULL;
    if (!(score = PyObject_GetAttrString(record, "score"))
        || put_named(details, "part_score", rounded(round, score)) < 0)
        goto fail;
    if (!(zs = PyObject_GetAttrString(record, "zs"))) goto fail;
    PyObject *z = PyDict_New();
    if (put_named(details, "z", z) < 0) goto fail;
    Py_ssize_t at = 0;
    PyObject *name, *value;
    while (PyDict_Next(zs, &at, &name, &value))
        if (put(z, name, rounded(round, value)) < 0) goto fail;
    if (!(hard = PyObject_GetAttrString(record, "hard_fails"))
        || put_named(details, "hard_fails", PySequence_List(hard)) < 0)
        goto fail;
    Py_DECREF(score);
    Py_DECREF(zs);
    Py_DECREF(hard);
    return details;
fail:
    Py_DECREF(details);
    Py_XDECREF(score);
    Py_XDECREF(zs);
    Py_XDECREF(hard);
    return NULL;
}

static PyMethodDef functions[] = {
    {"fuse", (PyCFunction)(void (*)(void))floor_fuse, METH_FASTCALL, "fuse(items, Fused)"},
    /* Called as the module's functions are, which take keywords too: not METH_O,
       whose call the interpreter inlines (13 Ir less a call on 3.11). */
    {"part_score", (PyCFunction)(void (*)(void))floor_part_score, METH_FASTCALL, "part_score(zs), \"max\""},
    {"z_of", (PyCFunction)(void (*)(void))floor_z_of, METH_FASTCALL, "z_of(score, params, threshold)"},
    {"as_details", (PyCFunction)(void (*)(void))floor_as_details, METH_FASTCALL, "as_details(record, round)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "floor", "The protocol floor of make bench-ir.", -1, functions, NULL, NULL, NULL, NULL,
};

static int intern(PyObject **word, const char *text)
{
    *word = PyUnicode_InternFromString(text);
    return *word ? 0 : -1;
}

PyMODINIT_FUNC PyInit_floor(void)
{
    if (intern(&words.details, "details") || intern(&words.z, "z") || intern(&words.verdict, "verdict")
        || intern(&words.value, "value") || intern(&words.ok, "OK")
        || intern(&words.good_score_mean, "good_score_mean") || intern(&words.good_scores, "good_scores")
        || intern(&words.sigma, "sigma"))
        return NULL;
    words.record_keywords = Py_BuildValue("(ssss)", "verdict_ng", "score", "zs", "hard_fails");
    words.four = PyLong_FromLong(4);
    if (!words.record_keywords || !words.four) return NULL;
    return PyModule_Create(&definition);
}

/* The floor of the module's calls: do-nothing builtins of the same calling
 * conventions that only return or build the same result objects, and the
 * switches of callgrind's collection around a measured loop.
 *
 * Built by benchmarks/counts.py for the interpreter at hand; not part of the
 * package.
 *
 *   fresh9(x)          one object, METH_FASTCALL | METH_KEYWORDS with the
 *                      two argument checks: a new 9-character str
 *   existing(x)        the same convention: returns its argument
 *   periods(dtstr, n)  METH_VARARGS | METH_KEYWORDS: a new list of n period
 *                      tuples, two new 19-character str and a small int each
 *   rows(Row, columns) a new list of one Row per row of the float64 columns
 *                      (objects with the buffer protocol, all of the same
 *                      length): each allocated as tuple.__new__ allocates
 *                      it, one new float per value, no checks
 *   collect(label)     callgrind: zero the counts and switch collection on
 *   dump(label)        callgrind: switch collection off and dump the counts
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define HAVE_CALLGRIND 1
#else
#define HAVE_CALLGRIND 0
#endif

static int one_argument(const char *name, Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames != NULL && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return -1;
    }
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name, nargs);
        return -1;
    }
    return 0;
}

static PyObject *new_ascii(const char *text, Py_ssize_t length) {
    PyObject *s = PyUnicode_New(length, 127);
    if (s != NULL) memcpy(PyUnicode_1BYTE_DATA(s), text, (size_t)length);
    return s;
}

static PyObject *fresh9(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    if (one_argument("fresh9", PyVectorcall_NARGS(nargsf), kwnames) < 0) return NULL;
    return new_ascii("SH_600000", 9);
}

static PyObject *existing(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    if (one_argument("existing", PyVectorcall_NARGS(nargsf), kwnames) < 0) return NULL;
    Py_INCREF(args[0]);
    return args[0];
}

static PyObject *periods(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 2) {
        PyErr_SetString(PyExc_TypeError, "periods() takes exactly 2 positional arguments");
        return NULL;
    }
    Py_ssize_t n = PyLong_AsSsize_t(PyTuple_GET_ITEM(args, 1));
    if (n == -1 && PyErr_Occurred()) return NULL;
    if (n < 1) n = 1;
    PyObject *list = PyList_New(n);
    if (list == NULL) return NULL;
    PyObject *days = PyLong_FromLong(6);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *period = PyTuple_New(3);
        PyObject *start = new_ascii("2023-06-05 00:00:00", 19);
        PyObject *end = new_ascii("2023-06-11 23:59:59", 19);
        if (period == NULL || start == NULL || end == NULL) {
            Py_XDECREF(period);
            Py_XDECREF(start);
            Py_XDECREF(end);
            Py_DECREF(days);
            Py_DECREF(list);
            return NULL;
        }
        Py_INCREF(days);
        PyTuple_SET_ITEM(period, 0, start);
        PyTuple_SET_ITEM(period, 1, end);
        PyTuple_SET_ITEM(period, 2, days);
        PyList_SET_ITEM(list, i, period);
    }
    Py_DECREF(days);
    return list;
}

static PyObject *rows(PyObject *self, PyObject *args) {
    PyTypeObject *type;
    PyObject *columns;
    if (!PyArg_ParseTuple(args, "O!O!:rows", &PyType_Type, &type, &PyTuple_Type, &columns)) return NULL;
    const Py_ssize_t width = PyTuple_GET_SIZE(columns);
    Py_buffer views[16];
    if (width < 1 || width > 16) {
        PyErr_SetString(PyExc_ValueError, "rows() takes 1 to 16 columns");
        return NULL;
    }
    Py_ssize_t got = 0, n = -1;
    PyObject *list = NULL;
    for (; got < width; ++got) {
        if (PyObject_GetBuffer(PyTuple_GET_ITEM(columns, got), &views[got], PyBUF_C_CONTIGUOUS) < 0)
            goto done;
        const Py_ssize_t len = views[got].len / (Py_ssize_t)sizeof(double);
        if (n >= 0 && len != n) {
            ++got;
            PyErr_SetString(PyExc_ValueError, "rows() columns differ in length");
            goto done;
        }
        n = len;
    }
    list = PyList_New(n);
    if (list == NULL) goto done;
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject *row = type->tp_alloc(type, width);
        if (row == NULL) {
            Py_CLEAR(list);
            goto done;
        }
        for (Py_ssize_t c = 0; c < width; ++c) {
            PyObject *value = PyFloat_FromDouble(((const double *)views[c].buf)[r]);
            if (value == NULL) {
                Py_DECREF(row);
                Py_CLEAR(list);
                goto done;
            }
            PyTuple_SET_ITEM(row, c, value);
        }
        PyList_SET_ITEM(list, r, row);
    }
done:
    for (Py_ssize_t k = 0; k < got; ++k) PyBuffer_Release(&views[k]);
    return list;
}

static PyObject *collect(PyObject *self, PyObject *label) {
#if HAVE_CALLGRIND
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
#endif
    Py_RETURN_NONE;
}

static PyObject *dump(PyObject *self, PyObject *label) {
#if HAVE_CALLGRIND
    CALLGRIND_TOGGLE_COLLECT;
    const char *text = PyUnicode_AsUTF8(label);
    if (text == NULL) return NULL;
    CALLGRIND_DUMP_STATS_AT(text);
#endif
    Py_RETURN_NONE;
}

static PyObject *under_callgrind(PyObject *self, PyObject *unused) {
#if HAVE_CALLGRIND
    return PyBool_FromLong(RUNNING_ON_VALGRIND);
#else
    Py_RETURN_FALSE;
#endif
}

static PyMethodDef floor_methods[] = {
    {"fresh9", (PyCFunction)(void (*)(void))fresh9, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"existing", (PyCFunction)(void (*)(void))existing, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"periods", (PyCFunction)(void (*)(void))periods, METH_VARARGS | METH_KEYWORDS, NULL},
    {"rows", rows, METH_VARARGS, NULL},
    {"collect", collect, METH_O, NULL},
    {"dump", dump, METH_O, NULL},
    {"under_callgrind", under_callgrind, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "_floor", NULL, -1, floor_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__floor(void) { return PyModule_Create(&floor_module); }

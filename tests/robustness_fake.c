/* A compiled module with the faults that test_robustness_all must report, one function each, and one ordinary
   function that it must not report. test_robustness_all compiles it into a temporary folder. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <signal.h>

/* What a C++ function does when it returns an empty handle without raising: the interpreter's SystemError. */
static PyObject *null_without_error(PyObject *module, PyObject *args) { return NULL; }

/* libstdc++'s std::length_error text, passed on as the message of a Python error. */
static PyObject *basic_string_text(PyObject *module, PyObject *args) {
    PyErr_SetString(PyExc_ValueError, "basic_string::_M_create");
    return NULL;
}

/* The name of pybind11's exception for a pending Python error, passed on as a message. */
static PyObject *error_already_set_text(PyObject *module, PyObject *args) {
    PyErr_SetString(PyExc_RuntimeError, "error_already_set");
    return NULL;
}

/* Refuses anything but a dict, and crashes on a dict: the crash comes while the runner tries candidate values. */
static PyObject *crash_on_dict(PyObject *module, PyObject *args) {
    PyObject *item;
    if (!PyArg_ParseTuple(args, "O", &item)) {
        return NULL;
    }
    if (!PyDict_Check(item)) {
        return PyErr_Format(PyExc_TypeError, "argument 'item' must be dict, not %s", Py_TYPE(item)->tp_name);
    }
    raise(SIGSEGV);
    return NULL;
}

/* A Python error whose message names an error type, as a message quoting a caller's text may. */
static PyObject *ordinary(PyObject *module, PyObject *args) {
    PyErr_SetString(PyExc_ValueError, "unknown outcome 'SystemError': expected 'pass' or 'fail'");
    return NULL;
}

static PyMethodDef methods[] = {
    {"null_without_error", null_without_error, METH_VARARGS, "null_without_error($module, value, /)\n--\n\n"},
    {"basic_string_text", basic_string_text, METH_VARARGS, "basic_string_text($module, value, /)\n--\n\n"},
    {"error_already_set_text", error_already_set_text, METH_VARARGS,
     "error_already_set_text($module, value, /)\n--\n\n"},
    {"crash_on_dict", crash_on_dict, METH_VARARGS, "crash_on_dict($module, item, /)\n--\n\n"},
    {"ordinary", ordinary, METH_VARARGS, "ordinary($module, value, /)\n--\n\n"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "robustness_fake", NULL, -1, methods};

PyMODINIT_FUNC PyInit_robustness_fake(void) { return PyModule_Create(&definition); }

// The Python face of the module: PyInit_kivopylib, the module definition and its two methods.
// Keeps no per-module state; everything lives in the process-wide state of the other files.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>

#include "kivopylib.h"

namespace {

constexpr const char* kTurnFailed = "Failed to get response from OpenAI.";

PyObject* chat(PyObject*, PyObject* args) {
    const char* role = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &role, &message)) return nullptr;
    char* reply = openai_chat(role, message);
    if (!reply) {
        PyErr_SetString(PyExc_RuntimeError, kTurnFailed);
        return nullptr;
    }
    PyObject* text = PyUnicode_FromString(reply);
    std::free(reply);
    return text;
}

PyObject* reset(PyObject*, PyObject*) {
    messages_remove();
    return PyUnicode_FromString("True");
}

PyMethodDef MyModuleMethods[] = {
    {"chat", chat, METH_VARARGS, "Chat with OpenAI."},
    {"reset", reset, METH_NOARGS, "Reset message history."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kivopylib",
    "An assistant with hands on your machine, in one import.",
    -1,
    MyModuleMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kivopylib(void) {
    auth_init();
    return PyModule_Create2(&module_definition, 1013);
}

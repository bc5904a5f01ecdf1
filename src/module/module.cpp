// The Python face of the module: PyInit_kivopylib, the module definition and its two methods.
// Keeps no per-module state; everything lives in the process-wide state of the other files.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <malloc.h>

#include <cstdlib>

#include "kivopylib.h"
#include "util/interrupt.hpp"

// C programs link against this shared object without the interpreter: they never call into
// this file, and weak references to the interpreter's names let the loader start them (also
// with immediate binding) when nothing defines those names. Inside Python the interpreter
// defines them all. A name used here and missing below breaks the C example's link test.
#pragma weak PyErr_CheckSignals
#pragma weak PyErr_Occurred
#pragma weak PyErr_SetString
#pragma weak PyExc_RuntimeError
#pragma weak PyGILState_Check
#pragma weak PyModule_Create2
#pragma weak PyUnicode_FromString
#pragma weak _PyArg_ParseTuple_SizeT

namespace {

constexpr const char* kTurnFailed = "Failed to get response from OpenAI.";

// Runs the interpreter's signal handlers; a Ctrl-C leaves KeyboardInterrupt set. C callers
// that reach the module without the interpreter lock (ctypes releases it) are never interrupted.
bool python_interrupt_pending() { return PyGILState_Check() && PyErr_CheckSignals() != 0; }

PyObject* chat(PyObject*, PyObject* args) {
    const char* role = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &role, &message)) return nullptr;
    kivo::clear_interrupt();
    char* reply = openai_chat(role, message);
    // The interrupt belongs to this turn; C functions called later (through ctypes) start clean.
    kivo::clear_interrupt();
    if (!reply) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, kTurnFailed);
        return nullptr;
    }
    PyObject* text = PyUnicode_FromString(reply);
    std::free(reply);
    return text;
}

// The held request is the history's text, as large as the history was: it goes too, and the
// freed memory is handed back to the system so that a long conversation does not stay resident.
PyObject* reset(PyObject*, PyObject*) {
    messages_remove();
    chat_free();
    tool_output_files_remove();
    malloc_trim(0);
    return PyUnicode_FromString("True");
}

// The first lines of each doc give help() and inspect.signature the parameters; __doc__ itself
// is only the text after the "--" line.
PyMethodDef MyModuleMethods[] = {
    {"chat", chat, METH_VARARGS, "chat($module, role, message, /)\n--\n\nChat with OpenAI."},
    {"reset", reset, METH_NOARGS, "reset($module, /)\n--\n\nReset message history."},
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
    kivo::set_interrupt_check(python_interrupt_pending);
    return PyModule_Create2(&module_definition, 1013);
}

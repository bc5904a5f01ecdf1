// The Python face of the module: PyInit_kivopylib, the module definition and its methods; the
// exception classes, the approval callback and the history methods live in the py_*.cpp files
// beside it. Keeps no per-module state.
#include <malloc.h>

#include <cstdlib>

#include "kivopylib.h"
#include "module/py_support.hpp"
#include "util/interrupt.hpp"

namespace {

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
        // A Ctrl-C that came after the turn's last look at the signals still ends it as one.
        if (!PyErr_Occurred() && PyErr_CheckSignals() == 0) kivo::py::raise_turn_failure();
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
    {"set_approval", kivo::py::set_approval, METH_O,
     "set_approval($module, callback, /)\n--\n\nAsk callback(name, arguments) before each tool call runs."},
    {"history", kivo::py::history, METH_NOARGS, "history($module, /)\n--\n\nThe conversation's entries as JSON text."},
    {"restore", kivo::py::restore, METH_O, "restore($module, text, /)\n--\n\nAppend the entries of history() text."},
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
    PyObject* module = PyModule_Create2(&module_definition, 1013);
    if (module && !kivo::py::add_exception_classes(module)) Py_CLEAR(module);
    return module;
}

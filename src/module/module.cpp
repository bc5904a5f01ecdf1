// The Python face of the module: PyInit_kivopylib, the module definition, its two methods and
// the exception classes that chat() raises. Keeps no per-module state; the exception classes
// are created once at import and live, like everything else, for the process.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <malloc.h>

#include <cstdlib>
#include <string>

#include "chat/failure.hpp"
#include "kivopylib.h"
#include "util/interrupt.hpp"

// C programs link against this shared object without the interpreter: they never call into
// this file, and weak references to the interpreter's names let the loader start them (also
// with immediate binding) when nothing defines those names. Inside Python the interpreter
// defines them all. A name used here and missing below breaks the C example's link test.
#pragma weak PyErr_CheckSignals
#pragma weak PyErr_NewExceptionWithDoc
#pragma weak PyErr_Occurred
#pragma weak PyErr_SetObject
#pragma weak PyErr_SetString
#pragma weak PyExc_RuntimeError
#pragma weak PyGILState_Check
#pragma weak PyLong_FromLong
#pragma weak PyModule_AddObjectRef
#pragma weak PyModule_Create2
#pragma weak PyObject_CallFunctionObjArgs
#pragma weak PyObject_SetAttrString
#pragma weak PyUnicode_DecodeUTF8
#pragma weak PyUnicode_FromString
#pragma weak _PyArg_ParseTuple_SizeT
#pragma weak _Py_Dealloc
#pragma weak _Py_NoneStruct

namespace {

constexpr const char* kTurnFailed = "Failed to get response from OpenAI.";

// The exception classes, a base before its subclasses; each is also a module attribute.
enum ExceptionIndex {
    kApiError,
    kConnectionError,
    kTimeoutError,
    kStatusError,
    kBadRequestError,
    kAuthenticationError,
    kPermissionDeniedError,
    kNotFoundError,
    kRateLimitError,
    kInternalServerError,
    kResponseValidationError,
    kExceptionCount,
};

struct ExceptionClass {
    const char* name;  // qualified, as the interpreter shows it
    int base;          // index of the base class, -1 for RuntimeError
    const char* doc;
};

constexpr ExceptionClass kExceptionClasses[kExceptionCount] = {
    {"kivopylib.APIError", -1, "A chat turn failed; .message says why in one line."},
    {"kivopylib.APIConnectionError", kApiError, "The service gave no answer (refused, DNS, TLS, reset); .url."},
    {"kivopylib.APITimeoutError", kConnectionError, "The service gave no answer in time."},
    {"kivopylib.APIStatusError", kApiError,
     "The service answered with an error: .status_code, .message, .code, .type, .url."},
    {"kivopylib.BadRequestError", kStatusError, "The service answered 400."},
    {"kivopylib.AuthenticationError", kStatusError, "The service answered 401."},
    {"kivopylib.PermissionDeniedError", kStatusError, "The service answered 403."},
    {"kivopylib.NotFoundError", kStatusError, "The service answered 404."},
    {"kivopylib.RateLimitError", kStatusError, "The service answered 429."},
    {"kivopylib.InternalServerError", kStatusError, "The service answered 500 or more."},
    {"kivopylib.APIResponseValidationError", kApiError, "The reply is not a chat completion."},
};

PyObject* exception_classes[kExceptionCount] = {};

// Runs the interpreter's signal handlers; a Ctrl-C leaves KeyboardInterrupt set. C callers
// that reach the module without the interpreter lock (ctypes releases it) are never interrupted.
bool python_interrupt_pending() { return PyGILState_Check() && PyErr_CheckSignals() != 0; }

int status_class(long status) {
    switch (status) {
        case 400: return kBadRequestError;
        case 401: return kAuthenticationError;
        case 403: return kPermissionDeniedError;
        case 404: return kNotFoundError;
        case 429: return kRateLimitError;
        default: return status >= 500 ? kInternalServerError : kStatusError;
    }
}

// The class for a failure; -1 for those that raise the plain RuntimeError.
int class_for(const kivo::TurnFailure& failure) {
    switch (failure.kind) {
        case kivo::FailureKind::connection: return kConnectionError;
        case kivo::FailureKind::timeout: return kTimeoutError;
        case kivo::FailureKind::status: return status_class(failure.status_code);
        case kivo::FailureKind::invalid_reply: return kResponseValidationError;
        case kivo::FailureKind::local: return kApiError;
        default: return -1;
    }
}

PyObject* text_or_none(const std::string* text) {
    if (!text) return Py_NewRef(Py_None);
    return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
}

// Sets the attribute to a new reference, which it consumes; false with an exception set.
bool set_attribute(PyObject* object, const char* name, PyObject* value) {
    if (!value) return false;
    const int failed = PyObject_SetAttrString(object, name, value);
    Py_DECREF(value);
    return failed == 0;
}

void raise_turn_failure(const kivo::TurnFailure& failure) {
    const int index = class_for(failure);
    PyObject* type = index >= 0 ? exception_classes[index] : nullptr;
    if (!type) {
        PyErr_SetString(PyExc_RuntimeError, kTurnFailed);
        return;
    }
    PyObject* text = PyUnicode_FromString(kTurnFailed);
    PyObject* error = text ? PyObject_CallFunctionObjArgs(type, text, nullptr) : nullptr;
    Py_XDECREF(text);
    if (!error) return;
    const std::string* url = failure.url.empty() ? nullptr : &failure.url;
    const bool answered = failure.kind == kivo::FailureKind::status || failure.kind == kivo::FailureKind::invalid_reply;
    const bool complete =
        set_attribute(error, "message", text_or_none(&failure.message)) &&
        set_attribute(error, "url", text_or_none(url)) &&
        (!answered || (set_attribute(error, "status_code", PyLong_FromLong(failure.status_code)) &&
                       set_attribute(error, "code", text_or_none(failure.code ? &*failure.code : nullptr)) &&
                       set_attribute(error, "type", text_or_none(failure.type ? &*failure.type : nullptr))));
    if (complete) PyErr_SetObject(type, error);
    Py_DECREF(error);
}

PyObject* chat(PyObject*, PyObject* args) {
    const char* role = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &role, &message)) return nullptr;
    kivo::clear_interrupt();
    char* reply = openai_chat(role, message);
    // The interrupt belongs to this turn; C functions called later (through ctypes) start clean.
    kivo::clear_interrupt();
    if (!reply) {
        if (!PyErr_Occurred()) raise_turn_failure(kivo::last_turn_failure());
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

// Creates the classes once for the process and adds them to module; false with an exception set.
bool add_exception_classes(PyObject* module) {
    for (int i = 0; i < kExceptionCount; ++i) {
        const ExceptionClass& spec = kExceptionClasses[i];
        if (!exception_classes[i]) {
            PyObject* base = spec.base < 0 ? PyExc_RuntimeError : exception_classes[spec.base];
            exception_classes[i] = PyErr_NewExceptionWithDoc(spec.name, spec.doc, base, nullptr);
            if (!exception_classes[i]) return false;
        }
        if (PyModule_AddObjectRef(module, std::string(spec.name).substr(sizeof "kivopylib").c_str(),
                                  exception_classes[i]) != 0)
            return false;
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_kivopylib(void) {
    auth_init();
    kivo::set_interrupt_check(python_interrupt_pending);
    PyObject* module = PyModule_Create2(&module_definition, 1013);
    if (module && !add_exception_classes(module)) Py_CLEAR(module);
    return module;
}

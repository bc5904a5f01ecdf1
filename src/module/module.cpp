// The Python face of the module: PyInit_kivopylib, the module definition, its methods and the
// exception classes that chat() raises. The exception classes are created once at import and
// live, like everything else, for the process; the approval callback that set_approval installs
// is held by one strong reference, dropped when it is replaced or removed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "chat/failure.hpp"
#include "kivopylib.h"
#include "util/interrupt.hpp"
#include "util/json_text.hpp"
#include "util/owners.hpp"

// C programs link against this shared object without the interpreter: they never call into
// this file, and weak references to the interpreter's names let the loader start them (also
// with immediate binding) when nothing defines those names. Inside Python the interpreter
// defines them all. A name used here and missing below breaks the C example's link test.
#pragma weak PyBytes_AsStringAndSize
#pragma weak PyCallable_Check
#pragma weak PyErr_CheckSignals
#pragma weak PyErr_Clear
#pragma weak PyErr_DisplayException
#pragma weak PyErr_ExceptionMatches
#pragma weak PyErr_GetRaisedException
#pragma weak PyErr_NewExceptionWithDoc
#pragma weak PyErr_NoMemory
#pragma weak PyErr_Occurred
#pragma weak PyErr_SetObject
#pragma weak PyErr_SetString
#pragma weak PyExc_KeyboardInterrupt
#pragma weak PyExc_RuntimeError
#pragma weak PyExc_TypeError
#pragma weak PyExc_ValueError
#pragma weak PyGILState_Check
#pragma weak PyGILState_Ensure
#pragma weak PyGILState_Release
#pragma weak PyImport_ImportModule
#pragma weak PyLong_FromLong
#pragma weak PyModule_AddObjectRef
#pragma weak PyModule_Create2
#pragma weak PyObject_CallFunctionObjArgs
#pragma weak PyObject_GetAttrString
#pragma weak PyObject_IsTrue
#pragma weak PyObject_SetAttrString
#pragma weak PySys_WriteStderr
#pragma weak PyUnicode_AsEncodedString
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

// ---- The approval callback ----------------------------------------------------------------

constexpr const char* kCallbackFailed = "kivo: the approval callback failed, so the call was declined:\n";

PyObject* approval_callback = nullptr;

// Owns one reference to a Python object.
struct PyRef {
    PyObject* object;
    explicit PyRef(PyObject* o) : object(o) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(object); }
    PyObject* get() const { return object; }
};

// The callback reads texts it can show: bytes that are not UTF-8 become U+FFFD.
PyObject* shown_text(const char* text) { return PyUnicode_DecodeUTF8(text, std::strlen(text), "replace"); }

// The call's arguments as the callback gets them: a dict when their text is a JSON object,
// otherwise that text, and None when the call has none.
PyObject* callback_arguments(const char* arguments) {
    if (!arguments) Py_RETURN_NONE;
    PyRef text(shown_text(arguments));
    PyRef json(text.get() ? PyImport_ImportModule("json") : nullptr);
    PyRef loads(json.get() ? PyObject_GetAttrString(json.get(), "loads") : nullptr);
    PyRef parsed(loads.get() ? PyObject_CallFunctionObjArgs(loads.get(), text.get(), nullptr) : nullptr);
    if (parsed.get() && PyDict_Check(parsed.get())) return Py_NewRef(parsed.get());
    // Not JSON, or JSON but no object: the text itself. A Ctrl-C on the way still counts.
    if (!text.get() || (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))) return nullptr;
    PyErr_Clear();
    return Py_NewRef(text.get());
}

// 1 when the callback's answer is true. An exception declines: inside chat() a KeyboardInterrupt
// stays set, so chat() raises it, and the turn stops as on a Ctrl-C during a tool; any other
// exception (and any exception of a call from C, which has nobody to raise it to) is shown.
int ask_python_approval(const char* name, const char* arguments, void*) {
    const bool inside_chat = PyGILState_Check();
    PyGILState_STATE state = PyGILState_Ensure();
    int verdict = 1;
    if (approval_callback) {
        PyRef callback(Py_NewRef(approval_callback));  // the callback may replace itself
        PyRef name_text(shown_text(name ? name : ""));
        PyRef arguments_value(name_text.get() ? callback_arguments(arguments) : nullptr);
        PyRef answer(arguments_value.get()
                         ? PyObject_CallFunctionObjArgs(callback.get(), name_text.get(), arguments_value.get(), nullptr)
                         : nullptr);
        verdict = answer.get() ? PyObject_IsTrue(answer.get()) : -1;
        if (verdict < 0) {
            verdict = 0;
            if (inside_chat && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                kivo::record_interrupt();
            } else {
                PyRef raised(PyErr_GetRaisedException());
                PySys_WriteStderr("%s", kCallbackFailed);
                PyErr_DisplayException(raised.get());
            }
        }
    }
    PyGILState_Release(state);
    return verdict;
}

PyObject* set_approval(PyObject*, PyObject* callback) {
    if (callback != Py_None && !PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "set_approval() takes a callable or None");
        return nullptr;
    }
    PyObject* previous = approval_callback;
    approval_callback = callback == Py_None ? nullptr : Py_NewRef(callback);
    tools_set_approval(approval_callback ? ask_python_approval : nullptr, nullptr);
    Py_XDECREF(previous);
    Py_RETURN_NONE;
}

// ---- The history as text ------------------------------------------------------------------

constexpr const char* kNotEntries = "restore() takes the JSON text of an array of history entries";
constexpr const char* kNotAnEntry = "restore(): every entry must be an object with a string \"role\"";

// Compact JSON; bytes that are not UTF-8 (a command's raw output) come back as surrogate
// escapes, so that restore() gets exactly these entries again. json-c keeps the text it wrote
// in the value it serialised, so the entries are serialised through an array of their own that
// goes at once: the history's array would keep a copy as large as the conversation.
PyObject* history(PyObject*, PyObject*) {
    json_object* entries = message_list();
    kivo::Json copy(entries ? json_object_new_array() : nullptr);
    if (!copy) return PyErr_NoMemory();
    const size_t count = json_object_array_length(entries);
    for (size_t i = 0; i < count; ++i)
        if (!kivo::append_element(copy.get(), kivo::Json(json_object_get(json_object_array_get_idx(entries, i)))))
            return PyErr_NoMemory();
    size_t length = 0;
    const char* text = kivo::json_text(copy.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &length);
    if (!text) return PyErr_NoMemory();
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "surrogateescape");
}

bool is_entry(json_object* entry) {
    json_object* role = nullptr;
    return json_object_is_type(entry, json_type_object) && json_object_object_get_ex(entry, "role", &role) &&
           json_object_is_type(role, json_type_string);
}

// All or nothing: the text is checked whole before the first entry is appended, and entries
// appended before memory ran out are taken off again.
PyObject* restore(PyObject*, PyObject* text) {
    if (!PyUnicode_Check(text)) {
        PyErr_SetString(PyExc_TypeError, kNotEntries);
        return nullptr;
    }
    PyRef bytes(PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape"));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!bytes.get() || PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return nullptr;
    bool short_of_memory = false;
    kivo::Json parsed = std::strlen(data) == static_cast<size_t>(size) ? kivo::parse_json(data, short_of_memory)
                                                                        : nullptr;
    if (short_of_memory) return PyErr_NoMemory();
    if (!json_object_is_type(parsed.get(), json_type_array)) {
        PyErr_SetString(PyExc_ValueError, kNotEntries);
        return nullptr;
    }
    const size_t count = json_object_array_length(parsed.get());
    for (size_t i = 0; i < count; ++i) {
        if (!is_entry(json_object_array_get_idx(parsed.get(), i))) {
            PyErr_SetString(PyExc_ValueError, kNotAnEntry);
            return nullptr;
        }
    }
    json_object* entries = message_list();
    if (!entries) return PyErr_NoMemory();
    const size_t before = json_object_array_length(entries);
    for (size_t i = 0; i < count; ++i) message_add_object(json_object_array_get_idx(parsed.get(), i));
    if (json_object_array_length(entries) != before + count) {
        while (json_object_array_length(entries) > before && messages_remove_last()) {
        }
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

// The first lines of each doc give help() and inspect.signature the parameters; __doc__ itself
// is only the text after the "--" line.
PyMethodDef MyModuleMethods[] = {
    {"chat", chat, METH_VARARGS, "chat($module, role, message, /)\n--\n\nChat with OpenAI."},
    {"reset", reset, METH_NOARGS, "reset($module, /)\n--\n\nReset message history."},
    {"set_approval", set_approval, METH_O,
     "set_approval($module, callback, /)\n--\n\nAsk callback(name, arguments) before each tool call runs."},
    {"history", history, METH_NOARGS, "history($module, /)\n--\n\nThe conversation's entries as JSON text."},
    {"restore", restore, METH_O, "restore($module, text, /)\n--\n\nAppend the entries of history() text."},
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

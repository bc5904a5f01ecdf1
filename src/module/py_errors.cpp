// The exception classes that chat() raises and the raising of the last turn's failure as one of
// them. The classes are created once at import and live, like everything else, for the process.
#include <string>

#include "chat/failure.hpp"
#include "module/py_support.hpp"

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

void raise_failure(const kivo::TurnFailure& failure) {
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

}  // namespace

namespace kivo::py {

// Creates the classes once for the process and adds them to module; false with an exception set.
bool add_exception_classes(PyObject* module) {
    for (int i = 0; i < kExceptionCount; ++i) {
        const ExceptionClass& wanted = kExceptionClasses[i];
        if (!exception_classes[i]) {
            PyObject* base = wanted.base < 0 ? PyExc_RuntimeError : exception_classes[wanted.base];
            exception_classes[i] = PyErr_NewExceptionWithDoc(wanted.name, wanted.doc, base, nullptr);
            if (!exception_classes[i]) return false;
        }
        if (PyModule_AddObjectRef(module, std::string(wanted.name).substr(sizeof "kivopylib").c_str(),
                                  exception_classes[i]) != 0)
            return false;
    }
    return true;
}

void raise_turn_failure() { raise_failure(kivo::last_turn_failure()); }

}  // namespace kivo::py

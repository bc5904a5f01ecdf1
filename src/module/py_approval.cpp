// set_approval: the Python callback that the dispatcher asks before each tool call. Holds the
// callback by one strong reference, dropped when it is replaced or removed.
#include <cstring>

#include "kivopylib.h"
#include "module/py_support.hpp"
#include "util/interrupt.hpp"

namespace {

using kivo::py::PyRef;

constexpr const char* kCallbackFailed = "kivo: the approval callback failed, so the call was declined:\n";

PyObject* approval_callback = nullptr;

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

}  // namespace

namespace kivo::py {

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

}  // namespace kivo::py

// Small helpers shared by the files of the Python face.
#pragma once

#include "module/py_weak.hpp"

namespace kivo::py {

// Owns one reference to a Python object (or none).
class PyRef {
public:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(object_); }
    PyObject* get() const noexcept { return object_; }

private:
    PyObject* object_;
};

// The methods and pieces that module.cpp puts together; each sets a Python exception when it
// returns null (or false).
bool add_exception_classes(PyObject* module);
void raise_turn_failure();  // from the failure the last turn recorded
PyObject* set_approval(PyObject* module, PyObject* callback);
PyObject* history(PyObject* module, PyObject* unused);
PyObject* restore(PyObject* module, PyObject* text);

}  // namespace kivo::py

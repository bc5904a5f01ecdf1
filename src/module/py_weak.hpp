// Included by every file of the Python face, after Python.h. C programs link against this
// shared object without the interpreter: they never call into these files, and weak references
// to the interpreter's names let the loader start them (also with immediate binding) when
// nothing defines those names. Inside Python the interpreter defines them all. A name used by
// the Python face and missing below breaks the C example's link test.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

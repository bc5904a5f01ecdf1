// history() and restore(): the conversation's entries as JSON text for the caller to keep, and
// those entries taken back. Keeps nothing.
#include <cstring>
#include <vector>

#include "chat/wire_entry.hpp"
#include "kivopylib.h"
#include "module/py_support.hpp"
#include "util/json_text.hpp"
#include "util/owners.hpp"

namespace {

using kivo::py::PyRef;

constexpr const char* kNotEntries = "restore() takes the JSON text of an array of history entries";
constexpr const char* kNotAnEntry = "restore(): every entry must be an object with a string \"role\"";

// Compact JSON; bytes that are not UTF-8 (a command's raw output) come back as surrogate
// escapes, so that restore() gets exactly these entries again. json-c keeps the text it wrote
// in the value it serialised, so the entries are serialised through an array of their own that
// goes at once: the history's array would keep a copy as large as the conversation.
}  // namespace

namespace kivo::py {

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

// All or nothing: the text is checked and converted whole before the first entry is appended,
// and entries appended before memory ran out are taken off again.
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
    // Each entry is taken in the form the wire has for its role (a conversation kept by an older
    // build, or edited by hand, must not wedge the next request); all are made before any goes in.
    const size_t count = json_object_array_length(parsed.get());
    std::vector<kivo::Json> restored;
    restored.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        json_object* entry = json_object_array_get_idx(parsed.get(), i);
        if (!is_entry(entry)) {
            PyErr_SetString(PyExc_ValueError, kNotAnEntry);
            return nullptr;
        }
        restored.push_back(kivo::restored_entry(entry));
        if (!restored.back()) return PyErr_NoMemory();
    }
    json_object* entries = message_list();
    if (!entries) return PyErr_NoMemory();
    const size_t before = json_object_array_length(entries);
    for (const kivo::Json& entry : restored) message_add_object(entry.get());
    if (json_object_array_length(entries) != before + count) {
        while (json_object_array_length(entries) > before && messages_remove_last()) {
        }
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

}  // namespace kivo::py

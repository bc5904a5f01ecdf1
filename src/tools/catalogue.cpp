// The tool catalogue offered to the model: one row of data per tool schema, one builder that
// turns a row into its JSON schema, and the exported per-tool builders. The texts are what the
// model reads and are part of the protocol. Keeps nothing; every schema is built anew (the
// exported builders read the strict setting anew) and is the caller's to release.
#include "tools/catalogue.hpp"

#include <array>
#include <cstddef>

#include "kivopylib.h"
#include "util/owners.hpp"

namespace {

// One argument of a tool as the model sees it. There is no type field: parameters_object writes
// "string" for each one, so a number or a flag would need a new field here and a change there.
struct Parameter {
    const char* name;
    const char* description;
};

// The data behind one tool's schema. Rows are constexpr and hold only pointers to literals, so
// they need no cleanup and can be shared by every build.
struct Schema {
    const char* name;
    const char* description;
    // Room for two; entries a row does not fill hold null pointers, which is why loops stop at
    // parameter_count and not at size(). A tool with three parameters needs a larger array.
    std::array<Parameter, 2> parameters;
    // Kept in step with the array by hand: a count too low drops a parameter from the schema
    // without any error, one too high passes null names to json-c.
    size_t parameter_count;  // 0: "parameters" is an empty object schema, and "strict" is never set
    // When false, "strict" is left out whatever the setting says.
    bool honours_strict;
};

// The three opening braces are the std::array, the plain array inside it and the first Parameter;
// a second Parameter would follow within the middle pair.
constexpr Schema kHttpFetch{"http_fetch", "Get the contents of a URL.", {{{"url", "Fetch URL contents."}}}, 1, true};
constexpr Schema kLinuxTerminal{"linux_terminal_execute", "Execute a linux_terminal command on user terminal.",
                                {{{"command", "Bash command to execute."}}}, 1, true};
constexpr Schema kDirectoryGlob{
    "directory_glob",
    "List the contents of a specified directory in glob format. Result is a JSON array containing objects "
    "with keys: name, modification_date(iso), creation_date(iso), type, and size_bytes.",
    {{{"path", "Path to the directory to list in glob format."}}}, 1, true};
constexpr Schema kReadFile{"read_file", "Reads / opens / loads a file and returns its contents as a string.",
                           {{{"path", "Path to the file to read / open / load."}}}, 1, true};
constexpr Schema kWriteFile{
    "write_file",
    "Writes / saves / stores content to a file. Content should be in plain format, not json encoded.",
    {{{"path", "Path to the plain file to write / save / store."},
      {"content", "Plain content to write / save / store into the file."}}},
    2, true};
constexpr Schema kLinuxTerminalInteractive{
    "linux_terminal_execute_interactive",
    "Executes interactive terminal for user. You will not be able to read the result. Do not use if you need "
    "to know output.",
    {{{"command", "Executable with parameters to execute interactively."}}}, 1, true};
constexpr Schema kIndexSourceDirectory{
    "index_source_directory",
    "Returns a JSON array containing every source file with it's contents from given directory. Execute with "
    "'.' for current directory.",
    {{{"path", "Path to index and retreive files from."}}}, 1, true};
constexpr Schema kChdir{
    "chdir",
    "Changes the current working directory to the specified path. Call this function when `cd` is prompted.",
    {{{"path", "Path to change the current working directory to."}}}, 1, true};
// The empty braces leave both parameter slots null, which the count of 0 keeps from being read.
constexpr Schema kGetpwd{"getpwd", "Returns the current working directory as a string.", {}, 0, false};
constexpr Schema kDbSet{"db_set", "Sets a value in the database for a given key.",
                        {{{"key", "The key to set in the database."}, {"value", "The value to set for the given key."}}},
                        2, true};
constexpr Schema kDbQuery{"db_query", "Executes a query on the database and returns the results.",
                          {{{"query", "The SQL query to execute."}}}, 1, true};
constexpr Schema kDbGet{"db_get", "Retrieves a value from the database for a given key.",
                        {{{"key", "The key to retrieve from the database."}}}, 1, true};
constexpr Schema kWebSearchNews{"web_search_news", "Searches for news articles based on a query.",
                                {{{"query", "The url encoded query string to search for news articles."}}}, 1, true};
constexpr Schema kWebSearch{"web_search", "Searches for information based on a query using search engines like google.",
                            {{{"query", "The url encoded query string to search for information."}}}, 1, true};
constexpr Schema kMkdir{"mkdir", "Creates a new directory with the specified path.",
                        {{{"path", "Path of the directory to create."}}}, 1, true};
// The false at the end keeps "strict" out of this schema, yet it still gets "required" and
// "additionalProperties" like the other tools that take a parameter.
constexpr Schema kPythonExecute{
    "python_execute", "Executes Python source code using the python3 interpreter and returns stdout/stderr.",
    {{{"source", "Python source code to execute."}}}, 1, false};
constexpr Schema kDirectoryRglob{
    "directory_rglob",
    "Recursively list the contents of a specified directory in glob format. Result is a JSON array containing "
    "objects with keys: name, modification_date(iso), creation_date(iso), type, and size_bytes.",
    {{{"path", "Path to the directory to list in glob format."}}}, 1, true};

// What the model is offered, in this order; directory_rglob is dispatched but not offered.
constexpr std::array<const Schema*, 16> kCatalogue{
    &kHttpFetch,   &kLinuxTerminal, &kDirectoryGlob, &kReadFile,       &kWriteFile,  &kLinuxTerminalInteractive,
    &kIndexSourceDirectory, &kChdir, &kGetpwd,       &kDbSet,          &kDbQuery,    &kDbGet,
    &kWebSearchNews, &kWebSearch,   &kMkdir,         &kPythonExecute};

// json-c copies the characters, so the object does not depend on text afterwards. A failed
// allocation gives an empty Json, which callers test or leave to put.
kivo::Json string_value(const char* text) { return kivo::Json(json_object_new_string(text)); }

// Adds a member whose value could be made; false when the value or the member could not.
bool put(json_object* object, const char* key, kivo::Json value) {
    // The test on value comes first because json-c represents JSON null by a null pointer: without
    // it, a failed allocation would be stored as a null member and look like success.
    return value && kivo::add_member(object, key, std::move(value));
}

// Builds the "parameters" member in one pass over the row, filling "properties" and "required"
// side by side. For db_set that gives "properties" with the members key and value, and "required"
// as ["key", "value"]. An early return releases whatever was built, as each piece still has its
// owner.
kivo::Json parameters_object(const Schema& schema) {
    kivo::Json parameters(json_object_new_object());
    kivo::Json properties(json_object_new_object());
    kivo::Json required(json_object_new_array());
    if (!parameters || !properties || !required) return nullptr;
    for (size_t i = 0; i < schema.parameter_count; ++i) {
        kivo::Json property(json_object_new_object());
        kivo::Json name = string_value(schema.parameters[i].name);
        // The order of the operands matters: property is filled through get() before it is moved
        // into properties, after which it is empty. The name is used twice, as characters for the
        // member key and as its own string object for "required".
        if (!property || !name || !put(property.get(), "type", string_value("string")) ||
            !put(property.get(), "description", string_value(schema.parameters[i].description)) ||
            !put(properties.get(), schema.parameters[i].name, std::move(property)) ||
            !kivo::append_element(required.get(), std::move(name)))
            return nullptr;
    }
    if (!put(parameters.get(), "type", string_value("object")) ||
        !put(parameters.get(), "properties", std::move(properties)))
        return nullptr;
    // A tool without parameters gets the empty object schema: the service refuses a null one.
    if (schema.parameter_count == 0) return parameters;
    // All parameters are listed as required and no others are admitted, with or without "strict";
    // the service accepts a strict function only in this form.
    if (!put(parameters.get(), "required", std::move(required)) ||
        !put(parameters.get(), "additionalProperties", kivo::Json(json_object_new_boolean(0))))
        return nullptr;
    return parameters;
}

// The schema whole, or none: a schema that lacks a piece would be offered as if it were whole.
json_object* build_schema(const Schema& schema, bool strict) {
    kivo::Json tool(json_object_new_object());
    kivo::Json function(json_object_new_object());
    // A null from parameters_object needs no check of its own: put refuses it, and the whole
    // schema fails.
    if (!tool || !function || !put(tool.get(), "type", string_value("function")) ||
        !put(function.get(), "name", string_value(schema.name)) ||
        !put(function.get(), "description", string_value(schema.description)) ||
        !put(function.get(), "parameters", parameters_object(schema)))
        return nullptr;
    // The member is either true or absent, never false.
    if (schema.honours_strict && strict && !put(function.get(), "strict", kivo::Json(json_object_new_boolean(1))))
        return nullptr;
    // Comes last because the move empties function; members could not be added through it
    // afterwards.
    if (!put(tool.get(), "function", std::move(function))) return nullptr;
    // Hands the only reference to the caller as a raw pointer; until here, each failure path
    // released the tree.
    return tool.release();
}

json_object* build_schema(const Schema& schema) { return build_schema(schema, get_use_strict()); }

}  // namespace

namespace kivo {

// One strict value serves the whole array, so its tools cannot disagree if the setting changes
// during the build.
Json build_catalogue(bool strict) noexcept {
    // The size is only the initial capacity, which spares regrowing; the array starts with length
    // 0.
    Json catalogue(json_object_new_array_ext(static_cast<int>(kCatalogue.size())));
    if (!catalogue) return nullptr;
    // Each slot is dereferenced unchecked, so the size declared for kCatalogue must match its
    // list: a larger one would leave null pointers at the end.
    for (const Schema* schema : kCatalogue) {
        Json tool(build_schema(*schema, strict));
        // One failed tool discards the array along with the tools already appended, so a shortened
        // catalogue is never returned.
        if (!tool || !append_element(catalogue.get(), std::move(tool))) return nullptr;
    }
    return catalogue;
}

}  // namespace kivo

// The caller releases the array with json_object_put, which also frees the tools in it; null when
// any piece could not be made.
KIVO_API json_object* tools_descriptions(void) { return kivo::build_catalogue(get_use_strict()).release(); }

// The schema's name is "http_fetch", unlike this function's; the model calls the tool by the name
// in the row.
KIVO_API json_object* tool_description_http_get(void) { return build_schema(kHttpFetch); }
KIVO_API json_object* tool_description_linux_terminal(void) { return build_schema(kLinuxTerminal); }
KIVO_API json_object* tool_description_directory_glob(void) { return build_schema(kDirectoryGlob); }
KIVO_API json_object* tool_description_read_file(void) { return build_schema(kReadFile); }
KIVO_API json_object* tool_description_write_file(void) { return build_schema(kWriteFile); }
KIVO_API json_object* tool_description_linux_terminal_interactive(void) { return build_schema(kLinuxTerminalInteractive); }
KIVO_API json_object* tool_description_index_source_directory(void) { return build_schema(kIndexSourceDirectory); }
KIVO_API json_object* tool_description_chdir(void) { return build_schema(kChdir); }
// The "parameters" here are {"type": "object", "properties": {}}, with neither "required" nor
// "additionalProperties".
KIVO_API json_object* tool_description_getpwd(void) { return build_schema(kGetpwd); }
KIVO_API json_object* tool_description_db_set(void) { return build_schema(kDbSet); }
KIVO_API json_object* tool_description_db_query(void) { return build_schema(kDbQuery); }
KIVO_API json_object* tool_description_db_get(void) { return build_schema(kDbGet); }
KIVO_API json_object* tool_description_web_search_news(void) { return build_schema(kWebSearchNews); }
KIVO_API json_object* tool_description_web_search(void) { return build_schema(kWebSearch); }
KIVO_API json_object* tool_description_mkdir(void) { return build_schema(kMkdir); }
KIVO_API json_object* tool_description_python_execute(void) { return build_schema(kPythonExecute); }
// tools_descriptions does not include this schema, so a caller that wants to offer the tool has to
// add it from here.
KIVO_API json_object* tool_description_directory_rglob(void) { return build_schema(kDirectoryRglob); }

// Fuzzes the dispatcher on arbitrary tool-call JSON. The table has the real tool names and
// parameters but inert handlers: nothing runs a shell, writes a file or opens the network.
// Checks the dispatcher's promise: one result per call, in order, each answering that call's id
// with a string content (none at all when the calls are not an array).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivopylib.h"
#include "tools/dispatch.hpp"

namespace {

char* inert0() { return kivo::to_c_text("ok"); }
char* inert1(const char* a) { return kivo::to_c_text(a ? a : ""); }
char* inert2(const char* a, const char* b) { return kivo::to_c_text(std::string(a ? a : "") + (b ? b : "")); }

const kivo::DispatchRow kInertRows[] = {
    {"linux_terminal_execute", {"command"}, 1, kivo::call_handler<inert1>},
    {"read_file", {"path"}, 1, kivo::call_handler<inert1>},
    {"write_file", {"path", "content"}, 2, kivo::call_handler<inert2>},
    {"db_set", {"key", "value"}, 2, kivo::call_handler<inert2>},
    {"getpwd", {}, 0, kivo::call_handler<inert0>},
};

json_object* member(json_object* object, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stdout, "dispatcher property broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)std::freopen("/dev/null", "w", stderr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    kivo::Json calls(json_tokener_parse(text.c_str()));
    kivo::Json results = kivo::execute_tool_calls(calls.get(), kInertRows);
    require(json_object_is_type(results.get(), json_type_array), "the results are an array");
    const size_t count = json_object_is_type(calls.get(), json_type_array) ? json_object_array_length(calls.get()) : 0;
    require(json_object_array_length(results.get()) == count, "one result per call");
    for (size_t i = 0; i < count; ++i) {
        json_object* result = json_object_array_get_idx(results.get(), i);
        json_object* id = member(result, "tool_call_id");
        require(json_object_is_type(id, json_type_string), "a string tool_call_id");
        require(std::strcmp(json_object_get_string(id), kivo::tool_call_id(json_object_array_get_idx(calls.get(), i))) == 0,
                "the result answers its own call");
        require(std::strcmp(json_object_get_string(member(result, "role")), "tool") == 0, "the role is tool");
        require(json_object_is_type(member(result, "content"), json_type_string), "a string content");
        require(json_object_object_length(result) == 3, "nothing but tool_call_id, role and content");
    }
    (void)json_object_to_json_string(results.get());
    return 0;
}

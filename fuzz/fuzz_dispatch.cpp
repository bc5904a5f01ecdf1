// Fuzzes the dispatcher on arbitrary tool-call JSON. The table has the real tool names and
// parameters but inert handlers: nothing runs a shell, writes a file or opens the network.
#include <cstdint>
#include <cstdio>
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)std::freopen("/dev/null", "w", stderr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    kivo::Json calls(json_tokener_parse(text.c_str()));
    kivo::Json results = kivo::execute_tool_calls(calls.get(), kInertRows);
    (void)json_object_to_json_string(results.get());
    return 0;
}

// The tool catalogue and the dispatcher: schema texts and order, the strict rule, and how calls
// become tool result messages (with a table of inert handlers, so nothing runs for real).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kivopylib.h"
#include "support/json_helpers.hpp"
#include "support/test_env.hpp"
#include "tools/dispatch.hpp"

using kivo_test::keys;
using kivo_test::member;
using kivo_test::ScopedEnv;
using kivo_test::spaced;

namespace {

// The whole list is compared in sequence, so adding, renaming or moving a tool in the catalogue
// needs the same change here.
TEST(Catalogue, SixteenSchemasInOfferOrder) {
    kivo::Json catalogue(tools_descriptions());
    std::vector<std::string> names;
    for (size_t i = 0; i < json_object_array_length(catalogue.get()); ++i) {
        json_object* function = member(json_object_array_get_idx(catalogue.get(), i), "function");
        // The name is copied into a std::string, so the list does not depend on the JSON objects
        // that the catalogue owns.
        names.emplace_back(json_object_get_string(member(function, "name")));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"http_fetch", "linux_terminal_execute", "directory_glob", "read_file",
                                               "write_file", "linux_terminal_execute_interactive",
                                               "index_source_directory", "chdir", "getpwd", "db_set", "db_query",
                                               "db_get", "web_search_news", "web_search", "mkdir", "python_execute"}));
}

TEST(Catalogue, StrictIsLastOnFourteenAndNeverWrittenFalse) {
    // Both spellings switch the rule off. The search covers the whole serialised catalogue, so the
    // member must be absent and not written as false, and no description may contain the word
    // either.
    for (const char* value : {"false", "0"}) {
        ScopedEnv strict("KIVO_USE_STRICT", value);
        kivo::Json catalogue(tools_descriptions());
        EXPECT_EQ(spaced(catalogue.get()).find("strict"), std::string::npos);
    }
    // With the variable unset the rule is on, which makes strict the default. The overrides from
    // the loop are already gone, as each one ended with its iteration.
    ScopedEnv strict("KIVO_USE_STRICT", std::nullopt);
    kivo::Json catalogue(tools_descriptions());
    int with_strict = 0;
    for (size_t i = 0; i < json_object_array_length(catalogue.get()); ++i) {
        json_object* function = member(json_object_array_get_idx(catalogue.get(), i), "function");
        std::string name = json_object_get_string(member(function, "name"));
        // The member names are compared in order, so strict must not only exist but come last,
        // after the parameters.
        std::vector<std::string> members = keys(function);
        // This tool and python_execute are the two exceptions among the sixteen, which leaves the
        // fourteen counted below. Their exact member lists also rule out any other extra member.
        if (name == "getpwd") {
            EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "parameters"}));
        } else if (name == "python_execute") {
            EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "parameters"}));
        } else {
            EXPECT_EQ(members.back(), "strict") << name;
            ++with_strict;
        }
    }
    EXPECT_EQ(with_strict, 14);
}

// Compares serialised text rather than parsed values, so wording, member order and escaping are
// all fixed. The default strict setting is forced first because it changes the output.
TEST(Catalogue, SchemaTextsAreExact) {
    ScopedEnv strict("KIVO_USE_STRICT", std::nullopt);
    kivo::Json write_file(tool_description_write_file());
    // The slashes appear as \/ because json-c escapes them when it writes a string. The adjacent
    // raw literals join into one text, so the spaces at their seams count.
    EXPECT_EQ(spaced(write_file.get()),
              R"({ "type": "function", "function": { "name": "write_file", "description": "Writes \/ saves \/ stores )"
              R"(content to a file. Content should be in plain format, not json encoded.", "parameters": { "type": )"
              R"("object", "properties": { "path": { "type": "string", "description": "Path to the plain file to )"
              R"(write \/ save \/ store." }, "content": { "type": "string", "description": "Plain content to write )"
              R"(\/ save \/ store into the file." } }, "required": [ "path", "content" ], "additionalProperties": )"
              R"(false }, "strict": true } })");
    kivo::Json getpwd(tool_description_getpwd());
    // A tool without parameters keeps an empty properties object and has neither a required list
    // nor additionalProperties.
    EXPECT_EQ(spaced(getpwd.get()),
              R"({ "type": "function", "function": { "name": "getpwd", "description": "Returns the current )"
              R"(working directory as a string.", "parameters": { "type": "object", "properties": { } } } })");
    kivo::Json chdir_schema(tool_description_chdir());
    EXPECT_NE(spaced(chdir_schema.get()).find("Call this function when `cd` is prompted."), std::string::npos);
    kivo::Json rglob(tool_description_directory_rglob());
    // The recursive tool has a builder of its own, yet the check below requires that the catalogue
    // does not offer it.
    EXPECT_STREQ(json_object_get_string(member(member(rglob.get(), "function"), "name")), "directory_rglob");
    kivo::Json catalogue(tools_descriptions());
    EXPECT_EQ(spaced(catalogue.get()).find("directory_rglob"), std::string::npos);
}

TEST(Catalogue, EveryBuilderMatchesItsCatalogueEntry) {
    // The position in this array is the link to the catalogue entry, so it has to follow the offer
    // order. Builder names need not equal tool names: the first, tool_description_http_get, is
    // paired with http_fetch.
    json_object* (*builders[])() = {
        tool_description_http_get,      tool_description_linux_terminal,   tool_description_directory_glob,
        tool_description_read_file,     tool_description_write_file,       tool_description_linux_terminal_interactive,
        tool_description_index_source_directory, tool_description_chdir,  tool_description_getpwd,
        tool_description_db_set,        tool_description_db_query,         tool_description_db_get,
        tool_description_web_search_news, tool_description_web_search,     tool_description_mkdir,
        tool_description_python_execute};
    kivo::Json catalogue(tools_descriptions());
    // The bound is the number of builders above and has to change together with the array.
    for (size_t i = 0; i < 16; ++i) {
        kivo::Json schema(builders[i]());
        EXPECT_EQ(spaced(schema.get()), spaced(json_object_array_get_idx(catalogue.get(), i)));
    }
}

// Inert handlers that echo what they were given.
char* echo_one(const char* text) { return kivo::to_c_text(std::string("one:") + (text ? text : "<null>")); }
// Writing a null pointer as "<null>" keeps it distinct from an empty string, and the bar shows
// which value arrived in which position.
char* echo_two(const char* a, const char* b) {
    return kivo::to_c_text(std::string("two:") + (a ? a : "<null>") + "|" + (b ? b : "<null>"));
}
char* no_arguments() { return kivo::to_c_text("none"); }

// Each row holds the tool name, its parameter names in the order the handler takes them, their
// count, and the handler wrapped by call_handler. The count must match the handler's arity: 2 for
// echo_two, 0 for no_arguments.
const kivo::DispatchRow kRows[] = {
    {"one", {"path"}, 1, kivo::call_handler<echo_one>},
    {"two", {"path", "content"}, 2, kivo::call_handler<echo_two>},
    {"getpwd", {}, 0, kivo::call_handler<no_arguments>},
};

// The name becomes the test's suffix, so it may hold only letters, digits and underscores and has
// to be unique within the suite.
struct DispatchCase {
    const char* name;
    const char* calls;     // the tool_calls array as JSON text
    const char* expected;  // the result array, spaced JSON text
};

class Dispatcher : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatcher, TurnsCallsIntoResultMessages) {
    kivo::Json calls(json_tokener_parse(GetParam().calls));
    // The dispatcher writes a trace to standard error. It is captured only to keep the test output
    // quiet, and a later test checks its text.
    testing::internal::CaptureStderr();
    // Passing kRows replaces the real tool table, so the parsing and error paths are exercised
    // without running a tool.
    kivo::Json results = kivo::execute_tool_calls(calls.get(), kRows);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(spaced(results.get()), GetParam().expected);
}

// Builds one call object by joining adjacent literals, so both arguments must be string literals.
// The id goes in without quotes, which the macro adds, while fn is a complete JSON object. The
// array brackets are left to the caller.
#define CALL(id, fn) R"({"id": ")" id R"(", "type": "function", "function": )" fn "}"

// Each array element yields one message in the same order, and failures are reported as its
// content. A JSON null parameter reaches the handler as a null pointer, while an absent one is an
// error; 42 arrives as the text "42", and unlisted parameters are ignored. A missing or null id
// becomes "", and the number 7 becomes "7". The name is looked up before the arguments are
// checked, so a call with both null reports an unknown function. Names are case sensitive: "One"
// does not find "one".
INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatcher,
    testing::Values(
        DispatchCase{"empty", "[]", "[ ]"},
        DispatchCase{"not_an_array", R"({"id": "x"})", "[ ]"},
        DispatchCase{"one_call", "[" CALL("c1", R"({"name": "one", "arguments": "{\"path\": \"a\"}"})") "]",
                     R"([ { "tool_call_id": "c1", "role": "tool", "content": "one:a" } ])"},
        DispatchCase{"two_calls_in_order",
                     "[" CALL("c1", R"({"name": "two", "arguments": "{\"path\": \"p\", \"content\": \"c\"}"})") ","
                     CALL("c2", R"({"name": "one", "arguments": "{\"path\": \"q\", \"extra\": 1}"})") "]",
                     R"([ { "tool_call_id": "c1", "role": "tool", "content": "two:p|c" }, )"
                     R"({ "tool_call_id": "c2", "role": "tool", "content": "one:q" } ])"},
        DispatchCase{"number_parameter_as_text", "[" CALL("n", R"({"name": "one", "arguments": "{\"path\": 42}"})") "]",
                     R"([ { "tool_call_id": "n", "role": "tool", "content": "one:42" } ])"},
        DispatchCase{"null_parameter", "[" CALL("n", R"({"name": "one", "arguments": "{\"path\": null}"})") "]",
                     R"([ { "tool_call_id": "n", "role": "tool", "content": "one:<null>" } ])"},
        DispatchCase{"arguments_as_object", "[" CALL("o", R"({"name": "one", "arguments": {"path": "x"}})") "]",
                     R"([ { "tool_call_id": "o", "role": "tool", "content": "one:x" } ])"},
        DispatchCase{"missing_parameter", "[" CALL("m", R"({"name": "two", "arguments": "{\"path\": \"p\"}"})") "]",
                     R"([ { "tool_call_id": "m", "role": "tool", "content": "Error: missing parameter \"content\"." } ])"},
        DispatchCase{"arguments_not_json", "[" CALL("m", R"({"name": "one", "arguments": "not json"})") "]",
                     R"([ { "tool_call_id": "m", "role": "tool", "content": "Error: the arguments are not valid JSON." } ])"},
        DispatchCase{"arguments_not_an_object", "[" CALL("m", R"({"name": "one", "arguments": "[\"a\"]"})") "]",
                     R"([ { "tool_call_id": "m", "role": "tool", "content": "Error: the arguments are not a JSON object." } ])"},
        DispatchCase{"arguments_absent", "[" CALL("m", R"({"name": "one"})") "]",
                     R"([ { "tool_call_id": "m", "role": "tool", "content": "Error: the call has no arguments." } ])"},
        DispatchCase{"parameter_with_nul", "[" CALL("z", R"({"name": "two", "arguments": "{\"path\": \"p\", )"
                     R"(\"content\": \"abc\\u0000def\"}"})") "]",
                     R"([ { "tool_call_id": "z", "role": "tool", "content": "Error: parameter \"content\" holds a NUL )"
                     R"(character." } ])"},
        DispatchCase{"no_arguments_row_ignores_them", "[" CALL("g", R"({"name": "getpwd"})") "]",
                     R"([ { "tool_call_id": "g", "role": "tool", "content": "none" } ])"},
        DispatchCase{"unknown_name", "[" CALL("u", R"({"name": "One", "arguments": "{\"path\": \"a\"}"})") "]",
                     R"([ { "tool_call_id": "u", "role": "tool", "content": "Error: function not found." } ])"},
        DispatchCase{"wrong_type_answered",
                     R"([{"id": "t", "type": "code", "function": {"name": "one", "arguments": "{\"path\": \"a\"}"}}])",
                     R"([ { "tool_call_id": "t", "role": "tool", "content": "Error: the tool call is not a function )"
                     R"(call." } ])"},
        DispatchCase{"no_type_executes", R"([{"id": "t", "function": {"name": "one", "arguments": "{\"path\": \"a\"}"}}])",
                     R"([ { "tool_call_id": "t", "role": "tool", "content": "one:a" } ])"},
        DispatchCase{"no_function_answered", R"([{"id": "f", "type": "function"}])",
                     R"([ { "tool_call_id": "f", "role": "tool", "content": "Error: the tool call has no function )"
                     R"(object." } ])"},
        DispatchCase{"null_members",
                     R"([{"id": null, "type": null, "function": {"name": null, "arguments": null}}, )"
                     R"({"id": "z", "function": null}, {"id": 7, "function": {"name": "one", "arguments": null}}])",
                     R"([ { "tool_call_id": "", "role": "tool", "content": "Error: function not found." }, )"
                     R"({ "tool_call_id": "z", "role": "tool", "content": "Error: the tool call has no function )"
                     R"(object." }, { "tool_call_id": "7", "role": "tool", "content": "Error: the call has no )"
                     R"(arguments." } ])"},
        DispatchCase{"no_id_no_name", R"([{"function": {"arguments": "{}"}}, "text", 5, null])",
                     R"([ { "tool_call_id": "", "role": "tool", "content": "Error: function not found." }, )"
                     R"({ "tool_call_id": "", "role": "tool", "content": "Error: the tool call is not a JSON object." }, )"
                     R"({ "tool_call_id": "", "role": "tool", "content": "Error: the tool call is not a JSON object." }, )"
                     R"({ "tool_call_id": "", "role": "tool", "content": "Error: the tool call is not a JSON object." } ])"}),
    [](const testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

// The first call is valid and the second has both an unknown name and broken arguments, so one run
// shows the normal trace and the two fallbacks.
TEST(Dispatcher, TracesEachCallAndReportsUnknownNames) {
    kivo::Json calls(json_tokener_parse(
        "[" CALL("a", R"({"name": "one", "arguments": "{\"path\":\"\/x\"}"})") ","
        CALL("b", R"({"name": "nope", "arguments": "[1"})") "]"));
    testing::internal::CaptureStderr();
    kivo::Json results = kivo::execute_tool_calls(calls.get(), kRows);
    // The trace prints the parsed arguments, not the received text: the path /x comes back spaced
    // and with its slash escaped, and the unparsable "[1" shows as null. The Executing line comes
    // before the lookup result, so an unknown name produces it too, followed by its own report.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Executing function one with arguments { \"path\": \"\\/x\" }\n"
              "Executing function nope with arguments null\n"
              "Unknown function: nope\n");
}

TEST(Dispatcher, LeavesTheCallsUnchanged) {
    // This test goes through tools_execute and therefore the real tool table. The name has to stay
    // one that no tool uses, or the test would run that tool.
    kivo::Json calls(json_tokener_parse("[" CALL("a", R"({"name": "zz_unknown", "arguments": "{\"path\": \"x\"}"})") "]"));
    // A text snapshot taken before the call. Comparing against it afterwards shows any member that
    // was added, removed or rewritten.
    std::string before = spaced(calls.get());
    testing::internal::CaptureStderr();
    kivo::Json results(tools_execute(calls.get()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(spaced(results.get()),
              R"([ { "tool_call_id": "a", "role": "tool", "content": "Error: function not found." } ])");
    // The arguments arrive as a string and are parsed during dispatch; the parsed object must not
    // replace that string in the caller's array.
    EXPECT_EQ(spaced(calls.get()), before);
}

}  // namespace

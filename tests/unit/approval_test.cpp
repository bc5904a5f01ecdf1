// The approval callback as the dispatcher asks it: what it is shown, which calls it is asked
// about, and what a declined call is answered with (inert handlers, so nothing runs for real).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivopylib.h"
#include "support/json_helpers.hpp"
#include "tools/dispatch.hpp"

using kivo_test::spaced;

namespace {

// The texts the handlers received, in call order. It is global because a handler is a plain
// function with no context argument, so each test clears it before dispatching.
std::vector<std::string> handled;

// The returned "ran" becomes the "content" of the call's result entry, which tells a call that ran
// from one that was declined.
char* record_one(const char* text) {
    handled.emplace_back(text ? text : "<null>");
    return kivo::to_c_text("ran");
}
char* record_none() {
    handled.emplace_back("<none>");
    return kivo::to_c_text("ran");
}

// Each row gives the tool's name, its parameter names, how many of them count, and the handler.
// "refused" has a working handler like the others, so only the callback's answer can keep it from
// running.
const kivo::DispatchRow kRows[] = {
    {"allowed", {"path"}, 1, kivo::call_handler<record_one>},
    {"refused", {"path"}, 1, kivo::call_handler<record_one>},
    {"getpwd", {}, 0, kivo::call_handler<record_none>},
};

struct Asked {
    std::vector<std::string> questions;  // "name|arguments", "<none>" for no arguments
};

// Says no to the tool named "refused", yes to everything else.
int refuse_one_tool(const char* name, const char* arguments, void* context) {
    static_cast<Asked*>(context)->questions.push_back(std::string(name) + "|" + (arguments ? arguments : "<none>"));
    // Nonzero lets the call run; zero declines it.
    return std::string(name) != "refused";
}

struct ApprovalCase {
    const char* name;
    const char* calls;  // the tool_calls array as JSON text
    std::vector<std::string> questions;
    std::vector<std::string> handled;
    const char* results;  // spaced JSON text
};

class Approval : public testing::TestWithParam<ApprovalCase> {
protected:
    // The callback outlives a test, while its context points at an Asked on that test's stack.
    // Removing both here keeps a later dispatch from writing through a dangling pointer.
    void TearDown() override { tools_set_approval(nullptr, nullptr); }
};

TEST_P(Approval, AsksBeforeEachCallThatWouldRunAndAnswersADecline) {
    Asked asked;
    handled.clear();
    tools_set_approval(refuse_one_tool, &asked);
    kivo::Json calls(json_tokener_parse(GetParam().calls));
    // Standard error is captured only to keep the test's output quiet; its text is not checked.
    // The matching Get call must follow, since it also restores the stream.
    testing::internal::CaptureStderr();
    kivo::Json results = kivo::execute_tool_calls(calls.get(), kRows);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(asked.questions, GetParam().questions);
    EXPECT_EQ(handled, GetParam().handled);
    // A call that does not run still yields an entry under its own id, so the results match the
    // calls one to one and in order.
    EXPECT_EQ(spaced(results.get()), GetParam().results);
}

// Adjacent string literals are joined at compile time, so both arguments must be literals. fn is
// the JSON of the "function" member, and the caller adds the array's brackets and commas.
#define CALL(id, fn) R"({"id": ")" id R"(", "type": "function", "function": )" fn "}"

// Arguments sent as a string reach the callback unchanged, even when they are not JSON; arguments
// sent as an object are shown as json-c's spaced text. "Allowed" counts as unknown because names
// are matched with their case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Approval,
    testing::Values(
        ApprovalCase{"declined_among_allowed",
                     "[" CALL("a", R"({"name": "refused", "arguments": "{\"path\": \"x\"}"})") ","
                     CALL("b", R"({"name": "allowed", "arguments": "{\"path\": \"y\"}"})") "]",
                     {R"(refused|{"path": "x"})", R"(allowed|{"path": "y"})"},
                     {"y"},
                     R"([ { "tool_call_id": "a", "role": "tool", "content": "The user declined to run this call." }, )"
                     R"({ "tool_call_id": "b", "role": "tool", "content": "ran" } ])"},
        ApprovalCase{"arguments_shown_as_sent",
                     "[" CALL("t", R"({"name": "refused", "arguments": "not json"})") ","
                     CALL("o", R"({"name": "allowed", "arguments": {"path": "z"}})") "]",
                     {"refused|not json", R"(allowed|{ "path": "z" })"},
                     {"z"},
                     R"([ { "tool_call_id": "t", "role": "tool", "content": "The user declined to run this call." }, )"
                     R"({ "tool_call_id": "o", "role": "tool", "content": "ran" } ])"},
        ApprovalCase{"no_arguments", "[" CALL("g", R"({"name": "getpwd"})") "]",
                     {"getpwd|<none>"},
                     {"<none>"},
                     R"([ { "tool_call_id": "g", "role": "tool", "content": "ran" } ])"},
        ApprovalCase{"unknown_and_refused_calls_are_not_asked",
                     "[" CALL("u", R"({"name": "Allowed", "arguments": "{\"path\": \"x\"}"})") ","
                     R"({"id": "s", "type": "code", "function": {"name": "allowed", "arguments": "{}"}}])",
                     {},
                     {},
                     R"([ { "tool_call_id": "u", "role": "tool", "content": "Error: function not found." }, )"
                     R"({ "tool_call_id": "s", "role": "tool", "content": "Error: the tool call is not a function call." } ])"}),
    [](const testing::TestParamInfo<ApprovalCase>& info) { return std::string(info.param.name); });

// TEST does not use the Approval fixture, so its TearDown does not run here; the test itself
// leaves the callback null.
TEST(Approval, RemovedCallbackRunsEveryCall) {
    Asked asked;
    handled.clear();
    tools_set_approval(refuse_one_tool, &asked);
    // The context stays non-null on purpose: a null callback alone must be enough to stop the
    // asking, and "refused" then runs like any other tool.
    tools_set_approval(nullptr, &asked);
    kivo::Json calls(json_tokener_parse("[" CALL("a", R"({"name": "refused", "arguments": "{\"path\": \"x\"}"})") "]"));
    testing::internal::CaptureStderr();
    kivo::Json results = kivo::execute_tool_calls(calls.get(), kRows);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(asked.questions.empty());
    EXPECT_EQ(handled, std::vector<std::string>{"x"});
}

}  // namespace

// The conversation engine without a transfer: history entries in their wire form, the chat
// request, the interpretation of replies and the undoing of a failed turn.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/exchange.hpp"
#include "chat/history.hpp"
#include "chat/wire_entry.hpp"
#include "kivopylib.h"
#include "support/json_helpers.hpp"
#include "support/test_env.hpp"
#include "util/utf8_repair.hpp"

using kivo_test::keys;
using kivo_test::member;
using kivo_test::ScopedEnv;
using kivo_test::spaced;

namespace {

// Counts through message_list(), which gives an empty array even just after message_free(), when
// message_array itself is null.
size_t history_size() { return json_object_array_length(message_list()); }

// The history belongs to the module and not to a test, so it is emptied before each test as well
// as after: a test without this fixture may have left entries behind.
class Conversation : public testing::Test {
protected:
    void SetUp() override { message_free(); }
    void TearDown() override {
        chat_free();
        message_free();
    }
};

// message_add returns the entry that now sits in the history, so the tests look at it without
// releasing it. A null content leaves the member out instead of storing an empty string.
TEST_F(Conversation, MessageEntriesHoldRoleAndContentOnly) {
    json_object* user = message_add("user", "hi");
    EXPECT_EQ(keys(user), (std::vector<std::string>{"role", "content"}));
    json_object* system = message_add("system", "be brief");
    EXPECT_EQ(keys(system), (std::vector<std::string>{"role", "content"}));
    json_object* bare = message_add("User", nullptr);
    EXPECT_EQ(keys(bare), (std::vector<std::string>{"role"}));
    EXPECT_EQ(history_size(), 3u);
}

TEST_F(Conversation, LongTextsAreCutToTheirLimitsAtACharacterBoundary) {
    std::string content(2000000, 'x');
    json_object* entry = message_add("assistant", content.c_str());
    // The limit counts bytes: of 2000000 one-byte characters, 1048570 remain.
    EXPECT_EQ(json_object_get_string_len(member(entry, "content")), 1048570);
    // a three-byte character straddling the limit goes whole
    std::string straddling = std::string(1048569, 'x') + "\xE2\x82\xAC" + "tail";
    // The limit of 1048570 falls just after the first of the euro sign's three bytes. Keeping that
    // byte would leave broken UTF-8, so the cut moves back to 1048569 and "tail" is lost with the
    // sign.
    entry = message_add("user", straddling.c_str());
    EXPECT_EQ(json_object_get_string_len(member(entry, "content")), 1048569);
    // Tool results have a much lower limit of their own, and this call stores the text under
    // "tool_result" rather than "content".
    std::string result(200000, 'r');
    json_object* record = message_add_tool_result("id1", result.c_str());
    EXPECT_EQ(keys(record), (std::vector<std::string>{"tool_call_id", "tool_result"}));
    EXPECT_EQ(json_object_get_string_len(member(record, "tool_result")), 104000);
}

TEST_F(Conversation, TextThatIsNotUtf8IsRepairedAsItEnters) {
    // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
    // and the "e" of "er" is one. In the content, \xE9 begins a three-byte character that the
    // space interrupts, and the last three bytes begin a four-byte one that never ends; each gives
    // a single replacement character.
    json_object* entry = message_add("us\xFF" "er", "caf\xE9 \xF0\x9F\x98");
    EXPECT_STREQ(json_object_get_string(member(entry, "role")), "us\xEF\xBF\xBD" "er");
    EXPECT_STREQ(json_object_get_string(member(entry, "content")), "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

struct Utf8Case {
    const char* name;
    std::string text;
    std::string repaired;  // as Python's bytes.decode("utf-8", "replace") gives it
};

class Utf8Repair : public testing::TestWithParam<Utf8Case> {};

// Three properties are checked for each case: the repaired text itself, that a text counts as
// valid exactly when repair would leave it unchanged, and that repaired text is always valid. A
// new case therefore needs only its input and its expected repair.
TEST_P(Utf8Repair, ReplacesEachMaximalIllFormedSubpart) {
    EXPECT_EQ(kivo::repaired_utf8(GetParam().text), GetParam().repaired);
    EXPECT_EQ(kivo::is_valid_utf8(GetParam().text), GetParam().text == GetParam().repaired);
    EXPECT_TRUE(kivo::is_valid_utf8(kivo::repaired_utf8(GetParam().text)));
}

// The UTF-8 bytes of U+FFFD, the replacement character, as a literal that joins with its
// neighbours.
#define FFFD "\xEF\xBF\xBD"
// The number of replacements depends on how far a sequence could still have become valid. F0 9F 98
// is a proper start of a four-byte character, so its three bytes give one replacement. After ED
// only 80 to 9F may follow, so in ED A0 80 the first byte already stands alone, and the two stray
// continuation bytes bring the total to three. The case with a NUL passes an explicit length, as
// the string would otherwise end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Repair,
    testing::Values(Utf8Case{"ascii_and_nul", std::string("a\0b", 3), std::string("a\0b", 3)},
                    Utf8Case{"every_length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    Utf8Case{"lone_continuation", "a\x80" "b", "a" FFFD "b"},
                    Utf8Case{"latin1_byte", "caf\xE9", "caf" FFFD},
                    Utf8Case{"overlong", "\xC0\xAF", FFFD FFFD},
                    Utf8Case{"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
                    Utf8Case{"truncated_four_byte_then_ascii", "\xF0\x9F\x98" "x", FFFD "x"},
                    Utf8Case{"beyond_u10ffff", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
                    Utf8Case{"e0_needs_a0", "\xE0\x80\x80", FFFD FFFD FFFD},
                    Utf8Case{"never_valid_bytes", "\xF5\xFF\xFE", FFFD FFFD FFFD},
                    Utf8Case{"truncated_at_end", "ok\xE2\x82", "ok" FFFD}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST_F(Conversation, RemovalStopsAtEmpty) {
    message_add("system", "a");
    message_add("system", "b");
    // The result tells whether an entry was removed: two entries give true twice, and the third
    // call finds nothing and gives false.
    EXPECT_TRUE(messages_remove_last());
    EXPECT_TRUE(messages_remove_last());
    EXPECT_FALSE(messages_remove_last());
    message_add("system", "c");
    messages_remove();
    EXPECT_EQ(history_size(), 0u);
}

TEST_F(Conversation, AddedObjectsAreSharedNotTaken) {
    kivo::Json entry(json_tokener_parse(R"({"role": "assistant", "content": "x"})"));
    message_add_object(entry.get());
    // Adding returns the very object passed in, not a copy, so the history now holds the same
    // object twice.
    EXPECT_EQ(message_add_tool_call(entry.get()), entry.get());
    // Releases the test's own reference. The entries must survive it, which holds only if each add
    // took a reference of its own.
    entry.reset();
    EXPECT_EQ(spaced(message_list()),
              R"([ { "role": "assistant", "content": "x" }, { "role": "assistant", "content": "x" } ])");
}

TEST_F(Conversation, RequestMembersInOrderAndToolsOnlyWithANewMessage) {
    ScopedEnv tools("KIVO_USE_TOOLS", std::nullopt);
    set_prompt_model("m");
    // A role and text append a user entry before the request is built, and such a request offers
    // the tools.
    kivo::Json first(json_tokener_parse(chat_json("user", "hi")));
    EXPECT_EQ(keys(first.get()), (std::vector<std::string>{"model", "tools", "messages", "temperature"}));
    EXPECT_DOUBLE_EQ(json_object_get_double(member(first.get(), "temperature")), 0.1);
    // Null role and text build a request from the history as it stands: nothing is appended and no
    // tools are offered, as when tool results are sent back.
    kivo::Json follow_up(json_tokener_parse(chat_json(nullptr, nullptr)));
    EXPECT_EQ(keys(follow_up.get()), (std::vector<std::string>{"model", "messages", "temperature"}));
    {
        ScopedEnv off("KIVO_USE_TOOLS", "false");
        kivo::Json without(json_tokener_parse(chat_json("user", "again")));
        EXPECT_EQ(keys(without.get()), (std::vector<std::string>{"model", "messages", "temperature"}));
        // Index 1 is "again", since "hi" from the first request is still at index 0. The entry
        // must not carry any marker of the tool setting.
        json_object* second_user = json_object_array_get_idx(member(without.get(), "messages"), 1);
        EXPECT_EQ(keys(second_user), (std::vector<std::string>{"role", "content"}));
    }
    // Three requests were built but only two brought a message, so the history holds two entries.
    EXPECT_EQ(history_size(), 2u);
    // The model name is module state that the fixture does not reset, so each test that sets it
    // clears it again.
    set_prompt_model(nullptr);
}

TEST_F(Conversation, RequestTextIsCompactWithSlashesEscaped) {
    set_prompt_model("m");
    message_add("system", "a/b c");
    std::string text = chat_json(nullptr, nullptr);
    // json-c escapes the slash and writes a double with 17 significant digits, so 0.1 appears as
    // 0.10000000000000001. The expected text spells out both.
    EXPECT_EQ(text, R"({"model":"m","messages":[{"role":"system","content":"a\/b c"}],"temperature":0.10000000000000001})");
    set_prompt_model(nullptr);
}

// What the request text must be: json-c's compact text of the request made from the live history.
std::string compact_request(bool with_tools) {
    // The request is built afresh from the live objects at each call, so it cannot share a stale
    // text with the code under test. Its member order must stay that of chat_json, because whole
    // texts are compared.
    kivo::Json request(json_object_new_object());
    json_object_object_add(request.get(), "model", json_object_new_string("m"));
    if (with_tools) json_object_object_add(request.get(), "tools", tools_descriptions());
    // json_object_object_add takes over the reference it is given. The extra json_object_get pays
    // for that; without it, releasing the request would also release the live history.
    json_object_object_add(request.get(), "messages", json_object_get(message_list()));
    json_object_object_add(request.get(), "temperature", json_object_new_double(0.1));
    return json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN);
}

// Each entry's text is made once and kept: whatever is done to the history between requests,
// through the module or on message_array itself, the text must be what serialising it gives.
TEST_F(Conversation, RequestTextIsTheLiveHistorysCompactTextAfterEveryChange) {
    ScopedEnv tools("KIVO_USE_TOOLS", std::nullopt);
    set_prompt_model("m");
    // Returns a new reference: whoever receives it must either wrap it in a Json or hand it to a
    // json-c call that takes ownership.
    auto entry = [](const char* text) { return json_tokener_parse(text); };
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // The steps run in order on one history that starts with a single user entry. Its length goes
    // 2, 2, 2, 1, 2, 1: the replacing steps leave the length unchanged, so a kept text that was
    // checked only by position or count would show up as stale. The null element must come out as
    // JSON null, and the last step starts over after the old array has been released.
    const std::vector<Step> steps = {
        {"an assistant entry with tool calls",
         [&] {
             kivo::Json reply(entry(R"({"role": "assistant", "content": null, "tool_calls":
                 [{"id": "c1", "type": "function", "function": {"name": "getpwd", "arguments": "{}"}}]})"));
             // The history shares the object, and reply drops its own reference when the lambda
             // returns.
             message_add_object(reply.get());
         }},
        {"the last entry removed and another appended in its place",
         [] {
             // Same index and same length as before, but a different entry: the text kept for the
             // removed one must not be used again.
             messages_remove_last();
             message_add("assistant", "in its place");
         }},
        {"an entry replaced in the array", [&] { json_object_array_put_idx(message_list(), 0, entry(R"({"role": "system", "content": "new"})")); }},
        {"the first entry deleted from the array", [] { json_object_array_del_idx(message_list(), 0, 1); }},
        {"a null element", [] { json_object_array_add(message_list(), nullptr); }},
        {"the history released and begun anew",
         [] {
             message_free();
             message_add("system", "fresh");
         }},
    };
    // The text mixes a slash, a non-ASCII character, a backslash and quotes, so the kept text has
    // to agree with json-c on which characters are escaped.
    std::string first = chat_json("user", "a/b \xC3\xA9 \\ \"q\"");
    EXPECT_EQ(first, compact_request(true));
    for (const Step& step : steps) {
        step.change();
        std::string text = chat_json(nullptr, nullptr);
        // A request without a new message carries no tools, hence false.
        EXPECT_EQ(text, compact_request(false)) << "after " << step.what;
    }
    {
        // compact_request reads the catalogue under the same setting, so equality alone would also
        // hold if the setting had no effect; the search for "strict" rules that out. Once the
        // scope ends, the next request must show strict again, so catalogue text made under one
        // setting must not serve the other.
        ScopedEnv strict("KIVO_USE_STRICT", "false");
        std::string text = chat_json("user", "not strict");
        EXPECT_EQ(text, compact_request(true));
        EXPECT_EQ(text.find("\"strict\""), std::string::npos);
    }
    std::string strict_again = chat_json("user", "strict");
    EXPECT_EQ(strict_again, compact_request(true));
    EXPECT_NE(strict_again.find("\"strict\":true"), std::string::npos);
    set_prompt_model(nullptr);
}

struct ReplyCase {
    const char* name;
    const char* reply;
    long status;
    kivo::FailureKind kind;  // none: the reply is accepted
    const char* message;     // the failure's one-line cause
    bool retryable;
};

// Does not derive from Conversation, so the test has to put the history into a known state itself.
class Replies : public testing::TestWithParam<ReplyCase> {};

// The reading touches neither the history nor standard error: the turn reports and undoes.
TEST_P(Replies, AreInterpretedOrExplained) {
    // With the history released first, message_array is null, and the later check that it still is
    // proves that the reading did not even create an empty one.
    message_free();
    testing::internal::CaptureStderr();
    kivo::ReplyReading reading = kivo::interpret_reply(GetParam().reply, GetParam().status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(message_array, nullptr);
    // A message is present exactly when no failure is reported, so callers may test either one.
    EXPECT_EQ(reading.message != nullptr, GetParam().kind == kivo::FailureKind::none);
    EXPECT_EQ(reading.failure.kind, GetParam().kind);
    EXPECT_EQ(reading.failure.message, GetParam().message);
    EXPECT_EQ(reading.retryable, GetParam().retryable);
}

using kivo::FailureKind;
// An error status or an "error" member is judged before the choices, even when "error" is null or
// the body holds a full completion. Of the statuses listed, 408, 409, 429 and the 5xx ones may be
// retried, while 302, 400-range refusals such as 401 and 404, and malformed replies with 200 may
// not. Status 0 stands for no status and is accepted. A line feed in the service's message becomes
// a space, which keeps the cause on one line.
INSTANTIATE_TEST_SUITE_P(
    Cases, Replies,
    testing::Values(
        ReplyCase{"message", R"({"choices": [{"message": {"role": "assistant", "content": "hi"}}]})", 200,
                  FailureKind::none, "", false},
        ReplyCase{"message_without_status", R"({"choices": [{"message": {}}]})", 0, FailureKind::none, "", false},
        ReplyCase{"not_json", "<html>", 200, FailureKind::invalid_reply,
                  "The reply is not a chat completion: it is not JSON.", false},
        ReplyCase{"empty", "", 200, FailureKind::invalid_reply, "The reply is not a chat completion: it is not JSON.", false},
        ReplyCase{"no_choices", R"({"id": 1})", 200, FailureKind::invalid_reply,
                  "The reply is not a chat completion: it has no \"choices\".", false},
        ReplyCase{"array_reply", "[1]", 200, FailureKind::invalid_reply,
                  "The reply is not a chat completion: it has no \"choices\".", false},
        ReplyCase{"empty_choices", R"({"choices": []})", 200, FailureKind::invalid_reply,
                  "The reply is not a chat completion: its \"choices\" hold no first choice.", false},
        ReplyCase{"null_choices", R"({"choices": null})", 200, FailureKind::invalid_reply,
                  "The reply is not a chat completion: its \"choices\" hold no first choice.", false},
        ReplyCase{"choices_not_array", R"({"choices": {"a": 1}})", 200, FailureKind::invalid_reply,
                  "The reply is not a chat completion: its \"choices\" hold no first choice.", false},
        ReplyCase{"no_message", R"({"choices": [{}]})", 200, FailureKind::invalid_reply,
                  "The reply is not a chat completion: its first choice has no \"message\" object.", false},
        ReplyCase{"message_not_object", R"({"choices": [{"message": "hi"}]})", 200, FailureKind::invalid_reply,
                  "The reply is not a chat completion: its first choice has no \"message\" object.", false},
        ReplyCase{"error_beats_choices", R"({"error": null, "choices": [{"message": {}}]})", 200, FailureKind::status,
                  "Error code: 200", false},
        ReplyCase{"service_message", R"({"error": {"message": "Bad key\nsk-...", "code": "invalid_api_key"}})", 401,
                  FailureKind::status, "Bad key sk-...", false},
        ReplyCase{"error_as_string", R"({"error": "overloaded"})", 503, FailureKind::status, "overloaded", true},
        ReplyCase{"html_error_page", "<html>Bad gateway</html>", 502, FailureKind::status, "Error code: 502", true},
        ReplyCase{"completion_with_error_status", R"({"choices": [{"message": {}}]})", 500, FailureKind::status,
                  "Error code: 500", true},
        ReplyCase{"rate_limited", R"({"error": {"message": "slow down"}})", 429, FailureKind::status, "slow down", true},
        ReplyCase{"conflict", "{}", 409, FailureKind::status, "Error code: 409", true},
        ReplyCase{"request_timeout", "{}", 408, FailureKind::status, "Error code: 408", true},
        ReplyCase{"not_found", R"({"error": {"message": "no such model"}})", 404, FailureKind::status, "no such model",
                  false},
        ReplyCase{"redirect", "", 302, FailureKind::status, "Error code: 302", false}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(ErrorAnswers, CarryTheServicesCodeAndType) {
    kivo::ReplyReading reading = kivo::interpret_reply(
        R"({"error": {"message": "too long", "type": "invalid_request_error", "code": "context_length_exceeded"}})",
        400);
    EXPECT_EQ(reading.failure.status_code, 400);
    EXPECT_EQ(reading.failure.code, std::optional<std::string>("context_length_exceeded"));
    EXPECT_EQ(reading.failure.type, std::optional<std::string>("invalid_request_error"));
    // The same variable is assigned again, so a code or type left over from the first answer would
    // be noticed. A null code and an absent type both read as no value.
    reading = kivo::interpret_reply(R"({"error": {"message": "x", "code": null}})", 400);
    EXPECT_EQ(reading.failure.code, std::nullopt);
    EXPECT_EQ(reading.failure.type, std::nullopt);
}

struct EntryCase {
    const char* name;
    const char* message;  // the reply's "message"
    const char* entry;    // the history's assistant entry, spaced JSON text
};

class AssistantEntries : public testing::TestWithParam<EntryCase> {};

// The entry is sent back to the service in later requests, so it is rebuilt from known members
// instead of copied from the reply.
TEST_P(AssistantEntries, HoldOnlyWhatTheProtocolDefines) {
    kivo::Json message(json_tokener_parse(GetParam().message));
    kivo::Json entry = kivo::assistant_entry(message.get());
    EXPECT_EQ(spaced(entry.get()), GetParam().entry);
}

// Null content survives only beside at least one tool call; with none, or with an empty list, it
// becomes an empty string. Malformed calls are filled in rather than dropped, so that each later
// result still lines up with its call: id 7 becomes "7", the bare 5 becomes a call with empty id
// and name, and arguments sent as an object become their JSON text.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssistantEntries,
    testing::Values(
        EntryCase{"extra_members_dropped",
                  R"({"role": "assistant", "content": "hi", "refusal": null, "annotations": [], "audio": null, "id": 1})",
                  R"({ "role": "assistant", "content": "hi" })"},
        EntryCase{"missing_content_is_empty", R"({})", R"({ "role": "assistant", "content": "" })"},
        EntryCase{"null_content_beside_calls",
                  R"({"content": null, "tool_calls": [{"id": "a", "type": "function", "index": 0, )"
                  R"("function": {"name": "getpwd", "arguments": "{}", "x": 1}}]})",
                  R"({ "role": "assistant", "content": null, "tool_calls": [ { "id": "a", "type": "function", )"
                  R"("function": { "name": "getpwd", "arguments": "{}" } } ] })"},
        EntryCase{"malformed_calls_keep_their_place",
                  R"({"content": "x", "tool_calls": [{"id": 7, "type": "code"}, 5, {"function": {"name": "n", )"
                  R"("arguments": {"path": "p"}}}]})",
                  R"({ "role": "assistant", "content": "x", "tool_calls": [ { "id": "7", "type": "function", )"
                  R"("function": { "name": "", "arguments": "{}" } }, { "id": "", "type": "function", "function": )"
                  R"({ "name": "", "arguments": "{}" } }, { "id": "", "type": "function", "function": { "name": "n", )"
                  R"("arguments": "{ \"path\": \"p\" }" } } ] })"},
        EntryCase{"empty_calls_dropped", R"({"content": null, "tool_calls": []})",
                  R"({ "role": "assistant", "content": "" })"},
        EntryCase{"calls_not_an_array", R"({"content": "y", "tool_calls": {"id": "a"}})",
                  R"({ "role": "assistant", "content": "y" })"},
        EntryCase{"content_not_a_string", R"({"content": {"a": [1]}})",
                  R"({ "role": "assistant", "content": "{ \"a\": [ 1 ] }" })"},
        EntryCase{"not_an_object", R"("text")", R"({ "role": "assistant", "content": "" })"}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST(AssistantText, IsRepairedWhenNotUtf8) {
    kivo::Json message(json_tokener_parse(R"({"content": "x"})"));
    // The stray byte is placed in the object directly, so the test does not depend on how the
    // parser treats invalid UTF-8.
    json_object_object_add(message.get(), "content", json_object_new_string("caf\xE9"));
    kivo::Json entry = kivo::assistant_entry(message.get());
    EXPECT_STREQ(json_object_get_string(member(entry.get(), "content")), "caf" FFFD);
}

// A failed turn takes back exactly what it appended, and nothing of the turns before it.
TEST_F(Conversation, RollingBackRestoresTheHistoryExactly) {
    chat_json("user", "first");
    // No reply was added, so the turn consists of the user entry alone.
    kivo::history_roll_back_turn();
    EXPECT_EQ(history_size(), 0u) << "a failing first turn leaves the history empty";

    chat_json("user", "hello");
    // The temporary Json lives until the end of the statement; after that the history's own
    // reference keeps the entry alive.
    message_add_object(kivo::Json(json_tokener_parse(R"({"role": "assistant", "content": "hi"})")).get());
    const std::string before = spaced(message_list());
    chat_json("user", "use a tool");
    message_add_object(kivo::Json(json_tokener_parse(
        R"({"role": "assistant", "content": null, "tool_calls": [{"id": "a"}, {"id": "b"}]})")).get());
    message_add_object(kivo::Json(json_tokener_parse(R"({"role": "tool", "tool_call_id": "a", "content": "x"})")).get());
    // A follow-up request without a message belongs to the same turn and must not move the point
    // to roll back to. The turn has added a user, an assistant and a tool entry by now, so the
    // history goes from five entries back to two.
    chat_json(nullptr, nullptr);
    kivo::history_roll_back_turn();
    EXPECT_EQ(spaced(message_list()), before);
    // The finished exchange before the failed turn also begins with a user entry; a roll back that
    // simply cut at the last user entry would remove it here.
    kivo::history_roll_back_turn();
    EXPECT_EQ(spaced(message_list()), before) << "a second roll back finds nothing of this turn";
}

// An empty text, a null one and one that begins with a line feed are turned away before anything
// is appended, so there is no turn to roll back.
TEST_F(Conversation, EmptyOrLineFeedMessagesAreRefusedUntouched) {
    EXPECT_EQ(openai_chat("user", ""), nullptr);
    EXPECT_EQ(openai_chat("user", "\nhi"), nullptr);
    EXPECT_EQ(openai_chat("user", nullptr), nullptr);
    EXPECT_EQ(history_size(), 0u);
}

TEST(Transport, UrlEncodingEscapesAllButUnreserved) {
    // Escaping works byte by byte: the é is two bytes in UTF-8 and becomes %C3%A9. The slash is
    // escaped too, so the function suits a single component and not a whole address.
    kivo::CText encoded(url_encode("a b&c-._~/é"));
    EXPECT_STREQ(encoded.get(), "a%20b%26c-._~%2F%C3%A9");
}

TEST(Transport, WriteCallbackAppendsAndTerminates) {
    // The text starts as a heap block because the callback has to make room for what it appends,
    // and the test releases the result with free.
    response_buffer buffer{static_cast<char*>(std::malloc(1)), 0};
    buffer.text[0] = '\0';
    char part[] = {'a', '\0', 'b'};
    EXPECT_EQ(WriteCallback(part, 1, 3, &buffer), 3u);
    // The byte count is the product of the two numbers: 1 times 3 above, 2 times 1 here. The first
    // part holds a NUL, so appending must go by length and not by the end of a string.
    EXPECT_EQ(WriteCallback(const_cast<char*>("cd"), 2, 1, &buffer), 2u);
    EXPECT_EQ(buffer.length, 5u);
    // Reads one byte past the length to check the terminator as well: five bytes of data and the
    // closing NUL make six.
    EXPECT_EQ(std::string(buffer.text, buffer.length + 1), std::string("a\0bcd\0", 6));
    std::free(buffer.text);
}

}  // namespace

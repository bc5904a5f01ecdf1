// The conversation engine without a transfer: history entries, the chat request, the
// interpretation of replies and the undoing of a failed turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/exchange.hpp"
#include "chat/history.hpp"
#include "kivopylib.h"
#include "support/json_helpers.hpp"
#include "support/test_env.hpp"

using kivo_test::keys;
using kivo_test::member;
using kivo_test::ScopedEnv;
using kivo_test::spaced;

namespace {

size_t history_size() { return json_object_array_length(message_list()); }

class Conversation : public testing::Test {
protected:
    void SetUp() override { message_free(); }
    void TearDown() override {
        chat_free();
        message_free();
    }
};

TEST_F(Conversation, UserEntriesCarryTheCatalogueOthersDoNot) {
    json_object* user = message_add("user", "hi");
    EXPECT_EQ(keys(user), (std::vector<std::string>{"role", "content", "tools", "parallel_tool_calls"}));
    EXPECT_EQ(json_object_array_length(member(user, "tools")), 16u);
    json_object* system = message_add("system", "be brief");
    EXPECT_EQ(keys(system), (std::vector<std::string>{"role", "content"}));
    json_object* bare = message_add("User", nullptr);
    EXPECT_EQ(keys(bare), (std::vector<std::string>{"role"}));
    EXPECT_EQ(history_size(), 3u);
}

TEST_F(Conversation, LongTextsAreCutToTheirLimits) {
    std::string content(2000000, 'x');
    json_object* entry = message_add("assistant", content.c_str());
    EXPECT_EQ(json_object_get_string_len(member(entry, "content")), 1048570);
    std::string result(200000, 'r');
    json_object* record = message_add_tool_result("id1", result.c_str());
    EXPECT_EQ(keys(record), (std::vector<std::string>{"tool_call_id", "tool_result"}));
    EXPECT_EQ(json_object_get_string_len(member(record, "tool_result")), 104000);
}

TEST_F(Conversation, RemovalStopsAtEmpty) {
    message_add("system", "a");
    message_add("system", "b");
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
    EXPECT_EQ(message_add_tool_call(entry.get()), entry.get());
    entry.reset();
    EXPECT_EQ(spaced(message_list()),
              R"([ { "role": "assistant", "content": "x" }, { "role": "assistant", "content": "x" } ])");
}

TEST_F(Conversation, RequestMembersInOrderAndToolsOnlyWithANewMessage) {
    ScopedEnv tools("KIVO_USE_TOOLS", std::nullopt);
    set_prompt_model("m");
    kivo::Json first(json_tokener_parse(chat_json("user", "hi")));
    EXPECT_EQ(keys(first.get()), (std::vector<std::string>{"model", "tools", "messages", "temperature"}));
    EXPECT_DOUBLE_EQ(json_object_get_double(member(first.get(), "temperature")), 0.1);
    kivo::Json follow_up(json_tokener_parse(chat_json(nullptr, nullptr)));
    EXPECT_EQ(keys(follow_up.get()), (std::vector<std::string>{"model", "messages", "temperature"}));
    {
        ScopedEnv off("KIVO_USE_TOOLS", "false");
        kivo::Json without(json_tokener_parse(chat_json("user", "again")));
        EXPECT_EQ(keys(without.get()), (std::vector<std::string>{"model", "messages", "temperature"}));
        json_object* second_user = json_object_array_get_idx(member(without.get(), "messages"), 1);
        EXPECT_NE(member(second_user, "tools"), nullptr);
    }
    EXPECT_EQ(history_size(), 2u);
    set_prompt_model(nullptr);
}

TEST_F(Conversation, RequestTextIsPrettyWithoutBlankAfterColon) {
    set_prompt_model("m");
    std::string text = chat_json(nullptr, nullptr);
    EXPECT_EQ(text, "{\n  \"model\":\"m\",\n  \"messages\":[\n  ],\n  \"temperature\":0.10000000000000001\n}");
    set_prompt_model(nullptr);
}

struct ReplyCase {
    const char* name;
    const char* reply;
    const char* diagnostic;  // what goes to standard error; empty: the reply is accepted
};

class Replies : public testing::TestWithParam<ReplyCase> {
protected:
    void SetUp() override {
        message_free();
        message_list();  // in a turn the history always exists
    }
    void TearDown() override { message_free(); }
};

TEST_P(Replies, AreInterpretedOrDiagnosed) {
    testing::internal::CaptureStderr();
    kivo::Json message = kivo::interpret_reply(GetParam().reply);
    std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_EQ(diagnostic, GetParam().diagnostic);
    EXPECT_EQ(message != nullptr, std::string(GetParam().diagnostic).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replies,
    testing::Values(
        ReplyCase{"message", R"({"choices": [{"message": {"role": "assistant", "content": "hi"}}]})", ""},
        ReplyCase{"not_json", "<html>", "Failed to parse JSON.\nContent: \"<html>\"\n"},
        ReplyCase{"empty", "", "Failed to parse JSON.\nContent: \"\"\n"},
        ReplyCase{"no_choices", R"({"id": 1})", "Failed to get 'choices' array.\n{\"id\": 1}\n{ \"id\": 1 }\n"},
        ReplyCase{"array_reply", "[1]", "Failed to get 'choices' array.\n[1]\n[ 1 ]\n"},
        ReplyCase{"empty_choices", R"({"choices": []})", "Failed to get the first element of 'choices'.\n"},
        ReplyCase{"null_choices", R"({"choices": null})", "Failed to get the first element of 'choices'.\n"},
        ReplyCase{"choices_not_array", R"({"choices": {"a": 1}})", "Failed to get the first element of 'choices'.\n"},
        ReplyCase{"null_first", R"({"choices": [null]})", "Failed to get the first element of 'choices'.\n"},
        ReplyCase{"no_message", R"({"choices": [{}]})", "Failed to get 'message' object.\n"},
        ReplyCase{"choice_not_object", R"({"choices": [3]})", "Failed to get 'message' object.\n"},
        ReplyCase{"message_not_object", R"({"choices": [{"message": "hi"}]})", "Failed to get 'message' object.\n"},
        ReplyCase{"error_beats_choices", R"({"error": null, "choices": [{"message": {}}]})",
                  "Messages: [ ]\n{ \"error\": null, \"choices\": [ { \"message\": { } } ] }\n"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// An error reply undoes what the current turn appended, and a trailing assistant entry whose
// tool calls have no results with it.
TEST_F(Conversation, ErrorReplyUndoesTheTurnOnly) {
    testing::internal::CaptureStderr();
    chat_json("user", "first");
    EXPECT_EQ(kivo::interpret_reply(R"({"error": {"message": "no"}})"), nullptr);
    EXPECT_EQ(history_size(), 0u) << "a failing first turn leaves the history empty";

    chat_json("user", "hello");
    message_add_object(kivo::Json(json_tokener_parse(R"({"role": "assistant", "content": "hi"})")).get());
    chat_json("user", "again");
    EXPECT_EQ(kivo::interpret_reply(R"({"error": "x"})"), nullptr);
    EXPECT_EQ(history_size(), 2u) << "the earlier exchange stays";

    chat_json("user", "use a tool");
    message_add_object(kivo::Json(json_tokener_parse(
        R"({"role": "assistant", "content": null, "tool_calls": [{"id": "a"}, {"id": "b"}]})")).get());
    message_add_object(kivo::Json(json_tokener_parse(R"({"role": "tool", "tool_call_id": "a", "content": "x"})")).get());
    chat_json(nullptr, nullptr);
    EXPECT_EQ(kivo::interpret_reply(R"({"error": {}})"), nullptr);
    EXPECT_EQ(history_size(), 2u) << "a failed follow-up takes the whole turn";

    chat_json("user", "tools again");
    message_add_object(kivo::Json(json_tokener_parse(
        R"({"role": "assistant", "tool_calls": [{"id": "c"}]})")).get());
    chat_json("user", "next");
    EXPECT_EQ(kivo::interpret_reply(R"({"error": {}})"), nullptr);
    EXPECT_EQ(history_size(), 3u) << "the unanswered tool calls of the earlier turn go too";
    testing::internal::GetCapturedStderr();
}

TEST_F(Conversation, EmptyOrLineFeedMessagesAreRefusedUntouched) {
    EXPECT_EQ(openai_chat("user", ""), nullptr);
    EXPECT_EQ(openai_chat("user", "\nhi"), nullptr);
    EXPECT_EQ(openai_chat("user", nullptr), nullptr);
    EXPECT_EQ(history_size(), 0u);
}

TEST(Transport, UrlEncodingEscapesAllButUnreserved) {
    kivo::CText encoded(url_encode("a b&c-._~/é"));
    EXPECT_STREQ(encoded.get(), "a%20b%26c-._~%2F%C3%A9");
}

TEST(Transport, WriteCallbackAppendsAndTerminates) {
    response_buffer buffer{static_cast<char*>(std::malloc(1)), 0};
    buffer.text[0] = '\0';
    char part[] = {'a', '\0', 'b'};
    EXPECT_EQ(WriteCallback(part, 1, 3, &buffer), 3u);
    EXPECT_EQ(WriteCallback(const_cast<char*>("cd"), 2, 1, &buffer), 2u);
    EXPECT_EQ(buffer.length, 5u);
    EXPECT_EQ(std::string(buffer.text, buffer.length + 1), std::string("a\0bcd\0", 6));
    std::free(buffer.text);
}

}  // namespace

// Capped tool results: the sink that producers append to (its hard limit, its file), the cap
// on a handler's finished text, and the cap as the dispatcher applies it to every tool.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "kivopylib.h"
#include "support/test_env.hpp"
#include "tools/result_limit.hpp"
#include "util/owners.hpp"

namespace fs = std::filesystem;

namespace {

const std::regex kOmission(R"(\n\[\.\.\. (\d+) bytes left out; the whole text, (\d+) bytes, is in (\S+)\]\n)");

std::string read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Each test gets a private temporary directory for the files, and leaves no file behind.
class CappedResults : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivo-limit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        tmpdir_.emplace("TMPDIR", directory_);
    }
    void TearDown() override {
        kivo::remove_tool_output_files();
        for (const fs::directory_entry& entry : fs::directory_iterator(directory_))
            EXPECT_NE(entry.path().filename().string().rfind("kivo_output_", 0), 0u) << entry.path();
        tmpdir_.reset();
        fs::remove_all(directory_);
    }
    std::string directory_;
    std::optional<kivo_test::ScopedEnv> tmpdir_;
};

TEST_F(CappedResults, TextThatFitsStaysWholeAndMakesNoFile) {
    kivo::ResultSink sink(10);
    EXPECT_TRUE(sink.append("0123456789"));
    EXPECT_EQ(sink.result(10), "0123456789");
    EXPECT_EQ(sink.spill_path(), "");
    EXPECT_TRUE(fs::is_empty(directory_));
}

// Appended in pieces of every size, the sink keeps the same ends and its file the same text.
TEST_F(CappedResults, PiecesOfAnySizeGiveTheSameResult) {
    std::string whole;
    for (int i = 0; i < 3000; ++i) whole += std::to_string(i) + ",";
    std::string reference;
    for (size_t piece : {size_t{1}, size_t{7}, size_t{999}, size_t{4096}, whole.size()}) {
        kivo::ResultSink sink(500);
        for (size_t at = 0; at < whole.size(); at += piece) ASSERT_TRUE(sink.append(std::string_view(whole).substr(at, piece)));
        const std::string result = sink.result(500);
        EXPECT_LE(result.size(), 500u);
        EXPECT_EQ(read_whole(sink.spill_path()), whole) << piece;
        std::smatch omission;
        ASSERT_TRUE(std::regex_search(result, omission, kOmission)) << result;
        EXPECT_EQ(whole.rfind(omission.prefix().str(), 0), 0u);
        const std::string end = omission.suffix();
        EXPECT_EQ(whole.substr(whole.size() - end.size()), end);
        // The same parts, only the file name differs.
        const std::string shape = std::regex_replace(result, std::regex(R"(/\S+\.txt)"), "FILE");
        if (reference.empty()) reference = shape;
        EXPECT_EQ(shape, reference) << piece;
    }
}

// A shorter maximum leaves room for the caller's own lines, also for a text that fit the limit.
TEST_F(CappedResults, RoomForTheCallersLinesCutsATextThatFitTheLimit) {
    kivo::ResultSink sink(300);
    const std::string whole(300, 'x');
    ASSERT_TRUE(sink.append(whole));
    const std::string result = sink.result(280);
    EXPECT_LE(result.size(), 280u);
    std::smatch omission;
    ASSERT_TRUE(std::regex_search(result, omission, kOmission)) << result;
    EXPECT_EQ(read_whole(omission[3]), whole);
    struct stat info {};
    ASSERT_EQ(stat(omission[3].str().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CappedResults, HardLimitRefusesTheRestAtACharacterBoundary) {
    kivo::ResultSink sink(8, 20);
    EXPECT_TRUE(sink.append("abcdefghijklmnopqr"));  // 18 bytes
    // Two bytes of room: the three-byte character after them does not fit, nor does anything later.
    EXPECT_FALSE(sink.append("\xE2\x82\xAC" "rest"));
    EXPECT_FALSE(sink.append("s"));
    EXPECT_TRUE(sink.reached_hard_limit());
    EXPECT_EQ(sink.size(), 18u);
    EXPECT_EQ(read_whole(sink.spill_path()), "abcdefghijklmnopqr");
}

TEST_F(CappedResults, LimitToolResultCapsInPlaceOnlyWhatIsTooLong) {
    kivo_test::ScopedEnv limit("KIVO_TOOL_OUTPUT_LIMIT", "200");
    char* small = kivo::to_c_text("short");
    EXPECT_EQ(kivo::limit_tool_result(small), small);
    EXPECT_STREQ(small, "short");
    std::free(small);
    EXPECT_EQ(kivo::limit_tool_result(nullptr), nullptr);

    const std::string whole = std::string(300, 'a') + std::string(300, 'b');
    kivo::CText capped(kivo::limit_tool_result(kivo::to_c_text(whole)));
    ASSERT_TRUE(capped);
    const std::string result(capped.get());
    EXPECT_LE(result.size(), 200u);
    std::smatch omission;
    ASSERT_TRUE(std::regex_search(result, omission, kOmission)) << result;
    EXPECT_EQ(omission.prefix().str(), std::string(omission.prefix().length(), 'a'));
    EXPECT_EQ(omission.suffix().str(), std::string(omission.suffix().length(), 'b'));
    EXPECT_EQ(read_whole(omission[3]), whole);
}

// Every tool's result is capped where the dispatcher takes it: here a listing, which builds its
// whole text before the dispatcher sees it.
TEST_F(CappedResults, DispatcherCapsEveryToolsResult) {
    kivo_test::ScopedEnv limit("KIVO_TOOL_OUTPUT_LIMIT", "2000");
    const fs::path tree = fs::path(directory_) / "tree";
    fs::create_directory(tree);
    for (int i = 0; i < 100; ++i) std::ofstream(tree / ("file" + std::to_string(i) + ".txt")) << i;
    kivo::Json arguments(json_object_new_object());
    json_object_object_add(arguments.get(), "path", json_object_new_string((tree.string() + "/*").c_str()));
    kivo::Json calls(json_object_new_array());
    json_object* call = json_object_new_object();
    json_object* function = json_object_new_object();
    json_object_object_add(function, "name", json_object_new_string("directory_glob"));
    json_object_object_add(function, "arguments", json_object_new_string(json_object_to_json_string(arguments.get())));
    json_object_object_add(call, "id", json_object_new_string("call_listing"));
    json_object_object_add(call, "type", json_object_new_string("function"));
    json_object_object_add(call, "function", function);
    json_object_array_add(calls.get(), call);

    testing::internal::CaptureStderr();
    kivo::Json results(tools_execute(calls.get()));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(json_object_array_length(results.get()), 1u);
    json_object* content = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(results.get(), 0), "content", &content));
    const std::string text = json_object_get_string(content);
    EXPECT_LE(text.size(), 2000u);
    std::smatch omission;
    ASSERT_TRUE(std::regex_search(text, omission, kOmission)) << text;
    // The file holds the whole listing, which parses.
    kivo::Json listing(json_tokener_parse(read_whole(omission[3]).c_str()));
    ASSERT_TRUE(json_object_is_type(listing.get(), json_type_array));
    EXPECT_EQ(json_object_array_length(listing.get()), 100u);
}

struct Boundary {
    const char* text;
    size_t at;
    size_t cut_before;
    size_t start_after;
};

class Utf8Boundaries : public testing::TestWithParam<Boundary> {};

TEST_P(Utf8Boundaries, NeverSplitACharacter) {
    const Boundary& c = GetParam();
    EXPECT_EQ(kivo::utf8_cut_before(c.text, c.at), c.cut_before);
    EXPECT_EQ(kivo::utf8_start_after(c.text, c.at), c.start_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Boundaries,
    testing::Values(Boundary{"abc", 1, 1, 1}, Boundary{"a\xC3\xA9z", 2, 1, 3}, Boundary{"a\xE2\x82\xAC", 3, 1, 4},
                    Boundary{"\xF0\x9F\x98\x80!", 2, 0, 4}, Boundary{"ab", 5, 2, 5},
                    // A run of continuation bytes longer than a character belongs to none: the cut
                    // stays, and a start needs to skip no more than a character holds.
                    Boundary{"a\x80\x80\x80\x80\x80z", 5, 5, 6}, Boundary{"a\x80\x80\x80\x80\x80z", 1, 0, 4},
                    Boundary{"\x80\x80\x80\x80\x80z", 4, 4, 5}));

}  // namespace

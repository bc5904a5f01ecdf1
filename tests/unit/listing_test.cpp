// Listing helpers and the recursive walk at the C level: file types, timestamps, the pattern
// expansion against the C library's glob(3), the match list in glob_t layout, the walk's
// descriptor use and its links, and the two tools through the dispatcher.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kivopylib.h"
#include "support/test_env.hpp"
#include "tools/listing_pattern.hpp"
#include "util/interrupt.hpp"
#include "util/owners.hpp"

using kivo_test::ScopedEnv;

namespace {

// The follow flag picks stat over lstat. It matters for links such as /proc/self, which is listed
// twice: the link itself must be "other", while its target must be "directory".
struct TypeCase {
    const char* path;
    bool follow;
    const char* expected;
};

class FileType : public testing::TestWithParam<TypeCase> {};

TEST_P(FileType, NamesTheKindOfTheStatus) {
    struct stat status {};
    int rc = GetParam().follow ? stat(GetParam().path, &status) : lstat(GetParam().path, &status);
    // A failed status call ends the test here, because the zeroed status would otherwise be judged
    // as if it described the path.
    ASSERT_EQ(rc, 0) << GetParam().path;
    EXPECT_STREQ(get_file_type(&status), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileType,
                         testing::Values(TypeCase{"/proc/self/status", true, "file"}, TypeCase{"/", true, "directory"},
                                         TypeCase{"/dev/null", true, "other"}, TypeCase{"/proc/self", false, "other"},
                                         TypeCase{"/proc/self", true, "directory"}));

// A plain TEST can share the name FileType because the parameterised cases register as
// Kinds/FileType. A null status has to give the fallback text rather than be read.
TEST(FileType, NoStatusIsOther) { EXPECT_STREQ(get_file_type(nullptr), "other"); }

// The size is what format_time is told, not the real length of the buffer, so a case can claim
// less room than there is.
struct TimeCase {
    const char* zone;
    time_t time;
    size_t size;
    const char* expected;
};

class FormatTime : public testing::TestWithParam<TimeCase> {};

TEST_P(FormatTime, WritesLocalTime) {
    ScopedEnv zone("TZ", GetParam().zone);
    char buffer[32];
    // Filling with 'x' leaves no terminator in the buffer. The comparison therefore passes only if
    // format_time wrote its own, also in the case where the text does not fit.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    format_time(GetParam().time, buffer, GetParam().size);
    EXPECT_STREQ(buffer, GetParam().expected);
}

// The text has 19 characters and needs 20 bytes with its terminator, so size 20 just fits and size
// 19 must leave an empty string. EST5 is five hours behind UTC, which moves time 0 back to 19:00
// on the day before.
INSTANTIATE_TEST_SUITE_P(Times, FormatTime,
                         testing::Values(TimeCase{"UTC0", 0, 20, "1970-01-01 00:00:00"},
                                         TimeCase{"UTC0", 1700000000, 20, "2023-11-14 22:13:20"},
                                         TimeCase{"EST5", 0, 20, "1969-12-31 19:00:00"},
                                         TimeCase{"UTC0", 0, 19, ""}));

// A scratch directory that is the working directory for the test and is removed afterwards.
class ScratchTree : public testing::Test {
protected:
    // Read while the fixture is constructed, before SetUp changes the directory, so it still holds
    // the place to return to.
    std::filesystem::path previous_ = std::filesystem::current_path();
    std::filesystem::path root_;

    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and root_ is assigned only after the call.
        char name[] = "/tmp/kivo-listing-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        std::filesystem::current_path(root_);
    }
    void TearDown() override {
        // Going back comes before the removal. Otherwise the process would stand in a deleted
        // directory, and the next fixture could not read its current path.
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(root_);
    }
    // Writes one byte, and the temporary stream closes at the end of the statement. Missing parent
    // directories are not made, so callers create those first.
    static void touch(const std::filesystem::path& path) { std::ofstream(path).put('x'); }
};

std::vector<std::string> paths_of(const glob_t& list) {
    return std::vector<std::string>(list.gl_pathv, list.gl_pathv + list.gl_pathc);
}

// The expansion must find what glob(3) finds for the same pattern, in the same forms: a tree
// with hidden names, links (to a directory, to a file, dangling, in a ring), names that look like
// patterns, one-character names and a home of its own, and patterns that use each rule.
class ExpansionAgainstGlob : public ScratchTree {
protected:
    // The base SetUp has to run first because the names below are relative and must land in the
    // scratch directory. Directories come before files, since opening a file for writing does not
    // create its parents.
    void SetUp() override {
        ScratchTree::SetUp();
        for (const char* dir : {"lib/sub", ".cache", "a", "[ab]", "x*y", "back\\slash", "home/deep", "~"})
            std::filesystem::create_directories(dir);
        for (const char* file : {"a.c", "b.h", "b.txt", ".hidden.c", "f", "lib/util.c", "lib/sub/x.c", ".cache/a.c",
                                 "[ab]/in.c", "a/in.c", "x*y/star.c", "back\\slash/q.c", "home/top.c",
                                 "home/deep/low.c", "~/tilde.c", "[", "x["})
            touch(file);
        // Creating a symbolic link does not check its target, so the dangling link works, and
        // ring1 can point to ring2 before that exists.
        std::filesystem::create_symlink("missing", "dangling.c");
        std::filesystem::create_symlink("ring2", "ring1");
        std::filesystem::create_symlink("ring1", "ring2");
        std::filesystem::create_symlink("lib/sub", "tolib");
        std::filesystem::create_symlink("b.txt", "tofile");
        // HOME points inside the tree, beside a directory literally named "~". An expanded tilde
        // leads to home/top.c and a literal one to ~/tilde.c, so mixing them up changes the
        // matches.
        home_.emplace("HOME", (root_ / "home").string());
    }
    // Optional because it can be set only once root_ is known, and so that a test can replace it.
    // emplace destroys the old object before it builds the new one, so two overrides never
    // overlap.
    std::optional<ScopedEnv> home_;
};

// Gives the reference answer. A nonzero result, which includes finding no match, becomes an empty
// vector. The paths are copied before globfree releases them, and the zeroed glob_t keeps that
// call valid after a failure.
std::vector<std::string> glob_matches(const std::string& pattern, int flags) {
    glob_t found{};
    std::vector<std::string> paths;
    if (glob(pattern.c_str(), flags, nullptr, &found) == 0) paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    return paths;
}

// The C++ literals halve the backslashes. The pattern written with four of them holds an escaped
// backslash and names the directory back\slash, while the one with two holds an escaped s and
// looks for "backslash", which the tree does not have.
const char* const kPatterns[] = {
    "*", "*.c", "?.c", "*.[ch]", "[!a]*", ".*", "lib", "lib/", "lib//", "lib/*", "lib//*.c", "lib/./*.c",
    "lib/.", "lib/..", "./*.c", "a/", "f/", "b.txt/", "tofile/", "tolib/", "*/", "*/*.c", "*/*/", "lib/*/", "to*/", "*/.*",
    "*/*/*.c", ".cache/*", "tolib/*", "missing/*", "missing", "dangling.c", "ring*", "ring1/*", "",
    "[ab]", "[ab]/*", "\\[ab\\]/*", "x\\*y/*", "x*y/*", "[", "x[", "[*", "back\\\\slash/*",
    "back\\slash/*", "a\\", "lib\\/", "\\*", "~", "~/", "~/*", "~/*.c", "~/deep/", "~/*/*.c", "~root",
    "~root/", "~nosuchuser", "~nosuchuser/*", "\\~/*", "/", "//", "/e*", "//e*", "/etc/host*", "/etc/",
};

TEST_F(ExpansionAgainstGlob, SortedMatchesAreGlobs) {
    for (const char* pattern : kPatterns) {
        std::vector<std::string> expanded;
        kivo::Expansion status = kivo::expand_pattern(pattern, kivo::MatchOrder::sorted, expanded);
        std::vector<std::string> expected = glob_matches(pattern, GLOB_TILDE);
        EXPECT_EQ(expanded, expected) << pattern;
        // The status has to agree with the list: no_match exactly when glob finds nothing, matched
        // otherwise.
        EXPECT_EQ(status, expected.empty() ? kivo::Expansion::no_match : kivo::Expansion::matched) << pattern;
    }
    // Without $HOME the login name's home is used, and without that the '~' stays.
    for (const char* home : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        // A null entry becomes nullopt, which unsets HOME, while "" sets it to an empty value.
        // Both must behave as glob does.
        home_.emplace("HOME", home ? std::optional<std::string>(home) : std::nullopt);
        for (const char* pattern : {"~", "~/", "~/*"}) {
            std::vector<std::string> expanded;
            kivo::expand_pattern(pattern, kivo::MatchOrder::sorted, expanded);
            EXPECT_EQ(expanded, glob_matches(pattern, GLOB_TILDE)) << pattern << " with HOME " << (home ? "empty" : "unset");
        }
    }
}

// Unsorted, glob(3) returns a directory's entries in its own order only up to a few dozen of
// them (beyond that it hands them back in blocks, the last block first); this tree is small.
TEST_F(ExpansionAgainstGlob, UnsortedMatchesComeInDirectoryOrder) {
    for (const char* pattern : kPatterns) {
        std::vector<std::string> expanded;
        kivo::expand_pattern(pattern, kivo::MatchOrder::directory, expanded);
        // The vectors are compared element by element, so this checks the order as well as the set
        // of matches.
        EXPECT_EQ(expanded, glob_matches(pattern, GLOB_TILDE | GLOB_NOSORT)) << pattern;
    }
}

TEST_F(ScratchTree, WalkExtendsAListThatGlobFilled) {
    touch("one.a");
    touch("two.a");
    std::filesystem::create_directory("sub");
    touch("sub/three.b");
    glob_t list{};
    ASSERT_EQ(glob("*.a", 0, nullptr, &list), 0);
    // The walk appends to memory that glob allocated, and globfree later releases the whole list.
    // Added entries must therefore follow glob's own allocation layout.
    recursive_glob("*.b", &list);
    recursive_glob("nothing*", &list);
    EXPECT_EQ(paths_of(list), (std::vector<std::string>{"one.a", "two.a", "sub/three.b"}));
    // As in glob's own lists, a null pointer must still follow the last path after the list has
    // grown.
    EXPECT_EQ(list.gl_pathv[list.gl_pathc], nullptr);
    globfree(&list);
}

TEST_F(ScratchTree, ManyMatchesKeepTheirLevelOrder) {
    constexpr int kPerLevel = 3000;
    std::filesystem::create_directory("sub");
    for (int i = 0; i < kPerLevel; ++i) {
        touch("f" + std::to_string(i) + ".m");
        touch("sub/g" + std::to_string(i) + ".m");
    }
    glob_t list{};
    recursive_glob("*.m", &list);
    ASSERT_EQ(list.gl_pathc, 2u * kPerLevel);
    // The prefix test must be true exactly from index 3000 on: the 3000 matches of the top
    // directory come first, then the 3000 from sub. The order within one level is left open.
    for (size_t i = 0; i < list.gl_pathc; ++i)
        EXPECT_EQ(std::string(list.gl_pathv[i]).rfind("sub/g", 0) == 0, i >= kPerLevel) << i;
    EXPECT_EQ(list.gl_pathv[list.gl_pathc], nullptr);
    globfree(&list);
}

TEST_F(ScratchTree, MissingInputsLeaveTheListAlone) {
    glob_t list{};
    recursive_glob(nullptr, &list);
    recursive_glob("*", nullptr);
    EXPECT_EQ(list.gl_pathc, 0u);
    // The vector pointer stays null too, so a null pattern must not even allocate an empty list.
    EXPECT_EQ(list.gl_pathv, nullptr);
}

// The walk must reach the bottom of a tree deeper than the number of descriptors it may open.
TEST_F(ScratchTree, DeepTreeNeedsNoDescriptorPerLevel) {
    constexpr int kDepth = 80;
    std::string path = ".";
    for (int level = 0; level < kDepth; ++level) {
        path += "/d";
        std::filesystem::create_directory(path);
    }
    touch(path + "/bottom.c");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Forty descriptors for eighty nested directories: a walk that kept one open per level would
    // run out about halfway down. Only the soft limit is lowered, so it can be raised again
    // without privileges.
    tight.rlim_cur = 40;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    glob_t list{};
    recursive_glob("d/*.c", &list);
    // The limit is restored before the matches are checked, because a failing ASSERT returns at
    // once and would leave later tests with the tight limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(list.gl_pathc, 1u);
    // The path was built from "./d", and substr(2) drops the "./" because the walk reports names
    // without it.
    EXPECT_EQ(std::string(list.gl_pathv[0]), path.substr(2) + "/bottom.c");
    globfree(&list);
}

// A host check that asks to stop at its n-th call, counting every call.
int polls = 0;
int stop_at = 0;
// Counts first, then compares. With stop_at 3, calls one and two answer no and call three answers
// yes. Later calls would also answer yes but still raise the count, which exposes a walk that goes
// on asking.
bool stop_at_nth_poll() { return ++polls >= stop_at; }

struct InterruptCase {
    const char* name;
    char* (*tool)(const char*);
    const char* argument;
    const char* answer;
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

// ScratchTree already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class WalkInterrupt : public ScratchTree, public testing::WithParamInterface<InterruptCase> {};

// Every walk asks at each directory entry and stops at the first yes: it asks no more, answers
// its no-result text and reports nothing.
TEST_P(WalkInterrupt, StopsAtTheFirstYes) {
    for (const char* dir : {"a", "a/b", "a/b/c"})
        std::filesystem::create_directory(dir);
    for (const char* file : {"one.c", "a/two.c", "a/b/three.c", "a/b/c/four.c"}) touch(file);
    // Each walk must reach at least eight polls, or the count could not equal n in the last round.
    // Making the tree smaller can therefore break this test.
    for (int n : {1, 3, 8}) {
        polls = 0;
        stop_at = n;
        // Clears what the previous round left behind, so that this round is stopped by its own
        // check alone.
        kivo::clear_interrupt();
        kivo::set_interrupt_check(stop_at_nth_poll);
        testing::internal::CaptureStderr();
        kivo::CText answer(GetParam().tool(GetParam().argument));
        std::string errors = testing::internal::GetCapturedStderr();
        // The check is removed before the assertions, so an early return cannot leave it installed
        // for other tests.
        kivo::set_interrupt_check(nullptr);
        kivo::clear_interrupt();
        ASSERT_TRUE(answer);
        EXPECT_STREQ(answer.get(), GetParam().answer) << "stopped at poll " << n;
        EXPECT_EQ(polls, n);
        EXPECT_EQ(errors, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, WalkInterrupt,
    testing::Values(InterruptCase{"glob", tool_function_directory_glob, "*/*/*", ""},
                    InterruptCase{"rglob", tool_function_directory_rglob, "*.c", ""},
                    InterruptCase{"index", tool_function_index_source_directory, ".", "Failed to index directory!"}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

TEST_F(ScratchTree, DispatcherRunsBothToolsAndSurvivesNullPaths) {
    touch("only.c");
    kivo::Json calls(json_tokener_parse(R"([
        {"id": "1", "type": "function", "function": {"name": "directory_rglob", "arguments": "{\"path\": \"*.c\"}"}},
        {"id": "2", "type": "function", "function": {"name": "directory_rglob", "arguments": "{\"path\": null}"}},
        {"id": "3", "type": "function", "function": {"name": "directory_glob", "arguments": "{\"path\": null}"}},
        {"id": "4", "type": "function", "function": {"name": "directory_glob", "arguments": "{\"path\": \".\"}"}}
    ])"));
    ASSERT_TRUE(calls);
    testing::internal::CaptureStderr();
    kivo::Json results(tools_execute(calls.get()));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(json_object_array_length(results.get()), 4u);
    // Uses EXPECT because ASSERT cannot return from a lambda that yields a value; a missing member
    // falls back to empty text. The string is copied, since json-c keeps ownership of the
    // characters.
    auto content = [&](size_t i) {
        json_object* value = nullptr;
        EXPECT_TRUE(json_object_object_get_ex(json_object_array_get_idx(results.get(), i), "content", &value));
        return std::string(value ? json_object_get_string(value) : "");
    };
    kivo::Json walked(json_tokener_parse(content(0).c_str()));
    ASSERT_EQ(json_object_array_length(walked.get()), 1u);
    json_object* name = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(walked.get(), 0), "name", &name));
    EXPECT_STREQ(json_object_get_string(name), "only.c");
    // The two tools answer a null path differently: the recursive one with an empty JSON array,
    // the plain one with empty text.
    EXPECT_EQ(content(1), "[\n]");
    EXPECT_EQ(content(2), "");
    EXPECT_NE(content(3).find("\"name\":\"only.c\""), std::string::npos);
}

}  // namespace

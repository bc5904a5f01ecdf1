// Path and file utilities: home expansion from the password database, whole-file reading,
// the djb2 hash and the working-directory line.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kivopylib.h"
#include "support/fake_home.hpp"
#include "support/test_env.hpp"

namespace {

// Reads the password database and not $HOME, so the expected value stays the same while a test
// overrides that variable.
std::string password_home() { return getpwuid(getuid())->pw_dir; }

// A C text taken over from the interface, none kept as std::nullopt.
std::optional<std::string> take(char* text) {
    if (!text) return std::nullopt;
    // The copy is made before the free and ends at the first NUL, so this helper suits only
    // content without embedded zero bytes.
    std::string copy(text);
    std::free(text);
    return copy;
}

// A temporary file under /tmp, removed with the object.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/kivo-paths-XXXXXX";
        int fd = mkstemp(name);
        // Taken after mkstemp, which writes the final name into the array.
        path = name;
        if (fd >= 0) {
            // A short write counts as a failure, since the test would then compare against content
            // the file lacks. For empty content both sides are 0.
            EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            close(fd);
        }
    }
    ~TempFile() { std::remove(path.c_str()); }
};

// A null suffix and an empty one differ: null expects the path unchanged, while "" expects exactly
// the home directory.
struct ExpandCase {
    const char* path;
    const char* home_suffix;  // null: the result equals the path
};

class ExpandHome : public testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandHome, ReplacesOnlyALeadingTildeWithThePasswordHome) {
    kivo_test::ScopedEnv home("HOME", "/nonexistent-home-from-environment");
    const ExpandCase& c = GetParam();
    char* expanded = expand_home_directory(c.path);
    ASSERT_NE(expanded, nullptr);
    // Compares addresses, not text: even an unchanged path must come back as a new allocation,
    // which is why it can be freed below.
    EXPECT_NE(expanded, c.path);
    EXPECT_EQ(expanded, c.home_suffix ? password_home() + c.home_suffix : std::string(c.path));
    std::free(expanded);
}

// The tilde is replaced as a single character, with no user lookup and no added slash: with the
// home /home/x, "~a" becomes /home/xa. A second tilde, as in "~/~", stays.
INSTANTIATE_TEST_SUITE_P(Paths, ExpandHome,
                         testing::Values(ExpandCase{"", nullptr}, ExpandCase{"/etc/passwd", nullptr},
                                         ExpandCase{"relative/x", nullptr}, ExpandCase{"a~", nullptr},
                                         ExpandCase{"/~", nullptr}, ExpandCase{"~", ""},
                                         ExpandCase{"~/a", "/a"}, ExpandCase{"~a", "a"},
                                         ExpandCase{"~/~", "/~"}));

TEST(ExpandHomeNull, GivesNoResult) {
    EXPECT_EQ(expand_home_directory(nullptr), nullptr);
    EXPECT_EQ(read_file(nullptr), nullptr);
}

TEST(ReadFile, ReturnsEveryByteWithATerminatorBehind) {
    // The length is given because the literal holds a NUL, where a plain construction would stop:
    // 4 letters, CR, LF, 0xE9, NUL and 4 letters make 12 bytes.
    const std::string content("line\r\n\xE9\0tail", 12);
    TempFile file(content);
    char* read = read_file(file.path.c_str());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read, content.size()), content);
    EXPECT_EQ(read[content.size()], '\0');
    std::free(read);
}

// An empty file gives the same null as a missing one or a directory, so callers cannot tell these
// cases apart by the result.
TEST(ReadFile, GivesNoResultWithoutContent) {
    TempFile empty("");
    EXPECT_EQ(read_file(empty.path.c_str()), nullptr);
    EXPECT_EQ(read_file("/proc/self/status"), nullptr);  // reports size 0
    EXPECT_EQ(read_file("/tmp/kivo-paths-missing/none"), nullptr);
    EXPECT_EQ(read_file("/tmp"), nullptr);
    EXPECT_EQ(read_file("/dev/null"), nullptr);
}

TEST(ReadFile, ReadsAPipeToItsEnd) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string content(100000, 'p');  // more than one chunk, more than the pipe holds
    // The content exceeds the pipe's capacity, so a single process that wrote it all before
    // reading would block. A child does the writing while the parent reads.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ends[0]);
        std::FILE* writer = fdopen(ends[1], "w");
        std::fwrite(content.data(), 1, content.size(), writer);
        std::fclose(writer);
        // _exit ends the child without running exit handlers or flushing stdio buffers inherited
        // from the test program.
        _exit(0);
    }
    // The parent has to drop its own write end, or the pipe would never report its end and
    // read_file would wait forever.
    close(ends[1]);
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    std::optional<std::string> read = take(read_file(path.c_str()));
    // Closed before waiting: if the read stopped early, the child's write then fails instead of
    // blocking, and waitpid can return.
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(read, content);
}

TEST(ReadFile, ExpandsTheHome) {
    std::string home;
    // Expansion follows the password database, so overriding HOME could not redirect the file this
    // test writes.
    KIVO_REQUIRE_ISOLATED_HOME(home);
    const std::string path = home + "/kivo-read-file-test";
    // The temporary stream is destroyed at the end of the statement, which flushes the text before
    // it is read back.
    std::ofstream(path) << "in the home";
    EXPECT_EQ(take(read_file("~/kivo-read-file-test")), "in the home");
    std::remove(path.c_str());
}

struct HashCase {
    std::string text;
    uint64_t expected;
};

// PrintToString escapes unprintable bytes, so cases such as 0xFF stay legible in a failure
// message.
void PrintTo(const HashCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class Hash : public testing::TestWithParam<HashCase> {};

TEST_P(Hash, IsDjb2OverSignedBytes) {
    // Starting from 5381, each step multiplies by 33 and adds the signed byte. For "a" that is
    // 177573 + 97 = 177670, and for 0xE9, read as -23, it is 177550. Unsigned reading would give a
    // different value for the latter.
    EXPECT_EQ(hash(GetParam().text.c_str()), GetParam().expected);
    // The same bytes in another buffer: the value depends on the bytes alone, not on where
    // they are or on the call before.
    const std::vector<char> copy(GetParam().text.c_str(), GetParam().text.c_str() + GetParam().text.size() + 1);
    EXPECT_EQ(hash(copy.data()), GetParam().expected);
}

// 40 times z wraps modulo 2^64 many times over; 0xFF and 0x80 are the extremes of the signed
// reading (-1 and -128).
INSTANTIATE_TEST_SUITE_P(Texts, Hash,
                         testing::Values(HashCase{"", 5381}, HashCase{"a", 177670}, HashCase{"abc", 193485963},
                                         HashCase{"\xE9", 177550}, HashCase{"\xFF\x80", 5859748},
                                         HashCase{std::string(40, 'z'), 2515515968843180053u}));

TEST(GetCurrentDirectory, PrintsTheLineOnStandardOutput) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    get_current_directory();
    // Pushes buffered output to the captured descriptor before the capture is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Current Directory: ") + cwd + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

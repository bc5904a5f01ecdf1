// File and directory tools that do not reach the home or the store: mkdir, parent creation,
// chdir, getpwd, read_file, and the targets that write_file refuses before it backs anything
// up, on real files in a private temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kivopylib.h"
#include "support/test_env.hpp"
#include "util/owners.hpp"

namespace fs = std::filesystem;

namespace {

// Also the answer when the path exists already, be it a directory or, as one row of the table
// shows, a regular file.
constexpr const char* kCreated = "Directory successfully created.";
constexpr const char* kCreateFailed = "Failed to create directory!";
constexpr const char* kReadOpenFailed = "Failed to open file for reading!";

// The owner holds the tool's text until the copy is made. A null result is recorded as a failure
// and read as empty text, so the test can go on.
std::string take(char* text) {
    kivo::CText owned(text);
    EXPECT_NE(owned, nullptr);
    return owned ? std::string(owned.get()) : std::string();
}

// The stream is a temporary that ends with this statement, so the bytes are flushed and the file
// is closed before the function returns.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test runs inside a fresh temporary directory and leaves the process's working directory
// where it found it, since chdir changes it for the whole process.
class InTempDir : public testing::Test {
protected:
    void SetUp() override {
        saved_ = fs::current_path();
        char pattern[] = "/tmp/kivo-files-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test works in the
        // directory the process was started from.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the directory before it is deleted, so the process is not left in a directory
        // that no longer exists. The saved path is absolute and works from wherever the test has
        // moved to.
        fs::current_path(saved_);
        fs::remove_all(dir_);
    }
    fs::path saved_;
    fs::path dir_;
};

// The prepare step may be left empty, but holds is called for every row and must be set. Paths are
// relative to the fresh directory unless they begin with a slash.
struct MkdirCase {
    const char* label;
    std::function<void()> prepare;
    const char* path;
    const char* expected;
    std::function<bool()> holds;
};

// symlink_status does not follow links, so a link to a directory does not count as one.
bool is_dir(const char* path) { return fs::is_directory(fs::symlink_status(path)); }

class MkdirCases : public InTempDir, public testing::WithParamInterface<MkdirCase> {};

TEST_P(MkdirCases, AnswersAndLeavesTheTree) {
    const MkdirCase& c = GetParam();
    // Calling an empty std::function throws, so rows without preparation are skipped here.
    if (c.prepare) c.prepare();
    testing::internal::CaptureStderr();
    EXPECT_EQ(take(tool_function_mkdir(c.path)), c.expected);
    // A refused path is reported by the answer alone; nothing goes to standard error, in the
    // failing rows either.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Checked while the process is still inside the temporary directory, which the relative paths
    // in the rows depend on.
    EXPECT_TRUE(c.holds());
}

// Directories are made from left to right: "made/sub/../../f/x" creates made and made/sub before
// it meets the regular file f, and they stay after the failure. In "d//" one slash is left after
// stripping, and d is still created. The file size of 4 shows that "keep" was not touched.
INSTANTIATE_TEST_SUITE_P(
    Table, MkdirCases,
    testing::Values(
        MkdirCase{"NestedWithTrailingSlash", nullptr, "a/b/c/", kCreated,
                  [] { return is_dir("a") && is_dir("a/b") && is_dir("a/b/c"); }},
        MkdirCase{"Again", [] { fs::create_directories("a/b/c"); }, "a/b/c/", kCreated,
                  [] { return is_dir("a/b/c"); }},
        MkdirCase{"ExistingRegularFile", [] { write_bytes("f", "keep"); }, "f", kCreated,
                  [] { return fs::is_regular_file("f") && fs::file_size("f") == 4; }},
        MkdirCase{"ThroughARegularFile", [] { write_bytes("f", "keep"); }, "f/x", kCreateFailed,
                  [] { return fs::is_regular_file("f"); }},
        MkdirCase{"FailureKeepsTheParentsMadeBefore", [] { write_bytes("f", ""); }, "made/sub/../../f/x",
                  kCreateFailed, [] { return is_dir("made/sub"); }},
        MkdirCase{"Root", nullptr, "/", kCreateFailed, [] { return true; }},
        MkdirCase{"Empty", nullptr, "", kCreateFailed, [] { return fs::is_empty("."); }},
        MkdirCase{"OnlyOneTrailingSlashIsStripped", nullptr, "d//", kCreated, [] { return is_dir("d"); }},
        MkdirCase{"DoubleSlashInside", nullptr, "m//n", kCreated, [] { return is_dir("m/n"); }},
        MkdirCase{"Null", nullptr, nullptr, kCreateFailed, [] { return fs::is_empty("."); }}),
    [](const testing::TestParamInfo<MkdirCase>& info) { return std::string(info.param.label); });

TEST(Mkdir, AbsolutePathUnderTmpAcceptsTheExistingTmp) {
    // The process id tells parallel runs apart, as an unseeded rand gives the same sequence in
    // each of them.
    std::string path = "/tmp/new-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());
    ASSERT_FALSE(fs::exists(path));
    EXPECT_EQ(take(tool_function_mkdir(path.c_str())), kCreated);
    EXPECT_TRUE(fs::is_directory(path));
    fs::remove(path);
}

TEST_F(InTempDir, MkdirHandlesAPathOfAnyLength) {
    std::string path;
    // Twelve names of 200 letters, each with a slash, make 2412 bytes: beyond a 2048-byte buffer,
    // yet within Linux's limits of 255 bytes for a name and 4096 for a path.
    for (int i = 0; i < 12; ++i) path += std::string(200, static_cast<char>('a' + i)) + "/";
    ASSERT_GT(path.size(), 2048u);
    EXPECT_EQ(take(tool_function_mkdir(path.c_str())), kCreated);
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(InTempDir, ParentDirectoriesStopBeforeTheLastSlash) {
    ensure_parent_directory_exists("p/q/file.txt");
    EXPECT_TRUE(is_dir("p/q"));
    EXPECT_FALSE(fs::exists("p/q/file.txt"));
    // With no slash there is no parent to make, and a null path is accepted; neither call may
    // create anything.
    ensure_parent_directory_exists("plain.txt");
    ensure_parent_directory_exists(nullptr);
    EXPECT_FALSE(fs::exists("plain.txt"));
}

TEST_F(InTempDir, ChdirMovesGetpwdAndRelativeReads) {
    fs::create_directory("sub");
    write_bytes("sub/rel.txt", "seen from sub");
    EXPECT_EQ(take(tool_function_chdir("sub")), "Directory successfully changed.");
    // The system reports the directory with links resolved, so the expected path is made canonical
    // before the comparison.
    EXPECT_EQ(take(tool_function_getpwd()), fs::canonical(dir_ / "sub").string());
    EXPECT_EQ(take(tool_function_read_file("rel.txt")), "seen from sub");
    EXPECT_EQ(take(tool_function_mkdir("made")), kCreated);
    // Looks through the absolute path, which proves that the relative "made" was created under sub
    // and not in the directory the test began in.
    EXPECT_TRUE(fs::is_directory(dir_ / "sub" / "made"));
}

TEST_F(InTempDir, ChdirFailureReportsAndStays) {
    write_bytes("f", "");
    // A missing name, a regular file, an empty path and a null one all get the same answer. The
    // cast gives the list one element type.
    for (const char* path : {"missing", "f", "", static_cast<const char*>(nullptr)}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(take(tool_function_chdir(path)), "Failed to change directory!");
        std::string diagnostics = testing::internal::GetCapturedStderr();
        // Only the prefix is compared, since the reason after it differs from path to path.
        EXPECT_EQ(diagnostics.rfind("chdir failed: ", 0), 0u) << diagnostics;
        EXPECT_EQ(diagnostics.back(), '\n');
        EXPECT_EQ(fs::current_path(), fs::canonical(dir_));
    }
}

TEST_F(InTempDir, GetpwdFailsInARemovedDirectory) {
    fs::create_directory("gone");
    fs::current_path("gone");
    // Linux allows a directory to be removed while a process is in it; getcwd then fails with
    // ENOENT, whose text is expected below.
    fs::remove(dir_ / "gone");
    testing::internal::CaptureStderr();
    EXPECT_EQ(take(tool_function_getpwd()), "Failed to get current working directory!");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getcwd failed: No such file or directory\n");
}

TEST_F(InTempDir, ReadFileReturnsTheExactBytes) {
    kivo_test::ScopedEnv limit("KIVO_TOOL_OUTPUT_LIMIT", "1000000");
    // Carriage return, a control byte and two bytes that are not valid UTF-8 show that the content
    // is neither translated nor repaired.
    const std::string bytes = "line\r\n\x01\xff\xe9 end";
    write_bytes("bin", bytes);
    EXPECT_EQ(take(tool_function_read_file("bin")), bytes);
    write_bytes("empty", "");
    EXPECT_EQ(take(tool_function_read_file("empty")), "");
    std::string big(300000, 'x');
    write_bytes("big", big);
    // The other reads use relative names; this one passes the absolute path.
    EXPECT_EQ(take(tool_function_read_file((dir_ / "big").c_str())), big);
}

TEST_F(InTempDir, ReadFileReadsToTheEndWhereSeekingCannotTell) {
    kivo_test::ScopedEnv limit("KIVO_TOOL_OUTPUT_LIMIT", "1000000");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string bytes(100000, 'p');
    bytes += "tail";
    // More than a pipe holds, so the writer must be a child while the tool reads.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child keeps only the writing end, so its write fails if the parent goes away instead
        // of blocking for ever.
        close(ends[0]);
        ssize_t left = static_cast<ssize_t>(bytes.size());
        const char* p = bytes.data();
        while (left > 0) {
            // write may accept fewer bytes than offered, so the loop moves on by what was really
            // taken.
            ssize_t n = write(ends[1], p, static_cast<size_t>(left));
            if (n <= 0) _exit(1);
            left -= n;
            p += n;
        }
        // _exit leaves without the parent's exit handlers and buffered output, which a forked copy
        // of the test program must not run a second time.
        _exit(0);
    }
    // The reader sees the end of the file only when every writing end is closed; with this one
    // open the read below would never finish.
    close(ends[1]);
    // Names the open pipe by a path, so the tool opens it like any other file although it has no
    // size and cannot seek.
    std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    EXPECT_EQ(take(tool_function_read_file(path.c_str())), bytes);
    close(ends[0]);
    int status = 0;
    // Collects the child only after the pipe has been read. Waiting first would deadlock, as the
    // child cannot finish until its 100004 bytes are taken.
    waitpid(child, &status, 0);
    // Process files that cannot seek to their end are read through, too.
    EXPECT_NE(take(tool_function_read_file("/proc/self/status")).find("Name:"), std::string::npos);
}

struct ReadFailure {
    const char* label;
    const char* path;
    const char* diagnostic;
};

class ReadFailures : public InTempDir, public testing::WithParamInterface<ReadFailure> {};

TEST_P(ReadFailures, ReportTheOpenFailure) {
    // Made for every row, though only the Directory row uses it.
    fs::create_directory("dir");
    testing::internal::CaptureStderr();
    EXPECT_EQ(take(tool_function_read_file(GetParam().path)), kReadOpenFailed);
    // The system's reason is compared in full, so each row also fixes which error the tool
    // reports; a null path counts as an invalid argument.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().diagnostic);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadFailures,
    testing::Values(ReadFailure{"Missing", "missing.txt", "fopen failed: No such file or directory\n"},
                    ReadFailure{"Directory", "dir", "fopen failed: Is a directory\n"},
                    ReadFailure{"ThroughAFile", "/proc/self/status/x", "fopen failed: Not a directory\n"},
                    ReadFailure{"Empty", "", "fopen failed: No such file or directory\n"},
                    ReadFailure{"Null", nullptr, "fopen failed: Invalid argument\n"}),
    [](const testing::TestParamInfo<ReadFailure>& info) { return std::string(info.param.label); });

// A NUL byte would end the text for every C caller: it is shown as U+FFFD and the rest is kept.
TEST_F(InTempDir, ReadFileShowsNulBytesAndKeepsWhatFollows) {
    // The length is given because a string built from the literal alone would end at the first
    // NUL; the six bytes are a, NUL, b, NUL, NUL and c.
    write_bytes("zeros", std::string("a\0b\0\0c", 6));
    EXPECT_EQ(take(tool_function_read_file("zeros")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c");
}

TEST_F(InTempDir, ReadFileOfALongFileKeepsBothEndsAndNamesTheWholeCopy) {
    // Sends the whole copy into the test's own directory, which TearDown deletes even if the test
    // stops early.
    kivo_test::ScopedEnv directory("TMPDIR", dir_.string());
    kivo_test::ScopedEnv limit("KIVO_TOOL_OUTPUT_LIMIT", "1000");
    std::string bytes;
    // Makes 18890 bytes in all, well above the limit of 1000.
    for (int i = 0; i < 2000; ++i) bytes += "line " + std::to_string(i) + "\n";
    write_bytes("long.txt", bytes);
    const std::string text = take(tool_function_read_file("long.txt"));
    EXPECT_LE(text.size(), 1000u);
    EXPECT_EQ(text.rfind("line 0\nline 1\n", 0), 0u);
    // The last two lines are ten bytes each with their newlines, so 20 bytes hold exactly both.
    EXPECT_EQ(text.substr(text.size() - 20), "line 1998\nline 1999\n");
    const size_t at = text.find(" is in ");
    ASSERT_NE(at, std::string::npos) << text;
    // Skips the 7 characters of " is in " and takes the path up to the closing bracket.
    const std::string copy = text.substr(at + 7, text.find(']', at) - at - 7);
    std::ifstream file(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), bytes);
    tool_output_files_remove();
    EXPECT_FALSE(fs::exists(copy));
}

// The target is made by a function because it must be created inside the fresh directory, which
// does not exist yet when the table is built.
struct RefusedTarget {
    const char* label;
    std::function<std::string()> make;
};

class WriteRefusals : public InTempDir, public testing::WithParamInterface<RefusedTarget> {};

// A FIFO that nobody reads would block the write for ever, and a device is no file to replace:
// both are refused at once, before any backup, and nothing reaches them.
TEST_P(WriteRefusals, AnswerAtOnceAndWriteNothing) {
    const std::string target = GetParam().make();
    // 200000 bytes are more than a pipe holds by default, so a write that did reach the FIFO could
    // not finish unnoticed.
    EXPECT_EQ(take(tool_function_write_file(target.c_str(), std::string(200000, 'x').c_str())),
              "Failed to write file: the path names no regular file!");
    // The check follows links, so the row with a link to a FIFO is examined too, while the device
    // row skips it.
    if (fs::is_fifo(target)) {
        // O_NONBLOCK lets the open succeed without a writer; a plain open of a FIFO would wait for
        // one.
        kivo::Fd reader(open(target.c_str(), O_RDONLY | O_NONBLOCK));
        char byte;
        // With no writer and nothing in the FIFO the read gives 0 at once; a result of 1 would
        // mean that a byte had got through.
        EXPECT_LE(read(reader.get(), &byte, 1), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteRefusals,
    testing::Values(RefusedTarget{"Fifo", [] { mkfifo("fifo", 0600); return std::string("fifo"); }},
                    RefusedTarget{"LinkToAFifo",
                                  [] {
                                      mkfifo("fifo", 0600);
                                      // The link itself is the target, so the refusal has to come
                                      // from what the link points to.
                                      fs::create_symlink("fifo", "link");
                                      return std::string("link");
                                  }},
                    RefusedTarget{"Device", [] { return std::string("/dev/null"); }}),
    [](const testing::TestParamInfo<RefusedTarget>& info) { return std::string(info.param.label); });

}  // namespace

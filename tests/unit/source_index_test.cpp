// Source directory index: the selection rules, the walk over a real fixture tree (nested arrays,
// skipped names, links, trailing '/', a deep chain, a bind mount back up the tree), the record
// table and its capacity, failures and over-long paths, and the dispatcher's row.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kivopylib.h"
#include "support/fake_home.hpp"
#include "tools/source_index.hpp"
#include "util/owners.hpp"

namespace {

// ---- Fixture helpers -------------------------------------------------------------------

// Removes the tree under the directory descriptor dir, then dir's entry name in parent; works
// below paths longer than the system's path limit.
void remove_tree_at(int parent, const char* name) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so the removal never descends through a
    // link into a directory outside the tree.
    int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        // The stream takes over the descriptor: closedir closes dir as well, so dir may serve
        // unlinkat and the recursion only until then.
        DIR* stream = ::fdopendir(dir);
        std::vector<std::string> names;
        // The names are collected before the first deletion, because POSIX leaves open what
        // readdir returns for entries removed during the scan.
        while (const dirent* entry = ::readdir(stream))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        // Without AT_REMOVEDIR, unlinkat removes files and links but fails on a directory, and
        // that failure is what sends the child into the recursion.
        for (const std::string& child : names)
            if (::unlinkat(dir, child.c_str(), 0) != 0) remove_tree_at(dir, child.c_str());
        ::closedir(stream);
        (void)::unlinkat(parent, name, AT_REMOVEDIR);
    }
}

// Owns a fresh directory under /tmp for one test and deletes all of it on destruction. The helpers
// take names relative to the root and create one level at a time, so a parent has to be made
// before its children.
class TempTree {
public:
    TempTree() {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/kivo-index-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    ~TempTree() { remove_tree_at(AT_FDCWD, root_.c_str()); }
    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }
    // A fatal assertion returns from this helper only; the calling test runs on with the failure
    // recorded. The same holds for file and link.
    void dir(const std::string& relative) const { ASSERT_EQ(::mkdir(path(relative).c_str(), 0755), 0) << relative; }
    // The length of the content is what the size checks see, one byte by default.
    void file(const std::string& relative, const std::string& content = "x") const {
        kivo::File f(std::fopen(path(relative).c_str(), "w"));
        ASSERT_TRUE(f) << relative;
        std::fputs(content.c_str(), f.get());
    }
    // The target is stored as given and need not exist, which is how the fixture gets its dangling
    // link.
    void link(const std::string& target, const std::string& relative) const {
        ASSERT_EQ(::symlink(target.c_str(), path(relative).c_str()), 0) << relative;
    }

private:
    std::string root_;
};

std::string take(char* text) {
    kivo::CText owned(text);
    return owned ? std::string(owned.get()) : std::string("<none>");
}

// What an index text holds: every entry by file name, and the levels of array nesting.
struct Flattened {
    std::map<std::string, kivo::Json> entries;  // file name -> entry
    // Counted from 0 for files directly in the indexed directory; a file in src/deep has 2.
    std::map<std::string, int> depth;           // file name -> arrays above its own
    int empty_arrays = 0;                       // nested arrays without elements
};

// Handles one array: a nested array recurses with the layer one higher, and an object is filed
// under its file_name. A name that occurs twice keeps only its last entry and depth, so duplicates
// do not show in the maps.
void flatten(json_object* array, int layer, Flattened& out) {
    ASSERT_TRUE(json_object_is_type(array, json_type_array));
    // The outermost array is not counted, so indexing an empty directory gives 0 here.
    if (layer > 0 && json_object_array_length(array) == 0) ++out.empty_arrays;
    for (size_t i = 0; i < json_object_array_length(array); ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        if (json_object_is_type(element, json_type_array)) {
            flatten(element, layer + 1, out);
            continue;
        }
        ASSERT_TRUE(json_object_is_type(element, json_type_object));
        json_object* name = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(element, "file_name", &name));
        std::string key = json_object_get_string(name);
        out.depth[key] = layer;
        // json_object_get takes an extra reference for the map, so the entry stays valid after the
        // parsed text that contains it is released.
        out.entries[key] = kivo::Json(json_object_get(element));
    }
}

// Fatal assertions need a function that returns void, so this one records the failure with
// EXPECT_TRUE and returns an empty result for a text that does not parse.
Flattened flatten(const std::string& text) {
    Flattened out;
    kivo::Json parsed(json_tokener_parse(text.c_str()));
    EXPECT_TRUE(parsed) << text;
    if (parsed) flatten(parsed.get(), 0, out);
    return out;
}

// json_object_get_string also renders numbers, so a size of 5 compares as "5". A missing key gives
// "<absent>", which no expected value equals.
std::string member(json_object* entry, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(entry, key, &value) ? json_object_get_string(value) : "<absent>";
}

std::string timestamp(time_t moment) {
    // The format produces 19 characters, as in "2001-02-03 04:05:06", and the 20th byte holds the
    // terminating zero.
    char buffer[20];
    tm local{};
    localtime_r(&moment, &local);
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

// Sources and non-sources at the top, hidden and ignored names at two levels, links with and
// without a selected suffix, an empty subdirectory and one two levels down.
class IndexTree : public testing::Test {
protected:
    // Only five names of this tree become entries: main.c, Makefile, dirlink.h, src/util.cpp and
    // src/deep/x.py. Tests below rely on that number, so a new selectable file here changes their
    // expected values too.
    void SetUp() override {
        tree.file("main.c", "int main;");
        tree.file("Makefile");
        for (const char* name : {"makefile", "CMakeLists.txt", "x.cmake.in", "x.mk.in", "README.md", "a.R", ".hidden.c"})
            tree.file(name);
        // Each of these directories holds a file with a valid suffix, so entering one by mistake
        // shows up as an extra entry.
        for (const char* name : {"node_modules", "venv", "env", "virtualenv", ".venv", ".git"}) {
            tree.dir(name);
            tree.file(std::string(name) + "/skipped.c");
        }
        tree.dir("src");
        tree.file("src/util.cpp", "12345");
        tree.file("src/.secret.h");
        tree.dir("src/node_modules");
        tree.file("src/node_modules/dep.js");
        tree.dir("src/env");
        tree.file("src/env/x.py");
        tree.dir("src/empty");
        tree.dir("src/deep");
        tree.file("src/deep/x.py");
        // Both links lead to the same directory, but only the one ending in .h has a selected
        // suffix. The third has a selected suffix and no target, so there is nothing to describe.
        tree.link(tree.path("src"), "dirlink.h");
        tree.link(tree.path("src"), "dirlink");
        tree.link(tree.path("missing.c"), "dangling.c");
    }

    TempTree tree;
};

// ---- Selection rules -------------------------------------------------------------------

struct NameCase {
    const char* name;
    int expected;
};

// GoogleTest uses this to show the parameter in its messages. The null case needs its own word,
// since a null char pointer must not be streamed.
void PrintTo(const NameCase& c, std::ostream* out) { *out << (c.name ? c.name : "null"); }

class ValidExtension : public testing::TestWithParam<NameCase> {};

TEST_P(ValidExtension, TakesTheSuffixFromTheLastDot) {
    EXPECT_EQ(is_valid_extension(GetParam().name), GetParam().expected) << (GetParam().name ? GetParam().name : "null");
}

// Case matters, so "a.r" passes and "a.R" does not, and only the part after the last dot counts:
// "x.cmake.in" is judged by "in". "Makefile" is accepted as a whole name but not as a suffix, and
// "makefile" the other way round. ".c" passes here, although the walk leaves hidden names out by a
// rule of its own.
INSTANTIATE_TEST_SUITE_P(
    Names, ValidExtension,
    testing::Values(NameCase{"a.c", 1}, NameCase{"a.cpp", 1}, NameCase{"Makefile", 1}, NameCase{"x.wxi", 1},
                    NameCase{"a.r", 1}, NameCase{"a.tar.json5", 1}, NameCase{"CMakeLists.txt", 0},
                    NameCase{"makefile", 0}, NameCase{"x.makefile", 1}, NameCase{"x.Makefile", 0},
                    NameCase{"x.cmake.in", 0}, NameCase{"x.mk.in", 0}, NameCase{"a.R", 0}, NameCase{"a.C", 0},
                    NameCase{"a.", 0}, NameCase{"noext", 0}, NameCase{"", 0}, NameCase{".c", 1},
                    NameCase{"Makefile.am", 0}, NameCase{nullptr, 0}));

class IgnoredDirectory : public testing::TestWithParam<NameCase> {};

TEST_P(IgnoredDirectory, ComparesTheWholeName) {
    EXPECT_EQ(is_ignored_directory(GetParam().name), GetParam().expected) << (GetParam().name ? GetParam().name : "null");
}

// The match is exact in length and case: neither the longer "venv2", the shorter "node_module" nor
// "Env" is ignored.
INSTANTIATE_TEST_SUITE_P(Names, IgnoredDirectory,
                         testing::Values(NameCase{"env", 1}, NameCase{".venv", 1}, NameCase{"node_modules", 1},
                                         NameCase{"venv", 1}, NameCase{"virtualenv", 1}, NameCase{"Env", 0},
                                         NameCase{"venv2", 0}, NameCase{"node_module", 0}, NameCase{"", 0},
                                         NameCase{nullptr, 0}));

// ---- The walk ----------------------------------------------------------------------------

TEST(IndexText, OneFileIsSpacedJsonWithMembersInOrder) {
    TempTree tree;
    tree.file("a.c", "hi");
    struct stat status {};
    ASSERT_EQ(::stat(tree.path("a.c").c_str(), &status), 0);
    std::string escaped_root;
    // json-c writes each '/' in a string as "\/" by default, so the expected path needs the same
    // escapes.
    for (char c : tree.root()) escaped_root += (c == '/') ? std::string("\\/") : std::string(1, c);
    // The complete text is compared, which fixes the spacing and the order of the members as well
    // as the values. creation_date carries st_ctime, the time of the last status change.
    std::string expected = "[ { \"file_name\": \"" + escaped_root + "\\/a.c\", \"modification_date\": \"" +
                           timestamp(status.st_mtime) + "\", \"creation_date\": \"" + timestamp(status.st_ctime) +
                           "\", \"type\": \"file\", \"size_bytes\": 2 } ]";
    EXPECT_EQ(take(index_directory(tree.root().c_str())), expected);
}

// A subdirectory leaves its pair of brackets even when nothing in it is selected, while an
// unselected file such as notes.txt leaves no trace.
TEST(IndexText, EmptyDirectoryIsAnEmptyArrayAtEveryLevel) {
    TempTree tree;
    EXPECT_EQ(take(index_directory(tree.root().c_str())), "[ ]");
    tree.dir("sub");
    tree.file("notes.txt");
    EXPECT_EQ(take(index_directory(tree.root().c_str())), "[ [ ] ]");
}

// Each level adds one pair of brackets around its subdirectory's text, which stays as it is:
// the result grows with the number of entries, not with the depth's power of two.
TEST(IndexText, DeepTreeNestsEachLevelWithoutEscaping) {
    // If each level doubled the text, 24 levels would multiply it by about 16.8 million.
    constexpr int kDepth = 24;
    TempTree tree;
    std::string relative;
    for (int level = 0; level < kDepth; ++level) {
        relative += (level ? "/" : "") + std::string("d");
        tree.dir(relative);
    }
    tree.file(relative + "/x.c");
    // Entries carry the path built from the starting directory, so indexing the deepest directory
    // by its full path gives exactly the text that must stand in the middle of the brackets.
    std::string bottom = take(index_directory(tree.path(relative).c_str()));
    std::string expected;
    for (int level = 0; level < kDepth; ++level) expected += "[ ";
    expected += bottom;
    for (int level = 0; level < kDepth; ++level) expected += " ]";
    EXPECT_EQ(take(index_directory(tree.root().c_str())), expected);
}

TEST_F(IndexTree, NestsSubdirectoriesAsArraysAndSkipsNamesAtEveryLevel) {
    std::string text = take(index_directory(tree.root().c_str()));
    Flattened index = flatten(text);
    // The whole map is compared, so an entry that should have been skipped fails the test just as
    // a missing one does.
    std::map<std::string, int> expected{{tree.path("main.c"), 0},
                                        {tree.path("Makefile"), 0},
                                        {tree.path("dirlink.h"), 0},
                                        {tree.path("src/util.cpp"), 1},
                                        {tree.path("src/deep/x.py"), 2}};
    EXPECT_EQ(index.depth, expected) << text;
    EXPECT_EQ(index.empty_arrays, 1) << text;  // src/empty

    // operator[] adds an empty element when the name is missing, so the null check has to come
    // before the members are read.
    json_object* util = index.entries[tree.path("src/util.cpp")].get();
    ASSERT_NE(util, nullptr);
    EXPECT_EQ(member(util, "type"), "file");
    EXPECT_EQ(member(util, "size_bytes"), "5");
    struct stat status {};
    ASSERT_EQ(::stat(tree.path("src/util.cpp").c_str(), &status), 0);
    EXPECT_EQ(member(util, "modification_date"), timestamp(status.st_mtime));
    EXPECT_EQ(member(util, "creation_date"), timestamp(status.st_ctime));
}

// The entry describes the link's target, hence the type "directory", yet none of the target's
// files may appear under either link's path.
TEST_F(IndexTree, LinkToDirectoryWithSuffixIsAnEntryAndNotWalked) {
    Flattened index = flatten(take(index_directory(tree.root().c_str())));
    json_object* link = index.entries[tree.path("dirlink.h")].get();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(member(link, "type"), "directory");
    EXPECT_EQ(index.entries.count(tree.path("dangling.c")), 0u);
    EXPECT_EQ(index.entries.count(tree.path("dirlink/util.cpp")), 0u);
    EXPECT_EQ(index.entries.count(tree.path("dirlink.h/util.cpp")), 0u);
}

// A directory mounted again below itself is a loop that no link rule sees: the walk does not
// enter a directory it is already inside. Mounting is done only in the isolation wrapper's
// private mount namespace.
TEST(IndexText, BindMountOfAnAncestorIsNotWalkedAgain) {
    std::string home;
    KIVO_REQUIRE_ISOLATED_HOME(home);
    TempTree tree;
    tree.file("a.c");
    tree.dir("sub");
    tree.dir("sub/loop");
    const std::string loop = tree.path("sub/loop");
    // From here sub/loop shows the root's content, so a walk that entered it would list a.c a
    // second time as sub/loop/a.c.
    ASSERT_EQ(::mount(tree.root().c_str(), loop.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // The text is kept and checked only after the mount is detached. A mount point cannot be
    // removed with rmdir, so TempTree could not clear the tree with the mount still in place.
    std::string text = take(index_directory(tree.root().c_str()));
    ::umount2(loop.c_str(), MNT_DETACH);
    Flattened index = flatten(text);
    EXPECT_EQ(index.depth, (std::map<std::string, int>{{tree.path("a.c"), 0}})) << text;
    EXPECT_EQ(index.empty_arrays, 1) << text;
}

// The skip rules apply to names met during the walk, not to the directory the caller asks for. The
// three cases are an ignored name, one that is also hidden, and one below the top level.
TEST_F(IndexTree, GivenPathIsWalkedEvenWithASkippedName) {
    for (const char* name : {"node_modules", ".git", "src/env"}) {
        Flattened index = flatten(take(index_directory(tree.path(name).c_str())));
        std::string file = std::string(name) == "src/env" ? "x.py" : "skipped.c";
        EXPECT_EQ(index.depth.size(), 1u) << name;
        EXPECT_EQ(index.depth.count(tree.path(name) + "/" + file), 1u) << name;
    }
}

// The given path is used as it stands and a '/' is added before each name, so the doubled slash
// also runs through the paths of deeper entries.
TEST_F(IndexTree, TrailingSlashDoublesTheSeparator) {
    Flattened index = flatten(take(index_directory((tree.root() + "/").c_str())));
    EXPECT_EQ(index.depth.count(tree.root() + "//main.c"), 1u);
    EXPECT_EQ(index.depth.count(tree.root() + "//src/util.cpp"), 1u);
}

// The record table belongs to the whole process and keeps growing across calls, so the test
// compares differences in file_count and not its absolute value.
TEST_F(IndexTree, IndexingTwiceGivesEqualTextsAndTwiceTheRecords) {
    int64_t before = file_count;
    std::string first = take(index_directory(tree.root().c_str()));
    int64_t used = file_count - before;
    // One record for each entry, dirlink.h included; the subdirectories walked as arrays take
    // none.
    EXPECT_EQ(used, 5);
    std::string second = take(index_directory(tree.root().c_str()));
    EXPECT_EQ(first, second);
    EXPECT_EQ(file_count - before, 2 * used);
}

TEST_F(IndexTree, FullTableLeavesResultsUnchangedAndStopsCounting) {
    std::string normal = take(index_directory(tree.root().c_str()));
    int64_t saved = file_count;
    // Two of the 20000 slots remain, so of the tree's five entries the first two are stored and
    // the other three find the table full.
    file_count = 19998;
    std::string at_capacity = take(index_directory(tree.root().c_str()));
    int64_t reached = file_count;
    // The order of directory entries is not fixed, so the check below asks only that this slot
    // holds some name from the index.
    std::string last_slot = file_list[19999].name;
    // One more direct call on the full table must neither write past the end nor raise the count.
    get_file_info(tree.path("main.c").c_str());
    int64_t after_full = file_count;
    // The real count is put back before the checks, so later tests do not start with a full table.
    file_count = saved;

    EXPECT_EQ(at_capacity, normal);
    EXPECT_EQ(reached, 20000);
    EXPECT_EQ(after_full, 20000);
    EXPECT_EQ(flatten(normal).entries.count(last_slot), 1u) << last_slot;
}

// ---- Records -----------------------------------------------------------------------------

TEST(FileRecord, StoresTheNextSlotOrNothingWhenStatFails) {
    TempTree tree;
    tree.file("a.py", "abc");
    tree.dir("d");
    int64_t before = file_count;
    // The two calls that fail stand between the two that succeed. They must not use up a slot, so
    // a.py lands at `before` and the directory d right after it at `before + 1`.
    get_file_info(tree.path("a.py").c_str());
    get_file_info(tree.path("missing.py").c_str());
    get_file_info(nullptr);
    get_file_info(tree.path("d").c_str());
    ASSERT_EQ(file_count, before + 2);
    const file_info& file = file_list[before];
    EXPECT_EQ(std::string(file.name), tree.path("a.py"));
    EXPECT_STREQ(file.type, "file");
    EXPECT_EQ(file.size, 3);
    EXPECT_EQ(std::strlen(file.modification_date), 19u);
    EXPECT_STREQ(file_list[before + 1].type, "directory");
}

// Some file systems report no kind for an entry, and only then is the path looked at, without
// following links. A known kind decides alone: DT_DIR gives true even for a missing path, and
// DT_LNK gives false even for a real directory.
TEST(EntryKind, UnknownKindFallsBackToLstat) {
    TempTree tree;
    tree.dir("d");
    tree.file("f.c");
    tree.link(tree.path("d"), "link");
    EXPECT_TRUE(kivo::entry_is_directory(DT_UNKNOWN, tree.path("d")));
    EXPECT_FALSE(kivo::entry_is_directory(DT_UNKNOWN, tree.path("f.c")));
    EXPECT_FALSE(kivo::entry_is_directory(DT_UNKNOWN, tree.path("link")));
    EXPECT_FALSE(kivo::entry_is_directory(DT_UNKNOWN, tree.path("missing")));
    EXPECT_TRUE(kivo::entry_is_directory(DT_DIR, tree.path("missing")));
    EXPECT_FALSE(kivo::entry_is_directory(DT_LNK, tree.path("d")));
}

// ---- Failures ----------------------------------------------------------------------------

struct FailureCase {
    const char* relative;  // under the fixture root; null passes a null path
    // The system's text for the error, as it must follow the colon on standard error.
    const char* reason;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << (c.relative ? c.relative : "null"); }

class IndexFailure : public testing::TestWithParam<FailureCase> {};

// The returned sentence is the same for every cause; the reason goes to standard error only, where
// the full line is compared.
TEST_P(IndexFailure, AnswersTheFailureSentence) {
    TempTree tree;
    tree.file("plain.c");
    // The string has to outlive the call that gets its c_str(). In the null case it stays unused,
    // because the call passes nullptr itself.
    std::string path = GetParam().relative ? tree.path(GetParam().relative) : "";
    testing::internal::CaptureStderr();
    std::string text = take(tool_function_index_source_directory(GetParam().relative ? path.c_str() : nullptr));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "Failed to index directory!");
    EXPECT_EQ(errors, std::string("Failed to open directory: ") + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, IndexFailure,
                         testing::Values(FailureCase{"missing", "No such file or directory"},
                                         FailureCase{"plain.c", "Not a directory"},
                                         FailureCase{nullptr, "Invalid argument"}));

// Builds root/<chain of long names>/ so that the chain's end has exactly `length` characters
// minus one separator and `tail` characters, and returns the chain's end.
std::string long_chain(const TempTree& tree, size_t length, size_t tail) {
    std::string path = tree.root();
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // What is left for the chain, separators included. The root has 22 characters, so for length
    // 4094 and tail 40 this is 4094 - 40 - 1 - 22 = 4031, and the chain's end has 4053.
    size_t remaining = length - tail - 1 - path.size();
    while (remaining > 0) {
        // A segment is one slash plus a name, so names stay below the limit of 255 bytes. Taking
        // 201 only while more than 255 remain leaves at least 55 for the last segment, which
        // therefore always has a name. 4031 gives 19 segments of 201 and one of 212.
        size_t segment = remaining > 255 ? 201 : remaining;
        std::string name(segment - 1, 'n');
        ::mkdirat(dir, name.c_str(), 0755);
        // Each level is opened relative to the one above, so every call handles a single short
        // name however long the path has grown.
        int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
        path += "/" + name;
        remaining -= segment;
    }
    ::close(dir);
    return path;
}

// The parameter is the length of the deepest directory's full path, without the terminating zero.
class LongPath : public testing::TestWithParam<size_t> {};

// A directory whose path has 4094 or 4095 characters: its entries' paths need more than the
// limit, and a cut path would name the directory itself.
TEST_P(LongPath, EntriesBeyondTheLimitAddNothingAndEndTheWalk) {
    TempTree tree;
    // The starting directory is 41 characters shorter, 4053 or 4054, so it can still be opened by
    // its path.
    std::string start = long_chain(tree, GetParam(), 40);
    std::string name(40, 'd');
    int start_dir = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start_dir, 0);
    ASSERT_EQ(::mkdirat(start_dir, name.c_str(), 0755), 0);
    // The entries below are created through this descriptor. Even at 4094, adding "/x" makes 4096
    // characters, and Linux accepts at most 4095 before the terminating zero.
    int deepest = ::openat(start_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ((start + "/" + name).size(), GetParam());
    ::mkdirat(deepest, "x", 0755);
    ::close(::openat(deepest, "a.c", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ::close(deepest);
    ::close(start_dir);

    testing::internal::CaptureStderr();
    std::string text = take(index_directory(start.c_str()));
    std::string errors = testing::internal::GetCapturedStderr();
    // The outer pair is the starting directory and the inner one the directory with the
    // 40-character name. The subdirectory x would add a third pair and a.c an object.
    EXPECT_EQ(text, "[ [ ] ]");
    // Two entries have over-long paths, but exactly one message may appear.
    EXPECT_EQ(errors, "Failed to open directory: File name too long\n");
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongPath, testing::Values(size_t{4094}, size_t{4095}));

// ---- Dispatch ----------------------------------------------------------------------------

std::string dispatched_content(const char* arguments) {
    // The arguments are pasted into the text as they are, so the caller must pass a complete JSON
    // value, quotes and escapes included.
    kivo::Json call(json_tokener_parse(
        (std::string(R"([{"id":"c1","type":"function","function":{"name":"index_source_directory","arguments":)") +
         arguments + "}}]")
            .c_str()));
    kivo::Json results(tools_execute(call.get()));
    json_object* content = nullptr;
    // A wrong number of results or a missing content member gives a marker text, so the caller's
    // comparison fails instead of reading a null value.
    if (json_object_array_length(results.get()) != 1 ||
        !json_object_object_get_ex(json_object_array_get_idx(results.get(), 0), "content", &content))
        return "<no content>";
    return json_object_get_string(content);
}

TEST(IndexDispatch, RowRunsTheHandler) {
    TempTree tree;
    tree.file("a.go");
    kivo::Json arguments(json_object_new_object());
    json_object_object_add(arguments.get(), "path", json_object_new_string(tree.root().c_str()));
    // A tool call carries its arguments as a string that itself contains JSON. The object is
    // therefore turned into text, and that text is encoded once more as a JSON string.
    kivo::Json quoted(json_object_new_string(json_object_to_json_string(arguments.get())));
    testing::internal::CaptureStderr();
    std::string content = dispatched_content(json_object_to_json_string(quoted.get()));
    // A JSON null for the path must end in the handler's own failure sentence, as a null pointer
    // does in the direct call.
    std::string null_content = dispatched_content(R"("{\"path\": null}")");
    testing::internal::GetCapturedStderr();
    // Comparing with a direct call shows that the dispatcher hands on a short index text
    // unchanged.
    EXPECT_EQ(content, take(index_directory(tree.root().c_str())));
    EXPECT_EQ(null_content, "Failed to index directory!");
}

}  // namespace

// After every test: SQLite's heap back at its baseline and no descriptor left open, which
// catches a leaked connection, statement, pipe or FILE.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

int open_descriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

class LeakCheck : public testing::EmptyTestEventListener {
    sqlite3_int64 memory_before_ = 0;
    int descriptors_before_ = 0;

    void OnTestStart(const testing::TestInfo&) override {
        memory_before_ = sqlite3_memory_used();
        descriptors_before_ = open_descriptors();
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        if (info.result()->Skipped()) return;
        EXPECT_EQ(sqlite3_memory_used(), memory_before_) << "SQLite memory leaked by " << info.name();
        EXPECT_EQ(open_descriptors(), descriptors_before_) << "descriptor leaked by " << info.name();
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    return true;
}();

}  // namespace

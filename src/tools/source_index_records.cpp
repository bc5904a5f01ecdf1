// The process-wide table of indexed file records, file_list and file_count, and get_file_info,
// which fills the next record from stat. The table is static storage for the whole process:
// nothing here allocates, and nothing returned here needs freeing.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "kivopylib.h"
#include "tools/source_index.hpp"
#include "util/local_time.hpp"

// Declared with C linkage and default visibility in the public header.
file_info file_list[20000];
int64_t file_count = 0;

namespace {

constexpr int64_t kCapacity = static_cast<int64_t>(std::size(file_list));

}  // namespace

namespace kivo {

bool fill_file_record(const char* path, file_info& record) {
    struct stat status {};
    if (!path || ::stat(path, &status) != 0) return false;
    std::snprintf(record.name, sizeof record.name, "%s", path);
    kivo::format_local_time(status.st_mtime, record.modification_date);
    kivo::format_local_time(status.st_ctime, record.creation_date);
    std::snprintf(record.type, sizeof record.type, "%s", S_ISDIR(status.st_mode) ? "directory" : "file");
    record.size = static_cast<int64_t>(status.st_size);
    return true;
}

const file_info* store_file_record(const char* path, file_info& spare) {
    // Past the table's end the record still describes the file, it just is not kept.
    bool full = file_count < 0 || file_count >= kCapacity;
    file_info& slot = full ? spare : file_list[file_count];
    if (!fill_file_record(path, slot)) return nullptr;
    if (!full) ++file_count;
    return &slot;
}

}  // namespace kivo

KIVO_API void get_file_info(const char* path) {
    file_info spare;
    (void)kivo::store_file_record(path, spare);
}

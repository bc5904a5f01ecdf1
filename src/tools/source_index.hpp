// Internal pieces of the source directory index shared by the walk, the record table and the
// unit tests.
#pragma once

#include <string>

#include "kivopylib.h"

namespace kivo {

// Fills record from stat of path (links followed); false, with record untouched, when stat fails.
bool fill_file_record(const char* path, file_info& record);

// Stores the record of path in the next slot of file_list and returns that slot; once the table
// is full the record goes into spare instead and file_count stays. Null when stat fails.
const file_info* store_file_record(const char* path, file_info& spare);

// Whether the walk descends an entry: the kind the directory reported, or lstat of the entry
// path when the file system reports no kind (so a link is never followed).
bool entry_is_directory(unsigned char kind, const std::string& path);

}  // namespace kivo

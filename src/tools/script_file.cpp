// The temporary program files of the command tools. Keeps nothing between calls; each
// ScriptFile removes the file it created.
#include "tools/script_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kivo {

ScriptFile::ScriptFile(std::string path_template, int suffix_length)
    : path_(std::move(path_template)), suffix_length_(suffix_length) {}

ScriptFile::~ScriptFile() {
    if (created_) (void)::unlink(path_.c_str());
}

ScriptFile::Outcome ScriptFile::write(std::string_view text) {
    const int fd = ::mkostemps(path_.data(), suffix_length_, O_CLOEXEC);
    if (fd < 0) return Outcome::not_created;
    created_ = true;
    FILE* stream = ::fdopen(fd, "w");
    if (!stream) {
        ::close(fd);
        return Outcome::no_stream;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool closed = std::fclose(stream) == 0;
    return written && closed ? Outcome::written : Outcome::write_failed;
}

}  // namespace kivo

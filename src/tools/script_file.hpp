// A temporary file that holds a program for a child to run (a Python source, a shell command too
// long for an argument): created exclusively with mode 0600 and removed when its owner goes.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

class ScriptFile {
public:
    enum class Outcome { written, not_created, no_stream, write_failed };

    // path_template ends in six X characters and then suffix_length more characters.
    ScriptFile(std::string path_template, int suffix_length);
    ~ScriptFile();
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    // Creates the file and writes text, whole and nothing added. A file cut short is reported,
    // since it must not run.
    Outcome write(std::string_view text);
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    int suffix_length_;
    bool created_ = false;
};

}  // namespace kivo

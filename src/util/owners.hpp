// RAII owners for the C resources the module uses, one per resource kind, and the helper that
// hands texts to C callers. Keeps nothing between calls.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#include <dirent.h>
#include <json-c/json.h>
#include <sqlite3.h>

namespace kivo {

template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Release(p);
    }
};

// fclose and pclose report a status that an owner has nowhere to put; callers that need it
// release the handle themselves.
inline void close_file(FILE* f) noexcept { (void)std::fclose(f); }
inline void close_pipe(FILE* f) noexcept { (void)::pclose(f); }
inline void close_dir(DIR* d) noexcept { (void)::closedir(d); }
inline void free_bytes(void* p) noexcept { std::free(p); }
inline void put_json(json_object* j) noexcept { (void)json_object_put(j); }

using Json = std::unique_ptr<json_object, Releaser<put_json>>;
using Curl = std::unique_ptr<CURL, Releaser<curl_easy_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, Releaser<curl_slist_free_all>>;
using Db = std::unique_ptr<sqlite3, Releaser<sqlite3_close>>;
using Stmt = std::unique_ptr<sqlite3_stmt, Releaser<sqlite3_finalize>>;
using File = std::unique_ptr<FILE, Releaser<close_file>>;
using Pipe = std::unique_ptr<FILE, Releaser<close_pipe>>;
using Dir = std::unique_ptr<DIR, Releaser<close_dir>>;
using CText = std::unique_ptr<char, Releaser<free_bytes>>;
using SqliteText = std::unique_ptr<char, Releaser<sqlite3_free>>;

// A file descriptor (a pipe end, a file opened with open()); -1 holds none.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) (void)::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A malloc'd copy that a C caller releases with free(); null when memory runs out.
char* to_c_text(std::string_view text) noexcept;

// Adds child under key; the object takes the child's reference only on success, so a failed
// add releases it here instead of leaking it. flags are json-c's JSON_C_OBJECT_ADD_* flags.
bool add_member(json_object* object, const char* key, Json child, unsigned flags = 0) noexcept;
// Appends child to array with the same ownership rule.
bool append_element(json_object* array, Json child) noexcept;

}  // namespace kivo

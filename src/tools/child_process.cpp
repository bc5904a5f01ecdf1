// Spawning the tools' children and waiting for them. Keeps nothing between calls; a
// ChildProcess owns its child until it is reaped, and the descriptor that tells its end.
#include "tools/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kivo {
namespace {

// The variables the module reads its API key from.
constexpr std::string_view kKeyVariables[] = {"KIVO_KEY", "OPENAI_API_KEY"};
constexpr const char* kSeeKeySwitch = "KIVO_TOOLS_SEE_KEY";

// Without a descriptor for the child's end, its end is looked for this often.
constexpr int kEndCheckMs = 20;

bool names_key(const char* entry) {
    const std::string_view text(entry);
    for (std::string_view name : kKeyVariables)
        if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text[name.size()] == '=')
            return true;
    return false;
}

// Python ignores these two for itself; a child that inherits the ignoring sees write errors
// where a pipeline's reader has gone (`yes | head`) instead of ending quietly.
constexpr int kSignalsToDefault[] = {SIGPIPE, SIGXFSZ};

class SpawnSetup {
public:
    SpawnSetup() {
        actions_ready_ = posix_spawn_file_actions_init(&actions_) == 0;
        attributes_ready_ = posix_spawnattr_init(&attributes_) == 0;
    }
    ~SpawnSetup() {
        if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
        if (attributes_ready_) posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(const SpawnRequest& request) {
        if (!actions_ready_ || !attributes_ready_) return ENOMEM;
        const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
        const int sources[] = {request.input, request.output, request.error};
        for (int i = 0; i < 3; ++i)
            if (sources[i] >= 0)
                if (int error = posix_spawn_file_actions_adddup2(&actions_, sources[i], targets[i])) return error;
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int number : kSignalsToDefault) sigaddset(&defaults, number);
        for (int number : request.default_signals) sigaddset(&defaults, number);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (request.own_group) flags |= POSIX_SPAWN_SETPGROUP;
        if (int error = posix_spawnattr_setsigmask(&attributes_, &none)) return error;
        if (int error = posix_spawnattr_setsigdefault(&attributes_, &defaults)) return error;
        if (int error = posix_spawnattr_setpgroup(&attributes_, 0)) return error;
        return posix_spawnattr_setflags(&attributes_, flags);
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
};

// The members of a process group by the process file system's status lines ("pid (name)
// state ppid pgrp ..."; the name may hold anything, so the fields are counted from its closing
// parenthesis). Zombies, which may wait long for a reaper, are not counted; stopped ones are.
struct GroupMembers {
    int running = 0;
    int stopped = 0;
    bool known = true;
};

GroupMembers group_members(pid_t group) noexcept {
    GroupMembers members;
    Dir processes(::opendir("/proc"));
    if (!processes) {
        members.known = false;
        return members;
    }
    char status[512];
    while (const dirent* entry = ::readdir(processes.get())) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[sizeof "/proc//stat" + sizeof entry->d_name];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        Fd file(::open(path, O_RDONLY | O_CLOEXEC));
        if (!file) continue;
        const ssize_t got = ::read(file.get(), status, sizeof status - 1);
        if (got <= 0) continue;
        status[got] = '\0';
        const char* name_end = std::strrchr(status, ')');
        char state = 0;
        long parent = 0;
        long member_of = 0;
        if (!name_end || std::sscanf(name_end + 1, " %c %ld %ld", &state, &parent, &member_of) != 3) continue;
        if (member_of != group || state == 'Z' || state == 'X') continue;
        if (state == 'T')
            ++members.stopped;
        else
            ++members.running;
    }
    return members;
}

}  // namespace

std::vector<char*> tool_environment() {
    const char* see_key = std::getenv(kSeeKeySwitch);
    const bool keep_keys = see_key && std::strcmp(see_key, "1") == 0;
    std::vector<char*> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        if (keep_keys || !names_key(*entry)) entries.push_back(*entry);
    entries.push_back(nullptr);
    return entries;
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || reaped_) return;
    signal(SIGKILL);
    (void)reap();
}

int ChildProcess::spawn(const SpawnRequest& request) {
    if (pid_ > 0 || request.argv.empty()) return EINVAL;
    try {
        SpawnSetup setup;
        if (int error = setup.prepare(request)) return error;
        std::vector<char*> arguments;
        for (const std::string& argument : request.argv) arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        std::vector<char*> environment = tool_environment();
        pid_t pid = -1;
        if (int error = posix_spawn(&pid, arguments[0], setup.actions(), setup.attributes(), arguments.data(),
                                    environment.data()))
            return error;
        pid_ = pid;
        own_group_ = request.own_group;
    } catch (...) {
        return ENOMEM;
    }
#ifdef SYS_pidfd_open
    // Kernels before 5.3 have no such descriptor; the end is then looked for at intervals.
    const long notice = ::syscall(SYS_pidfd_open, pid_, 0);
    if (notice >= 0) exit_notice_.reset(static_cast<int>(notice));
#endif
    return 0;
}

bool ChildProcess::ended_now() noexcept {
    if (ended_ || reaped_) return true;
    siginfo_t info;
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        ended_ = info.si_pid != 0;
    } else if (errno == ECHILD) {
        // The host reaps its children itself (SIGCHLD ignored): the child is gone, its status
        // unknown.
        ended_ = reaped_ = true;
    }
    return ended_;
}

bool ChildProcess::wait_end(int timeout_ms) {
    if (pid_ <= 0 || ended_now()) return true;
    if (timeout_ms <= 0) return false;
    if (exit_notice_) {
        pollfd notice{exit_notice_.get(), POLLIN, 0};
        if (::poll(&notice, 1, timeout_ms) < 0) return false;
    } else if (::poll(nullptr, 0, std::min(timeout_ms, kEndCheckMs)) < 0) {
        return false;
    }
    return ended_now();
}

void ChildProcess::signal(int number) noexcept {
    if (pid_ <= 0) return;
    if (own_group_)
        (void)::kill(-pid_, number);
    else if (!reaped_)
        (void)::kill(pid_, number);
}

bool ChildProcess::group_alive() const noexcept {
    if (pid_ <= 0 || !own_group_) return false;
    if (::kill(-pid_, 0) != 0 && errno != EPERM) return false;
    // The group also counts its zombies, which may wait long for a reaper.
    const GroupMembers members = group_members(pid_);
    return !members.known || members.running + members.stopped > 0;
}

bool ChildProcess::group_suspended() const noexcept {
    return pid_ > 0 && own_group_ && group_members(pid_).stopped > 0;
}

int ChildProcess::reap() noexcept {
    if (pid_ <= 0 || reaped_) return status_;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
    ended_ = true;
    status_ = got == pid_ ? status : 0;
    return status_;
}

}  // namespace kivo

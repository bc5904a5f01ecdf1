// The directories a walk is inside at the moment, by device and inode, so that a symbolic link
// (or a bind mount) leading back to one of them is not walked again: the walk would go round
// without end. Owned by the walk; holds no system resource.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kivo {

class DirectoryChain {
public:
    // Enters the directory open as fd; false, leaving the chain as it was, when fd cannot be
    // examined or is a directory the walk is already inside.
    bool enter(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return false;
        const Id id{status.st_dev, status.st_ino};
        if (std::find(path_.begin(), path_.end(), id) != path_.end()) return false;
        path_.push_back(id);
        return true;
    }
    void leave() noexcept { path_.pop_back(); }

private:
    using Id = std::pair<dev_t, ino_t>;
    std::vector<Id> path_;
};

// Enters a directory for as long as the walk is inside it.
class ChainStep {
public:
    ChainStep(DirectoryChain& chain, int fd) : chain_(chain), entered_(chain.enter(fd)) {}
    ChainStep(const ChainStep&) = delete;
    ChainStep& operator=(const ChainStep&) = delete;
    ~ChainStep() {
        if (entered_) chain_.leave();
    }
    // False when the directory could not be entered: the walk goes round it.
    explicit operator bool() const noexcept { return entered_; }

private:
    DirectoryChain& chain_;
    bool entered_;
};

}  // namespace kivo

// The replacement allocator behind failing_allocator.hpp. glibc lets a program replace malloc
// by defining it; its own calls, libstdc++'s operator new and every shared library then come
// here, and the real work is forwarded to glibc's __libc_* entry points. Only the thread that
// opened the window is counted and failed (a loopback server thread in the same process keeps
// allocating normally). Tracked blocks live in a fixed table, so tracking never allocates.
#include "failing_allocator.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_NO_MALLOC_REPLACEMENT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_NO_MALLOC_REPLACEMENT 1
#endif

#ifdef KIVO_NO_MALLOC_REPLACEMENT

namespace failing_allocator {
bool available() noexcept { return false; }
void begin(long, bool) noexcept {}
void report_live(int) noexcept {}
void stop_failing() noexcept {}
Outcome end() noexcept { return {false, 0, 0}; }
}  // namespace failing_allocator

#else

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

constexpr size_t kSlots = size_t{1} << 18;  // far more than one operation keeps live at once
void* const kRemoved = reinterpret_cast<void*>(uintptr_t{1});

std::atomic<bool> window_open{false};
std::atomic<bool> failing{false};
pthread_t window_thread;
long fail_at = 0;
long calls = 0;
bool injected = false;
long live = 0;
void* slots[kSlots];
// With KIVO_ALLOC_TRACE set, where each tracked block was obtained, for report_live().
constexpr int kFrames = 24;
void* frames[kSlots][kFrames];
bool tracing = false;
bool classifying = false;
bool from_loader[kSlots];
long loader_live = 0;

// Where the dynamic loader's code lies: blocks it allocates (for a library that the C library
// loads, say the password database's modules after a refused first try) are its own to keep.
uintptr_t loader_start = 0;
uintptr_t loader_end = 0;

int find_loader(dl_phdr_info* info, size_t, void*) {
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "ld-linux")) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        loader_start = info->dlpi_addr + segment.p_vaddr;
        loader_end = loader_start + segment.p_memsz;
    }
    return 1;
}

bool called_by_loader() noexcept {
    void* stack[40];
    int depth = backtrace(stack, 40);
    for (int i = 2; i < depth; ++i) {
        auto address = reinterpret_cast<uintptr_t>(stack[i]);
        if (address >= loader_start && address < loader_end) return true;
    }
    return false;
}
std::atomic_flag table_lock = ATOMIC_FLAG_INIT;

struct TableGuard {
    TableGuard() noexcept { while (table_lock.test_and_set(std::memory_order_acquire)) {} }
    ~TableGuard() { table_lock.clear(std::memory_order_release); }
};

bool on_window_thread() noexcept {
    return window_open.load(std::memory_order_acquire) && pthread_equal(pthread_self(), window_thread);
}

size_t slot_of(void* p) noexcept { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15u >> 46; }

void track(void* p) noexcept {
    if (!p || !on_window_thread()) return;
    const bool loader = classifying && called_by_loader();
    TableGuard guard;
    for (size_t i = slot_of(p), probes = 0; probes < kSlots; i = (i + 1) & (kSlots - 1), ++probes) {
        if (slots[i] == nullptr || slots[i] == kRemoved) {
            slots[i] = p;
            from_loader[i] = loader;
            ++(from_loader[i] ? loader_live : live);
            if (tracing) {
                tracing = false;  // backtrace may allocate the first time
                int depth = backtrace(frames[i], kFrames);
                if (depth < kFrames) frames[i][depth] = nullptr;
                tracing = true;
            }
            return;
        }
    }
}

void untrack(void* p) noexcept {
    if (!p || !window_open.load(std::memory_order_acquire)) return;
    TableGuard guard;
    for (size_t i = slot_of(p), probes = 0; probes < kSlots && slots[i]; i = (i + 1) & (kSlots - 1), ++probes) {
        if (slots[i] == p) {
            slots[i] = kRemoved;
            --(from_loader[i] ? loader_live : live);
            return;
        }
    }
}

bool named(void* address, const char* name) noexcept {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_sname && std::strcmp(info.dli_sname, name) == 0;
}

// json-c 0.16's parser does not survive a refused allocation: it hashes a key copy it did not
// check (a crash inside json-c) and drops, without freeing, a value it could not add to its
// container. Its allocation points are therefore never refused: the refusal moves on to the
// next allocation outside the parser. What the module does with a parse that ran short of
// memory (errno) is unaffected; the sweep just cannot produce one.
bool inside_json_c_parser() noexcept {
    void* stack[12];
    int depth = backtrace(stack, 12);
    for (int i = 2; i < depth; ++i)
        if (named(stack[i], "json_tokener_parse_ex")) return true;
    return false;
}

// Counts the call and answers whether it is the one to refuse.
bool refuse() noexcept {
    if (!failing.load(std::memory_order_acquire) || !on_window_thread()) return false;
    if (++calls != fail_at) return false;
    if (inside_json_c_parser()) {
        ++fail_at;
        return false;
    }
    injected = true;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    if (refuse()) return nullptr;
    void* p = __libc_malloc(size);
    track(p);
    return p;
}

void* calloc(size_t count, size_t size) {
    if (refuse()) return nullptr;
    void* p = __libc_calloc(count, size);
    track(p);
    return p;
}

void* realloc(void* old, size_t size) {
    if (refuse()) return nullptr;
    void* p = __libc_realloc(old, size);
    if (p || size == 0) {
        untrack(old);
        track(p);
    }
    return p;
}

void free(void* p) {
    untrack(p);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    if (refuse()) return nullptr;
    void* p = __libc_memalign(alignment, size);
    track(p);
    return p;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** result, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *result = p;
    return 0;
}

}  // extern "C"

namespace failing_allocator {

bool available() noexcept { return true; }

void report_live(int fd) noexcept {
    TableGuard guard;
    for (size_t i = 0; i < kSlots; ++i) {
        if (!slots[i] || slots[i] == kRemoved || from_loader[i]) continue;
        int depth = 0;
        while (depth < kFrames && frames[i][depth]) ++depth;
        (void)!write(fd, "live block:\n", 12);
        backtrace_symbols_fd(frames[i], depth, fd);
    }
}

void begin(long at, bool set_loader_blocks_apart) noexcept {
    {
        TableGuard guard;
        std::memset(slots, 0, sizeof slots);
        live = 0;
        loader_live = 0;
    }
    static const bool trace_wanted = [] {
        void* warm[2];
        (void)backtrace(warm, 2);
        dl_iterate_phdr(find_loader, nullptr);
        return std::getenv("KIVO_ALLOC_TRACE") != nullptr;
    }();
    tracing = trace_wanted;
    classifying = set_loader_blocks_apart;
    fail_at = at;
    calls = 0;
    injected = false;
    window_thread = pthread_self();
    window_open.store(true, std::memory_order_release);
    failing.store(true, std::memory_order_release);
}

void stop_failing() noexcept { failing.store(false, std::memory_order_release); }

Outcome end() noexcept {
    failing.store(false, std::memory_order_release);
    window_open.store(false, std::memory_order_release);
    TableGuard guard;
    return {injected, calls, live};
}

}  // namespace failing_allocator

#endif

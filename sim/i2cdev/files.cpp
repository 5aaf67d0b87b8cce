// files.cpp - the descriptor table and the interposed open, close, dup and fcntl.
//
// A node's descriptor is a real one on a memfd of its own, so numbers never clash
// and a close the library does not see is noticed (the number then names another
// file).
#include "files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "adapters.h"
#include "bus.h"
#include "config.h"
#include "interpose.h"
#include "virtual_time.h"

namespace rq57i2c {
namespace {

// Keeps track of which descriptors stand for an emulated node, and interposes the calls that
// create, copy or close descriptors so that the record follows them. A descriptor leads to its
// memfd's inode number, and that to the OpenFile shared by its duplicates. Both maps change only
// under world_lock(), while g_marked mirrors the known descriptors so that calls on unrelated
// files can skip the lock. Because a descriptor can also be closed unseen, lookup compares the
// real inode before it trusts an entry.
constexpr std::string_view kNodePrefix = "/dev/i2c-";
constexpr int kMaxFd = 65536;

struct Files {
    std::map<uint64_t, OpenFile> by_inode;
    std::map<int, uint64_t> inode_of;  // descriptor -> its memfd
};

Files &files() {
    // Never deleted, so calls made while the process is running its destructors still find the
    // tables.
    static Files *f = new Files;
    return *f;
}
// Static storage starts out all false, which lets the interposed calls test a descriptor before
// the library's constructors have run.
std::atomic<bool> g_marked[kMaxFd];

// Needs world_lock().
void forget(int fd) {
    Files &f = files();
    auto it = f.inode_of.find(fd);
    if (it == f.inode_of.end()) return;
    const uint64_t ino = it->second;
    f.inode_of.erase(it);
    g_marked[fd].store(false, std::memory_order_release);
    // The open file lives as long as one descriptor still refers to it. After dup gave 9 from 7,
    // closing 7 keeps the address and PEC setting for 9; closing 9 then drops them.
    for (const auto &[other, i] : f.inode_of)
        if (i == ino) return;
    f.by_inode.erase(ino);
}

}  // namespace

// The range test comes first because it guards the array index. True is only a hint that the
// descriptor may be a node's; lookup under the lock decides.
bool marked(int fd) { return fd >= 0 && fd < kMaxFd && g_marked[fd].load(std::memory_order_acquire); }

bool is_node_path(const char *path) {
    return path != nullptr && std::strncmp(path, kNodePrefix.data(), kNodePrefix.size()) == 0;
}

long node_of_path(const char *path) {
    long bus = 0;
    // The order matters: the prefix test makes the pointer arithmetic valid, and config(), which
    // may read the environment and stop the process, is reached only for a well-formed node name.
    if (!is_node_path(path) || !parse_canonical_int(path + kNodePrefix.size(), bus) || !config().buses.count(bus))
        return -1;
    return bus;
}

OpenFile *lookup(int fd) {
    Files &f = files();
    auto it = f.inode_of.find(fd);
    if (it == f.inode_of.end()) return nullptr;
    struct stat64 st{};
    // Asks the real fstat64 for the memfd's own inode, since the emulated stat calls describe the
    // node instead. A failure or another inode means the number was closed or reused unseen, so
    // the stale entry goes. The pointer returned below stays good only until the entry is
    // forgotten, so use it under the lock.
    if (real_fstat64()(fd, &st) != 0 || st.st_ino != it->second) {
        forget(fd);
        return nullptr;
    }
    auto file = f.by_inode.find(it->second);
    return file == f.by_inode.end() ? nullptr : &file->second;
}

namespace {

// `copy` now names the same open file as `fd`. Needs world_lock().
void share(int fd, int copy) {
    // A copy at or above kMaxFd has no slot in g_marked, so it stays unknown here and acts as a
    // plain memfd.
    if (copy < 0 || copy >= kMaxFd || lookup(fd) == nullptr) return;
    files().inode_of[copy] = files().inode_of[fd];
    g_marked[copy].store(true, std::memory_order_release);
    trace("dup fd=%d -> %d", fd, copy);
}

// `path` must already have passed is_node_path, because the text after the prefix is parsed
// without another check. The lock is held to the end, so other threads see the tables and the mark
// change together.
int open_path(const char *path, int flags) {
    std::lock_guard<std::mutex> hold(world_lock());
    Txn txn;
    long bus = 0;
    if (!parse_canonical_int(path + kNodePrefix.size(), bus) || !open_node(bus)) {
        trace("open %s errno=%d", path, ENOENT);
        return fail(ENOENT);
    }
    const int fd = static_cast<int>(::syscall(SYS_memfd_create, "rq57sim-i2c", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0u));
    if (fd < 0) return -1;
    struct stat64 st{};
    // A descriptor that cannot be marked or identified is closed with the real close, as it has no
    // entry yet, and the caller sees EMFILE.
    if (fd >= kMaxFd || real_fstat64()(fd, &st) != 0) {
        real_close()(fd);
        return fail(EMFILE);
    }
    forget(fd);  // a number we knew, closed where we could not see it
    // Starts with address 0 and PEC off. This must follow the forget above, which would otherwise
    // remove the entries made here.
    files().by_inode[st.st_ino] = OpenFile{bus, flags & O_ACCMODE};
    files().inode_of[fd] = st.st_ino;
    g_marked[fd].store(true, std::memory_order_release);
    trace("open %s fd=%d", path, fd);
    return fd;
}

// The mode argument exists only where open(2) needs one.
int mode_arg(int flags, va_list ap) {
    // O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; a plain non-zero test
    // would read a mode that an O_DIRECTORY open never passed.
    const bool needs_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return needs_mode ? va_arg(ap, int) : 0;
}

// The memfd is always open for reading and writing; F_GETFL says how the node was opened.
int fcntl_with(int (*real)(int, int, ...), int fd, int cmd, void *arg) {
    int r = real(fd, cmd, arg);
    if (r >= 0 && cmd == F_GETFL && marked(fd)) {
        std::lock_guard<std::mutex> hold(world_lock());
        // For a node opened O_RDONLY, the memfd's O_RDWR bits are replaced by O_RDONLY and the
        // other status flags stay as they are.
        if (const OpenFile *file = lookup(fd)) r = (r & ~O_ACCMODE) | file->access_mode;
    }
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && marked(fd)) {
        std::lock_guard<std::mutex> hold(world_lock());
        share(fd, r);
    }
    return r;
}

void forget_range(unsigned first, unsigned last) {
    std::lock_guard<std::mutex> hold(world_lock());
    // The kMaxFd bound also ends the loop when `last` is ~0u, where fd <= last would hold forever.
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(kMaxFd); ++fd)
        if (marked(static_cast<int>(fd))) {
            forget(static_cast<int>(fd));
            trace("close fd=%u", fd);
        }
}

}  // namespace
}  // namespace rq57i2c

using namespace rq57i2c;

// Body shared by the open variants: node paths first, then adapter name files, then the real call.
// The prefix is absolute, so openat's dirfd plays no part for a node. The variadic mode is read
// only when the flags call for it and is otherwise passed as 0.
#define OPEN_BODY(real, ...)                                          \
    if (is_node_path(path)) return bus_thread(), open_path(path, flags); \
    if (int fd = -1; open_adapter_name(path, flags, fd)) return fd;      \
    va_list ap;                                                       \
    va_start(ap, flags);                                              \
    const int mode = mode_arg(flags, ap);                             \
    va_end(ap);                                                       \
    return real()(__VA_ARGS__, flags, mode);

EMU_EXPORT int open(const char *path, int flags, ...) { OPEN_BODY(real_open, path) }
EMU_EXPORT int open64(const char *path, int flags, ...) { OPEN_BODY(real_open64, path) }
EMU_EXPORT int openat(int dirfd, const char *path, int flags, ...) { OPEN_BODY(real_openat, dirfd, path) }
EMU_EXPORT int openat64(int dirfd, const char *path, int flags, ...) { OPEN_BODY(real_openat64, dirfd, path) }

// _FORTIFY_SOURCE builds call these when the flags are not known at compile time.
EMU_EXPORT int __open_2(const char *path, int flags) { return open(path, flags); }
EMU_EXPORT int __open64_2(const char *path, int flags) { return open64(path, flags); }
EMU_EXPORT int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
EMU_EXPORT int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

EMU_EXPORT int close(int fd) {
    if (marked(fd)) {
        std::lock_guard<std::mutex> hold(world_lock());
        // Forgotten before the real close: afterwards another thread could be given the same
        // number for a new node, and this would erase that thread's entry.
        forget(fd);
        trace("close fd=%d", fd);
    }
    return real_close()(fd);
}

EMU_EXPORT int close_range(unsigned first, unsigned last, int flags) {
    const int r = real_close_range() ? real_close_range()(first, last, flags)
                                     : static_cast<int>(::syscall(SYS_close_range, first, last, flags));
    // With CLOSE_RANGE_CLOEXEC the descriptors stay open and are only flagged for exec, so their
    // entries must stay too.
    if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC)) forget_range(first, last);
    return r;
}

EMU_EXPORT void closefrom(int lowfd) {
    if (real_closefrom())
        real_closefrom()(lowfd);
    else
        ::syscall(SYS_close_range, static_cast<unsigned>(lowfd), ~0u, 0);
    if (lowfd >= 0) forget_range(static_cast<unsigned>(lowfd), ~0u);
}

EMU_EXPORT int dup(int fd) {
    const int r = real_dup()(fd);
    if (r >= 0 && marked(fd)) {
        std::lock_guard<std::mutex> hold(world_lock());
        share(fd, r);
    }
    return r;
}

EMU_EXPORT int dup3(int fd, int copy, int flags) {
    const int r = real_dup3()(fd, copy, flags);
    // `copy` is tested as well, because an ordinary file duplicated onto a node's descriptor
    // closes the node there; share then adds nothing.
    if (r >= 0 && (marked(fd) || marked(copy))) {
        std::lock_guard<std::mutex> hold(world_lock());
        forget(copy);  // dup3 closed what `copy` named
        share(fd, copy);
    }
    return r;
}

EMU_EXPORT int dup2(int fd, int copy) {
    const int r = real_dup2()(fd, copy);
    // dup2 onto the same number changes nothing, and forgetting it would lose a live node. dup3
    // needs no such test, as it fails when both numbers are equal.
    if (r >= 0 && fd != copy && (marked(fd) || marked(copy))) {
        std::lock_guard<std::mutex> hold(world_lock());
        forget(copy);
        share(fd, copy);
    }
    return r;
}

EMU_EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_with(real_fcntl(), fd, cmd, arg);
}

EMU_EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_with(real_fcntl64() ? real_fcntl64() : real_fcntl(), fd, cmd, arg);
}

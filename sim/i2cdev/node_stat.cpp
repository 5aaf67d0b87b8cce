// node_stat.cpp - each emulated /dev/i2c-N is a character device, major 89 (the
// kernel's i2c-dev) and minor N, to every call that looks at it by name or by
// descriptor: stat, lstat, fstat, fstatat, statx (and their 64-bit forms), access,
// faccessat and euidaccess. It reads and writes for its owner and group, who are
// the process's own, and lives on the device of the real /dev.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "bus.h"
#include "files.h"
#include "interpose.h"

namespace rq57i2c {
namespace {

// Shared by st_rdev and by statx's separate major field, so that both report the same device.
constexpr unsigned kI2cDevMajor = 89;

// These are used in this file alone; real_fstat() and real_fstat64() come from interpose.h.
REAL(stat, int (*)(const char *, struct stat *))
REAL(stat64, int (*)(const char *, struct stat64 *))
REAL(lstat, int (*)(const char *, struct stat *))
REAL(lstat64, int (*)(const char *, struct stat64 *))
REAL(fstatat, int (*)(int, const char *, struct stat *, int))
REAL(fstatat64, int (*)(int, const char *, struct stat64 *, int))
REAL(statx, int (*)(int, const char *, int, unsigned, struct statx *))
REAL(access, int (*)(const char *, int))
REAL(faccessat, int (*)(int, const char *, int, int))
REAL(euidaccess, int (*)(const char *, int))

// The node that `path`, taken from `dirfd` as the *at calls do, names; -1 for none.
// A relative name counts when the folder it is taken from is /dev.
long node_at(int dirfd, const char *path) {
    // -1 sends the caller on to the real function, which then deals with the null itself.
    if (opaque(path) == nullptr) return -1;
    // Declared out here because path may point into it until the lookup at the end.
    std::string full;
    if (path[0] == '/') {
        if (!is_node_path(path)) return -1;
    } else {
        // This comes before the system calls below, so that other relative names cost just a
        // string compare.
        if (std::strncmp(path, "i2c-", 4) != 0) return -1;
        char dir[4096];
        ssize_t n = -1;
        if (dirfd == AT_FDCWD) {
            n = getcwd(dir, sizeof dir) != nullptr ? static_cast<ssize_t>(std::strlen(dir)) : -1;
        } else {
            // readlink adds no terminating zero, which is why the result is compared by length and
            // bytes.
            const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
            n = readlink(link.c_str(), dir, sizeof dir - 1);
        }
        // The folder must be exactly /dev: "/dev/shm" has n = 8 and is turned away, and so is a
        // failed call with n = -1.
        if (n != 4 || std::memcmp(dir, "/dev", 4) != 0) return -1;
        // With /dev as the folder, "i2c-1" becomes "/dev/i2c-1".
        full = std::string("/dev/") + path;
        path = full.c_str();
    }
    // The lock is not recursive, so no caller may hold it already.
    std::lock_guard<std::mutex> hold(world_lock());
    return node_of_path(path);
}

// Gives the bus behind a descriptor, or -1 so that the caller uses the real function. The mark is
// tested without the lock, and lookup() then decides under it; the bus is read before the lock is
// released.
long node_of_fd(int fd) {
    if (!marked(fd)) return -1;
    std::lock_guard<std::mutex> hold(world_lock());
    const OpenFile *file = lookup(fd);
    return file != nullptr ? file->bus : -1;
}

// Serves stat and stat64 alike; real must be the by-name function for the same structure. It looks
// at /dev first and then replaces what makes a node differ from that folder.
template <class St>
int as_node(long bus, St *st, int (*real)(const char *, St *)) {
    // The answer is made up here, so a null buffer has to be refused here as well.
    if (opaque(st) == nullptr) return fail(EFAULT);
    // Fields not set below, such as the device and the times, keep the values of /dev. A failure
    // returns with the errno of the real call.
    if (const int r = real("/dev", st); r != 0) return r;
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(kI2cDevMajor, static_cast<unsigned>(bus));
    // The same sum gives d_ino in listing.cpp, so a listing and a stat of one node agree on its
    // inode.
    st->st_ino = kNodeInodeBase + static_cast<ino_t>(bus);
    st->st_nlink = 1;
    // Read at each call, so a change of the effective ids shows in the next answer.
    st->st_uid = geteuid();
    st->st_gid = getegid();
    st->st_size = 0;
    st->st_blocks = 0;
    st->st_blksize = 4096;
    return 0;
}

// Mode 0660 has no execute bit: R_OK | W_OK and F_OK pass, while R_OK | X_OK fails with EACCES.
int access_node(int mode) { return (mode & X_OK) != 0 ? fail(EACCES) : 0; }

}  // namespace
}  // namespace rq57i2c

using namespace rq57i2c;

// Bus 0 is a valid node, so the test is >= 0 and not > 0.
EMU_EXPORT int stat(const char *path, struct stat *st) {
    const long bus = node_at(AT_FDCWD, path);
    return bus >= 0 ? as_node(bus, st, real_stat()) : real_stat()(path, st);
}

EMU_EXPORT int stat64(const char *path, struct stat64 *st) {
    const long bus = node_at(AT_FDCWD, path);
    return bus >= 0 ? as_node(bus, st, real_stat64()) : real_stat64()(path, st);
}

// A node is no link, so it gets the same answer as from stat(); other paths keep the real lstat().
EMU_EXPORT int lstat(const char *path, struct stat *st) {
    const long bus = node_at(AT_FDCWD, path);
    return bus >= 0 ? as_node(bus, st, real_stat()) : real_lstat()(path, st);
}

EMU_EXPORT int lstat64(const char *path, struct stat64 *st) {
    const long bus = node_at(AT_FDCWD, path);
    return bus >= 0 ? as_node(bus, st, real_stat64()) : real_lstat64()(path, st);
}

// as_node() looks at /dev by name, so it is given real_stat() even though the caller has a
// descriptor.
EMU_EXPORT int fstat(int fd, struct stat *st) {
    const long bus = node_of_fd(fd);
    return bus >= 0 ? as_node(bus, st, real_stat()) : real_fstat()(fd, st);
}

EMU_EXPORT int fstat64(int fd, struct stat64 *st) {
    const long bus = node_of_fd(fd);
    return bus >= 0 ? as_node(bus, st, real_stat64()) : real_fstat64()(fd, st);
}

// With AT_EMPTY_PATH and an empty path the call is about dirfd itself, as in fstat(). The null
// check comes before path[0] is read.
EMU_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    const bool empty = (flags & AT_EMPTY_PATH) != 0 && opaque(path) != nullptr && path[0] == '\0';
    const long bus = empty ? node_of_fd(dirfd) : node_at(dirfd, path);
    return bus >= 0 ? as_node(bus, st, real_stat()) : real_fstatat()(dirfd, path, st, flags);
}

EMU_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
    const bool empty = (flags & AT_EMPTY_PATH) != 0 && opaque(path) != nullptr && path[0] == '\0';
    const long bus = empty ? node_of_fd(dirfd) : node_at(dirfd, path);
    return bus >= 0 ? as_node(bus, st, real_stat64()) : real_fstatat64()(dirfd, path, st, flags);
}

// For a node the caller's mask and flags do not change the answer: the basic fields are filled in
// each time.
EMU_EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *stx) {
    const bool empty = (flags & AT_EMPTY_PATH) != 0 && opaque(path) != nullptr && path[0] == '\0';
    const long bus = empty ? node_of_fd(dirfd) : node_at(dirfd, path);
    if (bus < 0) return real_statx()(dirfd, path, flags, mask, stx);
    if (opaque(stx) == nullptr) return fail(EFAULT);
    if (const int r = real_statx()(AT_FDCWD, "/dev", 0, STATX_BASIC_STATS, stx); r != 0) return r;
    // Tells the caller that the basic fields are valid and that no birth time is given.
    stx->stx_mask = STATX_BASIC_STATS & ~STATX_BTIME;
    stx->stx_mode = S_IFCHR | 0660;
    // statx has separate major and minor fields, so makedev is not needed here.
    stx->stx_rdev_major = kI2cDevMajor;
    stx->stx_rdev_minor = static_cast<uint32_t>(bus);
    stx->stx_ino = kNodeInodeBase + static_cast<uint64_t>(bus);
    stx->stx_nlink = 1;
    stx->stx_uid = geteuid();
    stx->stx_gid = getegid();
    stx->stx_size = 0;
    stx->stx_blocks = 0;
    stx->stx_blksize = 4096;
    return 0;
}

EMU_EXPORT int access(const char *path, int mode) {
    return node_at(AT_FDCWD, path) >= 0 ? access_node(mode) : real_access()(path, mode);
}

EMU_EXPORT int euidaccess(const char *path, int mode) {
    return node_at(AT_FDCWD, path) >= 0 ? access_node(mode) : real_euidaccess()(path, mode);
}

// Another name for euidaccess(), passed through the wrapper above so that nodes are seen here too.
EMU_EXPORT int eaccess(const char *path, int mode) { return euidaccess(path, mode); }

// For a node the flags make no difference; they matter to the real call.
EMU_EXPORT int faccessat(int dirfd, const char *path, int mode, int flags) {
    return node_at(dirfd, path) >= 0 ? access_node(mode) : real_faccessat()(dirfd, path, mode, flags);
}

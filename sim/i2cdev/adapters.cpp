// adapters.cpp - the name file of each emulated adapter: open and fopen of
// "FOLDER/i2c-N/name" read kAdapterName from a memfd of its own, opened read-only.
#include "adapters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "bus.h"
#include "config.h"
#include "interpose.h"

namespace rq57i2c {
namespace {

REAL(fopen, FILE *(*)(const char *, const char *))
REAL(fopen64, FILE *(*)(const char *, const char *))

// The emulated bus whose name file `path` is, or -1. Needs world_lock().
long adapter_of_name_path(std::string_view path) {
    constexpr std::string_view kEntry = "/i2c-", kName = "/name";
    for (std::string_view folder : kAdapterFolders) {
        if (path.substr(0, folder.size()) != folder) continue;
        std::string_view rest = path.substr(folder.size());
        // At least one character must stand between the two fixed parts. For "/i2c-1/name" the
        // rest is 11 long against 5 + 5, and the cut below leaves "1".
        if (rest.substr(0, kEntry.size()) != kEntry || rest.size() <= kEntry.size() + kName.size() ||
            rest.substr(rest.size() - kName.size()) != kName)
            continue;
        rest = rest.substr(kEntry.size(), rest.size() - kEntry.size() - kName.size());
        long bus = 0;
        if (parse_canonical_int(rest, bus) && config().buses.count(bus)) return bus;
    }
    return -1;
}

// A read-only descriptor of a file holding kAdapterName.
int name_file(int flags) {
    // Like the kernel's attribute, the file can only be read: a flag that writes, creates,
    // truncates or wants a directory is refused before a memfd is made.
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_DIRECTORY)) != 0) return fail(EACCES);
    const int memfd = static_cast<int>(::syscall(SYS_memfd_create, "rq57sim-adapter-name", MFD_CLOEXEC));
    if (memfd < 0) return -1;
    int fd = -1;
    if (real_write()(memfd, kAdapterName.data(), kAdapterName.size()) == static_cast<ssize_t>(kAdapterName.size())) {
        // Opening the memfd again through /proc gives a separate open file: it is read-only and
        // starts at offset 0, whereas memfd itself is writable and stands at the end of the text.
        // The contents outlive the close of memfd for as long as fd is open.
        const std::string self = "/proc/self/fd/" + std::to_string(memfd);
        fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, self.c_str(), O_RDONLY | (flags & O_CLOEXEC)));
    }
    const int err = errno;
    real_close()(memfd);
    errno = err;
    return fd;
}

// open(2)'s flags for an fopen mode: "r" reads, any other writes.
int open_flags(const char *mode) {
    // "w" and "a" need no O_CREAT or O_TRUNC here, as O_RDWR alone makes name_file() refuse them.
    int flags = (mode[0] == 'r' && std::strchr(mode, '+') == nullptr) ? O_RDONLY : O_RDWR;
    if (std::strchr(mode, 'e') != nullptr) flags |= O_CLOEXEC;
    return flags;
}

FILE *fopen_with(FILE *(*real)(const char *, const char *), const char *path, const char *mode) {
    int fd = -1;
    if (mode == nullptr || !open_adapter_name(path, open_flags(mode), fd)) return real(path, mode);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, mode);
    // On success the stream owns fd; on failure it is still ours to close, with fdopen's errno
    // kept across the close.
    if (f == nullptr) {
        const int err = errno;
        real_close()(fd);
        errno = err;
    }
    return f;
}

}  // namespace

bool names_folder(const char *path, std::string_view folder) {
    if (path == nullptr) return false;
    std::string_view p = path;
    if (p.size() > folder.size() && p.back() == '/') p.remove_suffix(1);
    return p == folder;
}

bool is_sys_path(const char *path) { return path != nullptr && std::strncmp(path, "/sys/", 5) == 0; }

bool open_adapter_name(const char *path, int flags, int &result) {
    // This test must come before the lock. config() opens the trace file with fopen while the lock
    // is held, and that call arrives here again; a path outside /sys/ turns back without locking
    // the mutex a second time.
    if (!is_sys_path(path)) return false;
    std::lock_guard<std::mutex> hold(world_lock());
    if (adapter_of_name_path(path) < 0) return false;
    result = name_file(flags);
    if (result >= 0)
        trace("open %s fd=%d", path, result);
    else
        trace("open %s errno=%d", path, errno);
    // True also when the open failed: the path was ours, so the caller reports the error and does
    // not try the real file.
    return true;
}

}  // namespace rq57i2c

using namespace rq57i2c;

EMU_EXPORT FILE *fopen(const char *path, const char *mode) { return fopen_with(real_fopen(), path, mode); }
EMU_EXPORT FILE *fopen64(const char *path, const char *mode) {
    // Where the C library offers no fopen64, the plain fopen stands in.
    return fopen_with(real_fopen64() ? real_fopen64() : real_fopen(), path, mode);
}

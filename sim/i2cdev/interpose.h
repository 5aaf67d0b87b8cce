// interpose.h - the emulation's view of the functions it stands in for: each
// real_NAME() is the next definition of NAME (the C library's), found once.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

// C linkage keeps the name unmangled, and default visibility puts it in the dynamic symbol table
// even in a build that hides symbols. An exported function needs both to be found in place of the
// C library's.
#define EMU_EXPORT extern "C" __attribute__((visibility("default")))

namespace rq57i2c {

// RTLD_NEXT starts the search after the object that holds this code, so a wrapper gets the
// definition behind it and does not call itself. dlsym gives null for a name that no later object
// defines.
template <class Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
// REAL(close, int (*)(int)) makes the type close_fn and the function real_close(), which returns
// the pointer, hence the double call real_close()(fd). The type is taken as __VA_ARGS__ because
// its commas would otherwise split it into several macro arguments. The static local is set at the
// first call, under the language's own guard against concurrent initialisation.
#define REAL(name, ...)                                 \
    using name##_fn = __VA_ARGS__;                      \
    inline name##_fn real_##name() {                    \
        static name##_fn f = next<name##_fn>(#name);    \
        return f;                                       \
    }
using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
// The open functions stay variadic, since the mode follows the flags only when a file may be
// created.
REAL(open, OpenFn)
REAL(open64, OpenFn)
REAL(openat, OpenatFn)
REAL(openat64, OpenatFn)
REAL(close, int (*)(int))
REAL(fstat, int (*)(int, struct stat *))
REAL(fstat64, int (*)(int, struct stat64 *))
REAL(ioctl, int (*)(int, unsigned long, ...))
REAL(read, ssize_t (*)(int, void *, size_t))
REAL(write, ssize_t (*)(int, const void *, size_t))
REAL(pread, ssize_t (*)(int, void *, size_t, off_t))
REAL(pread64, ssize_t (*)(int, void *, size_t, off64_t))
REAL(pwrite, ssize_t (*)(int, const void *, size_t, off_t))
REAL(pwrite64, ssize_t (*)(int, const void *, size_t, off64_t))
REAL(readv, ssize_t (*)(int, const iovec *, int))
REAL(writev, ssize_t (*)(int, const iovec *, int))
REAL(preadv, ssize_t (*)(int, const iovec *, int, off_t))
REAL(preadv64, ssize_t (*)(int, const iovec *, int, off64_t))
REAL(pwritev, ssize_t (*)(int, const iovec *, int, off_t))
REAL(pwritev64, ssize_t (*)(int, const iovec *, int, off64_t))
REAL(preadv2, ssize_t (*)(int, const iovec *, int, off_t, int))
REAL(pwritev2, ssize_t (*)(int, const iovec *, int, off_t, int))
REAL(lseek, off_t (*)(int, off_t, int))
REAL(lseek64, off64_t (*)(int, off64_t, int))
REAL(dup, int (*)(int))
REAL(dup2, int (*)(int, int))
REAL(dup3, int (*)(int, int, int))
REAL(fcntl, int (*)(int, int, ...))
REAL(fcntl64, int (*)(int, int, ...))
REAL(close_range, int (*)(unsigned, unsigned, int))
REAL(closefrom, void (*)(int))
REAL(usleep, int (*)(useconds_t))
REAL(nanosleep, int (*)(const timespec *, timespec *))
REAL(clock_nanosleep, int (*)(clockid_t, int, const timespec *, timespec *))
REAL(sleep, unsigned (*)(unsigned))
REAL(select, int (*)(int, fd_set *, fd_set *, fd_set *, timeval *))
REAL(pselect, int (*)(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *))
REAL(poll, int (*)(pollfd *, nfds_t, int))
REAL(ppoll, int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *))
REAL(clock_gettime, int (*)(clockid_t, timespec *))
REAL(gettimeofday, int (*)(timeval *, void *))
REAL(time, time_t (*)(time_t *))

// The C library declares some arguments never null, yet callers pass null; this
// hides the pointer from the compiler so that a check of it stays.
template <class T>
T *opaque(T *p) {
    // The empty asm emits no instruction but claims to change p, so the compiler must drop what it
    // knew of it, a nonnull attribute included.
    asm volatile("" : "+r"(p));
    return p;
}

// Takes a positive errno value; code that holds -errno turns the sign first.
inline int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace rq57i2c

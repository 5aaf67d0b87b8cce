// user_memory.cpp - copies from and to the caller's memory that fail instead of crashing.
#include "user_memory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "interpose.h"

namespace rq57i2c {
namespace {

// A pointer the process cannot read or write gives EFAULT instead of a crash. The
// kernel checks it: process_vm_readv/writev on ourselves, or, where those calls do not
// exist (user-mode emulators), a pass through a pipe of our own. Needs world_lock().
int pipe_fds[2] = {-1, -1};  // a child of fork() makes its own

bool through_pipe(void *to, const void *from, size_t n) {
    if (pipe_fds[0] < 0 && pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    for (size_t done = 0; done < n;) {
        const size_t chunk = std::min<size_t>(n - done, 4096);  // within the pipe's buffer
        const ssize_t put = real_write()(pipe_fds[1], static_cast<const char *>(from) + done, chunk);
        if (put <= 0) return false;
        const ssize_t got = real_read()(pipe_fds[0], static_cast<char *>(to) + done, static_cast<size_t>(put));
        if (got != put) {  // a destination the process cannot write: empty the pipe for the next copy
            char drain[4096];
            real_read()(pipe_fds[0], drain, static_cast<size_t>(put - std::max<ssize_t>(got, 0)));
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

bool copy_user(void *to, const void *from, size_t n, bool from_user) {
    if (n == 0) return true;
    if ((from_user ? from : to) == nullptr) return false;
    const int saved = errno;
    iovec local{from_user ? to : const_cast<void *>(from), n}, remote{from_user ? const_cast<void *>(from) : to, n};
    const ssize_t moved = from_user ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                                    : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    const bool ok = moved == static_cast<ssize_t>(n) ||
                    (moved < 0 && (errno == ENOSYS || errno == EPERM) && through_pipe(to, from, n));
    errno = saved;
    return ok;
}

}  // namespace

bool copy_in(void *to, const void *from, size_t n) { return copy_user(to, from, n, true); }
bool copy_out(void *to, const void *from, size_t n) { return copy_user(to, from, n, false); }

void forget_copy_pipe() {
    for (int &fd : pipe_fds) {
        if (fd >= 0) real_close()(fd);
        fd = -1;
    }
}

}  // namespace rq57i2c

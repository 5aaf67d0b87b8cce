// block_file.cpp - block files, read whole and replaced through a rename.
#include "rq57host/block_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rq57host {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path
constexpr size_t kBlockSize = RQ57_CALIB_BLOCK_SIZE;

FileResult system_problem(int err) { return FileResult{FileProblem::System, err, 0}; }
FileResult problem(FileProblem p) { return FileResult{p, 0, 0}; }

// Copies `text` into `out`; false (ENAMETOOLONG) when it does not fit.
bool copy_path(char *out, const char *text) {
    const size_t n = std::strlen(text);
    if (n >= PATH_MAX) return false;
    std::memcpy(out, text, n + 1);
    return true;
}

// The folder part of `path` ("." when it has none).
void dir_of(const char *path, char *out) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(out, ".");
    } else if (slash == path) {
        std::strcpy(out, "/");
    } else {
        const size_t n = static_cast<size_t>(slash - path);
        std::memcpy(out, path, n);
        out[n] = '\0';
    }
}

const char *base_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Follows symlinks from `path` to the name a rename has to go to; `st` holds
// what is there and `exists` whether anything is.
FileResult follow_links(const char *path, char *at, struct stat &st, bool &exists) {
    if (!copy_path(at, path)) return system_problem(ENAMETOOLONG);
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        if (::lstat(at, &st) != 0) {
            if (errno != ENOENT) return system_problem(errno);
            exists = false;
            return {};
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            return {};
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlink(at, link, sizeof link - 1);
        if (n < 0) return system_problem(errno);
        link[n] = '\0';
        if (link[0] == '/') {
            std::memcpy(at, link, static_cast<size_t>(n) + 1);
        } else {
            char next[PATH_MAX];
            dir_of(at, next);
            const size_t dir_len = std::strlen(next);
            if (dir_len + 1 + static_cast<size_t>(n) >= PATH_MAX) return system_problem(ENAMETOOLONG);
            next[dir_len] = '/';
            std::memcpy(next + dir_len + 1, link, static_cast<size_t>(n) + 1);
            std::memcpy(at, next, std::strlen(next) + 1);
        }
    }
    return system_problem(ELOOP);
}

// Holds the signals that end a process by default while a temporary file
// exists, so none can end it between the file's making and its rename or
// removal; a signal that came is delivered when the scope ends.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigfillset(&held);
        constexpr int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};
        for (int sync : kSynchronous) sigdelset(&held, sync);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

private:
    sigset_t previous_;
};

// A temporary file beside `target`, removed at the end of the scope unless
// renamed. Lives only while signals are held.
class TempFile {
public:
    explicit TempFile(const char *target) {
        char dir[PATH_MAX];
        dir_of(target, dir);
        const int n = std::snprintf(name_, sizeof name_, "%s/.%s.XXXXXX", dir, base_of(target));
        if (n < 0 || static_cast<size_t>(n) >= sizeof name_) {
            err_ = ENAMETOOLONG;
            return;
        }
        fd_ = ::mkostemp(name_, O_CLOEXEC);
        made_ = fd_ >= 0;
        if (!made_) err_ = errno;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (made_ && !renamed_) ::unlink(name_);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    int fd() const { return fd_; }
    int error() const { return err_; }
    const char *name() const { return name_; }
    // Closes the file; 0 or the errno of the close.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }
    void renamed() { renamed_ = true; }
    bool made() const { return made_; }

private:
    char name_[PATH_MAX] = {};
    int fd_ = -1;
    int err_ = 0;
    bool made_ = false;
    bool renamed_ = false;
};

int write_all(int fd, const uint8_t *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

const char *file_problem_text(const FileResult &r, const char *path, char *out, size_t size) {
    if (size == 0) return out;
    switch (r.problem) {
    case FileProblem::None: std::snprintf(out, size, "%s: ok", path); break;
    case FileProblem::EmptyName: std::snprintf(out, size, "an empty file name"); break;
    case FileProblem::System: std::snprintf(out, size, "%s: %s", path, std::strerror(r.err)); break;
    case FileProblem::NotRegular: std::snprintf(out, size, "%s: not a regular file", path); break;
    case FileProblem::WrongSize:
        if (r.size < 0)
            std::snprintf(out, size, "%s: more than 96 bytes, but a calibration block is exactly 96 bytes; "
                                     "nothing was changed", path);
        else
            std::snprintf(out, size, "%s: %ld bytes, but a calibration block is exactly 96 bytes; "
                                     "nothing was changed", path, r.size);
        break;
    case FileProblem::ReadOnly: std::snprintf(out, size, "%s: the file is write-protected", path); break;
    case FileProblem::OwnerNotKept:
        std::snprintf(out, size, "%s: belongs to another owner or group, which a new file of this user "
                                 "cannot keep; nothing was changed", path);
        break;
    }
    return out;
}

FileResult read_block_file(const char *path, uint8_t *block) {
    if (path == nullptr || path[0] == '\0') return problem(FileProblem::EmptyName);
    // Looked at before it is opened: opening a FIFO or a device can wait or act.
    struct stat st {};
    if (::stat(path, &st) != 0) return system_problem(errno);
    if (!S_ISREG(st.st_mode)) return problem(FileProblem::NotRegular);
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return system_problem(errno);
    // What was opened may differ from what was looked at.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return problem(FileProblem::NotRegular);
    }
    // One byte past a block tells an exact block from a longer file.
    uint8_t bytes[kBlockSize + 1];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return system_problem(err);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != kBlockSize) return FileResult{FileProblem::WrongSize, 0, got > kBlockSize ? -1 : static_cast<long>(got)};
    std::memcpy(block, bytes, kBlockSize);
    return {};
}

FileResult BlockFileWriter::prepare(const char *path, bool force) {
    prepared_ = false;
    if (path == nullptr || path[0] == '\0') return problem(FileProblem::EmptyName);
    struct stat st {};
    bool exists = false;
    if (const FileResult r = follow_links(path, target_, st, exists); !r.ok()) return r;
    exists_ = exists;
    if (exists) {
        if (!S_ISREG(st.st_mode)) return problem(FileProblem::NotRegular);
        // Could this user have written it in place?
        if (::faccessat(AT_FDCWD, target_, W_OK, AT_EACCESS) != 0) {
            if (errno != EACCES) return system_problem(errno);
            if (st.st_uid != ::geteuid()) return system_problem(EACCES);
            if (!force) return problem(FileProblem::ReadOnly);
        }
        mode_ = st.st_mode & 07777;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
    } else {
        // A new file gets the mode any new file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~mask;
    }
    // A probe beside the target proves the folder writable and the owner keepable.
    HeldSignals held;
    TempFile probe(target_);
    if (!probe.made()) return system_problem(probe.error());
    if (exists && ::fchown(probe.fd(), uid_, gid_) != 0)
        return errno == EPERM ? problem(FileProblem::OwnerNotKept) : system_problem(errno);
    prepared_ = true;
    return {};
}

FileResult BlockFileWriter::commit(const uint8_t *block) {
    if (!prepared_) return system_problem(EINVAL);
    // What stands at the target may have changed since: look again.
    struct stat st {};
    if (::lstat(target_, &st) == 0 && !S_ISREG(st.st_mode)) return problem(FileProblem::NotRegular);
    HeldSignals held;
    TempFile temp(target_);
    if (!temp.made()) return system_problem(temp.error());
    if (const int err = write_all(temp.fd(), block, kBlockSize)) return system_problem(err);
    if (exists_ && ::fchown(temp.fd(), uid_, gid_) != 0)
        return errno == EPERM ? problem(FileProblem::OwnerNotKept) : system_problem(errno);
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(temp.fd(), mode_) != 0) return system_problem(errno);
    if (::fsync(temp.fd()) != 0) return system_problem(errno);
    if (const int err = temp.close()) return system_problem(err);
    if (::rename(temp.name(), target_) != 0) return system_problem(errno);
    temp.renamed();
    // The rename itself reaches the disk with the folder.
    char dir[PATH_MAX];
    dir_of(target_, dir);
    const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return system_problem(errno);
    const int synced = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    if (synced != 0) return system_problem(err);
    prepared_ = false;
    return {};
}

}  // namespace rq57host

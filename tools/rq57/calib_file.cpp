// calib_file.cpp - block files, read whole and written through rename.
#include "calib_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "failure.h"

namespace rq57tool {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path

[[noreturn]] void fail_errno(const std::string &path, int err) { throw Failure(path + ": " + std::strerror(err)); }

std::string dir_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symlinks to the name the block will be renamed onto. `st` holds
// what is there, `exists` whether anything is.
std::string follow_links(const std::string &path, struct stat &st, bool &exists) {
    std::string at = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) fail_errno(path, errno);
            exists = false;
            return at;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            return at;
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf - 1);
        if (n < 0) fail_errno(path, errno);
        const std::string link(buf, static_cast<size_t>(n));
        at = link[0] == '/' ? link : dir_of(at) + "/" + link;
    }
    fail_errno(path, ELOOP);
}

void write_all(int fd, const uint8_t *data, size_t size, const std::string &path) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_errno(path, errno);
        done += static_cast<size_t>(n);
    }
}

}  // namespace

CalibBlock read_block_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno(path, errno);
    // Read one byte past a block, to tell an exact block from a longer file.
    std::vector<uint8_t> bytes(RQ57_CALIB_BLOCK_SIZE + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            fail_errno(path, err);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != RQ57_CALIB_BLOCK_SIZE) {
        const std::string size = got > RQ57_CALIB_BLOCK_SIZE ? "more than 96" : std::to_string(got);
        throw Failure(path + ": " + size + " bytes, but a calibration block is exactly 96 bytes; nothing was changed");
    }
    CalibBlock block{};
    std::memcpy(block.data(), bytes.data(), block.size());
    return block;
}

BlockFileWriter::BlockFileWriter(const std::string &path) : path_(path) {
    if (path.empty()) throw Failure("an empty file name", kExitUsage);
    struct stat st {};
    bool exists = false;
    target_ = follow_links(path, st, exists);
    if (exists && !S_ISREG(st.st_mode)) throw Failure(path + ": not a regular file");
    if (exists) {
        mode_ = st.st_mode & 07777;
    } else {
        // A new file gets the mode any new file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~mask;
    }
    std::string pattern = dir_of(target_) + "/." + base_of(target_) + ".XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) fail_errno(path, errno);
    temp_ = pattern;
}

BlockFileWriter::~BlockFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void BlockFileWriter::commit(const CalibBlock &block) {
    write_all(fd_, block.data(), block.size(), path_);
    if (::fchmod(fd_, mode_) != 0) fail_errno(path_, errno);
    if (::fsync(fd_) != 0) fail_errno(path_, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_errno(path_, errno);
    // What stands at the target may have changed since: look again.
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Failure(path_ + ": not a regular file");
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail_errno(path_, errno);
    temp_.clear();  // renamed: nothing left to remove
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail_errno(path_, errno);
    const int synced = ::fsync(dir);
    const int err = errno;
    ::close(dir);
    if (synced != 0) fail_errno(path_, err);
}

}  // namespace rq57tool

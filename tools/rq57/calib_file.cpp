// calib_file.cpp - block files, read whole and written through rename.
#include "calib_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "failure.h"

namespace rq57tool {
namespace {

[[noreturn]] void fail_errno(const std::string &path, int err) {
    throw Failure(path + ": " + std::strerror(err));
}

// Closes and, unless released, removes the temporary file.
struct TempFile {
    std::string path;
    int fd = -1;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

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

void write_block_file(const std::string &path, const CalibBlock &block) {
    TempFile tmp;
    std::string pattern = path + ".XXXXXX";
    tmp.fd = ::mkstemp(pattern.data());
    if (tmp.fd < 0) fail_errno(path, errno);
    tmp.path = pattern;

    // mkstemp makes the file 0600; give it the mode an ordinary file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(tmp.fd, 0666 & ~mask);

    size_t done = 0;
    while (done < block.size()) {
        const ssize_t n = ::write(tmp.fd, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_errno(path, errno);
        done += static_cast<size_t>(n);
    }
    if (::fsync(tmp.fd) != 0) fail_errno(path, errno);
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) fail_errno(path, errno);
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) fail_errno(path, errno);
    tmp.path.clear();  // renamed: nothing left to remove
}

}  // namespace rq57tool

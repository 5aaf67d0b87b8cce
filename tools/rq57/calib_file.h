// calib_file.h - the 96-byte calibration block as a file of raw bytes, the
// same bytes the Java application stores.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>

#include "rq57/rq57.h"

namespace rq57tool {

using CalibBlock = std::array<uint8_t, RQ57_CALIB_BLOCK_SIZE>;

inline CalibBlock block_of(const RQ57_Dev_t &dev) {
    CalibBlock b{};
    std::copy(std::begin(dev.calib), std::end(dev.calib), b.begin());
    return b;
}

// Little-endian values at a byte offset of the block.
inline uint16_t block_u16(const CalibBlock &b, unsigned ofs) {
    return static_cast<uint16_t>(b[ofs] | (b[ofs + 1] << 8));
}
inline uint32_t block_u32(const CalibBlock &b, unsigned ofs) {
    return uint32_t{block_u16(b, ofs)} | (uint32_t{block_u16(b, ofs + 2)} << 16);
}

// Reads a block file. Throws Failure naming the file when it cannot be read
// or does not hold exactly 96 bytes.
CalibBlock read_block_file(const std::string &path);

// A block file about to be written. The constructor settles where the bytes
// will go before any work is done: a symlink is followed to its target; the
// target must be a regular file or a missing name in an existing folder
// (device nodes, FIFOs and directories are refused as "not a regular file");
// a temporary file is made beside it, which proves the folder writable.
// commit() writes the block there, flushes it to disk, gives it the old
// file's mode, renames it over the target and flushes the folder: the target
// is either the whole new block or untouched. Without a commit the temporary
// file goes again. Both throw Failure naming the file.
class BlockFileWriter {
public:
    explicit BlockFileWriter(const std::string &path);
    ~BlockFileWriter();
    BlockFileWriter(const BlockFileWriter &) = delete;
    BlockFileWriter &operator=(const BlockFileWriter &) = delete;

    void commit(const CalibBlock &block);
    const std::string &path() const { return path_; }

private:
    std::string path_;    // as the user named it, for messages
    std::string target_;  // where the rename goes: `path_` with symlinks followed
    std::string temp_;
    int fd_ = -1;
    unsigned mode_ = 0;
};

}  // namespace rq57tool

// calib_file.h - the 96-byte calibration block in the tool: its bytes, and
// its files through the host's.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>

#include "rq57/rq57.h"
#include "rq57host/block_file.h"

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

// The host's block files, failing with the host's words (see
// rq57host/block_file.h for the rules a replaced file follows).
CalibBlock read_block_file(const std::string &path);

// A block file about to be replaced: the constructor settles where the block
// goes, before any bus traffic; commit() replaces the file.
class BlockFileWriter {
public:
    BlockFileWriter(const std::string &path, bool force);
    void commit(const CalibBlock &block);
    const std::string &path() const { return path_; }

private:
    std::string path_;  // as the user named it, for messages
    rq57host::BlockFileWriter writer_;
};

}  // namespace rq57tool

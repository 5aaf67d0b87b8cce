// calib_file.h - the 96-byte calibration block as a file of raw bytes, the
// same bytes the Java application stores.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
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

// Writes the block atomically: a temporary file beside `path`, flushed to
// disk, then renamed over it. Either the whole new block is there or the
// old file is untouched; the temporary file never stays behind. Throws
// Failure naming the file.
void write_block_file(const std::string &path, const CalibBlock &block);

}  // namespace rq57tool

// calib_text.h - the calibration block decoded for people.
#pragma once

#include <cstdint>
#include <string>

#include "calib_file.h"

namespace rq57tool {

// Every field of the block, one per line. With freq_mhz non-zero, raw phase
// distances are also given in millimetres.
std::string describe_block(const CalibBlock &block, uint8_t freq_mhz);

// A few lines for `info`: step LSB, offset, box, DRNU check, crosstalk, bad pixels.
std::string summarize_block(const CalibBlock &block, uint8_t freq_mhz);

// The library's DRNU check on this block at this frequency, in words.
std::string drnu_check_text(const CalibBlock &block, uint8_t freq_mhz);

}  // namespace rq57tool

// cmd_calib.cpp - the calibration block: shown, saved to a file, loaded from one.
#include <cstdio>

#include "calib_text.h"
#include "commands.h"

namespace rq57tool {

int cmd_calib_show(Session &s) {
    bring_up(s, false);
    std::printf("calibration block of the sensor (96 bytes, %u MHz):\n%s", s.dev.freq_mhz,
                describe_block(block_of(s.dev), s.dev.freq_mhz).c_str());
    return 0;
}

int cmd_calib_show_file(const std::string &path) {
    const CalibBlock block = read_block_file(path);
    std::printf("calibration block %s (96 bytes):\n%s", path.c_str(), describe_block(block, 0).c_str());
    return 0;
}

int cmd_calib_save(Session &s, const std::string &path) {
    bring_up(s, false);
    write_block_file(path, block_of(s.dev));
    std::printf("calibration block written to %s\n", path.c_str());
    return 0;
}

int cmd_calib_load(Session &s, const std::string &path) {
    // A file of the wrong size is refused before any bus traffic.
    const CalibBlock block = read_block_file(path);
    bring_up(s, false);
    hand_in_block(s, block);
    std::printf("calibration block from %s sent to the sensor\n", path.c_str());
    return 0;
}

}  // namespace rq57tool

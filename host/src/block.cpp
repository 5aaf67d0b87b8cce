// block.cpp - the calibration block in and out.
#include <cstring>

#include "watch.h"

namespace rq57host {

int set_block(RQ57_Dev_t &dev, const uint8_t *bytes, size_t len, Account &account) {
    account = Account{};
    if (bytes == nullptr || len == 0 || len > sizeof dev.calib) {
        record(account, Step::Arguments, Cause::BadArgument, -1, mark_bus(), static_cast<int>(len));
        return -1;
    }
    // Through a copy: the bytes may be the block itself (a block sent again).
    uint8_t block[sizeof dev.calib] = {};
    std::memcpy(block, bytes, len);
    std::memcpy(dev.calib, block, sizeof block);
    int s = 0;
    run_step(account, Step::SendBlock, [&] { return s = RQ57_UpdateCalibData2RQ57(&dev); });
    return s != 0 || account.ok() ? s : -1;
}

int read_block(RQ57_Dev_t &dev, Account &account) {
    uint8_t before[sizeof dev.calib];
    std::memcpy(before, dev.calib, sizeof before);
    int s = 0;
    if (run_step(account, Step::ReadBlock, [&] { return s = RQ57_ReadCalibDataFromRQ57(&dev); })) return 0;
    // Values from failed reads are no calibration: keep what the block held.
    std::memcpy(dev.calib, before, sizeof before);
    return s != 0 ? s : -1;
}

}  // namespace rq57host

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
    if (const int s = refuse_if_needs_init(account)) return s;
    // Through a copy: the bytes may be the block itself (a block sent again).
    uint8_t block[sizeof dev.calib] = {};
    std::memcpy(block, bytes, len);
    uint8_t previous[sizeof dev.calib];
    std::memcpy(previous, dev.calib, sizeof previous);
    std::memcpy(dev.calib, block, sizeof block);
    int s = 0;
    if (run_step(account, Step::SendBlock, [&] { return s = RQ57_UpdateCalibData2RQ57(&dev); })) return 0;
    // All or nothing: the chip gets the block in force before back, and the
    // record names it again. Before a bring-up no block is in force: the
    // record keeps the one given, for the host to hand on.
    if (!keeper_up()) return s != 0 ? s : -1;
    std::memcpy(dev.calib, previous, sizeof previous);
    keeper_doubt(true);
    put_back(dev, account);
    return s != 0 ? s : -1;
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

// keeper.cpp - the sensor as the host set it, and putting it back.
//
// The intended state is what the host last set and the chip took: measuring
// or not, the range mode, 3D mode, the sample mode, the 2D and 3D exposures
// (the record's mirrors), the block in force (the record's block) and the
// ranging core's TOF 0x88/0x89 (what the mailbox last sent them). After any
// access that failed, a flow that timed out or one that was stopped, the chip
// is in doubt: a lost write may have left it in 2D mode, at another exposure
// or with a mailbox write landed in the wrong register. Healthy traffic is
// untouched: the put-back runs only while the chip is in doubt.
#include <cstring>
#include <iterator>

#include "rq57/rq57_regs.h"
#include "watch.h"

namespace rq57host {

Keeper keeper;

namespace {

// The ranging core registers the put-back writes, each from the record or
// from what the mailbox last sent it: 3D mode, the sample-mode set, the 3D
// and 2D exposures, the DLL settings.
constexpr uint8_t kModeRegs[] = {RQ57_TOF_MODE_SEL0, RQ57_TOF_MODE_SEL1};
constexpr uint8_t kSampleRegs[] = {RQ57_TOF_SAMPLE_0D, RQ57_TOF_SAMPLE_0E, RQ57_TOF_SAMPLE_11, RQ57_TOF_SAMPLE_2B};
constexpr uint8_t kExp3dRegs[] = {RQ57_TOF_EXP3D_0, RQ57_TOF_EXP3D_1, RQ57_TOF_EXP3D_2};
constexpr uint8_t kExp2dRegs[] = {RQ57_TOF_EXP2D_0, RQ57_TOF_EXP2D_1, RQ57_TOF_EXP2D_2};

// The chip holds something else than was written.
int differs(Account &a, const BusMark &mark, int detail) {
    record(a, Step::Restore, Cause::ReadBack, -1, mark, detail);
    return -1;
}

// Reads TOF `reg` back: it must hold what the mailbox last sent it.
int check_tof(RQ57_Dev_t &dev, uint8_t reg, Account &a) {
    uint8_t meant = 0;
    if (!tof_sent(reg, &meant)) return 0;
    uint8_t held = static_cast<uint8_t>(~meant);
    if (!run_step(a, Step::Restore, [&] { return RQ57_TOFReadByte(&dev, reg, &held); })) return -1;
    return held == meant ? 0 : differs(a, mark_bus(), reg);
}

template <size_t N>
int check_tofs(RQ57_Dev_t &dev, const uint8_t (&regs)[N], Account &a) {
    for (uint8_t reg : regs)
        if (check_tof(dev, reg, a) != 0) return -1;
    return 0;
}

// A DCS frame (four phases) or a gray capture that a failed or stopped flow
// left half-read is read to its end, so that the next one starts afresh and no
// stale phase or gray value is taken for a new one: each part the chip
// announces in 0x3C is acknowledged, until the request bit in 0x3E has fallen
// and nothing is announced. A part that does not come within kCapturePolls
// waits of 1 ms is left to the chip.
constexpr unsigned kCapturePolls = 100;
struct Capture {
    uint8_t bit;     // the request bit in 0x3E and the ready bit in 0x3C
    unsigned parts;  // announcements, each acknowledged
};
constexpr Capture kCaptures[] = {{RQ57_MEAS_DCS, 4}, {RQ57_MEAS_GRAY, 1}};

int drain_capture(RQ57_Dev_t &dev, const Capture &c, Account &a) {
    auto step = [&](auto run) { return run_step(a, Step::Restore, run); };
    for (unsigned part = 0; part < c.parts; ++part) {
        uint8_t ctrl = 0, status = 0;
        if (!step([&] { return RQ57_ReadByte(&dev, RQ57_REG_MEAS_CTRL, &ctrl); })) return -1;
        if (!step([&] { return RQ57_ReadByte(&dev, RQ57_REG_MEAS_STATUS, &status); })) return -1;
        for (unsigned poll = 0; (ctrl & c.bit) && !(status & c.bit); ++poll) {
            if (poll == kCapturePolls) return 0;
            RQ57_Delay1ms(1);
            if (!step([&] { return RQ57_ReadByte(&dev, RQ57_REG_MEAS_STATUS, &status); })) return -1;
        }
        if (!(status & c.bit)) return 0;
        const uint8_t acknowledged = static_cast<uint8_t>(status & ~c.bit);
        if (!step([&] { return RQ57_WriteByte(&dev, RQ57_REG_MEAS_STATUS, acknowledged); })) return -1;
    }
    return 0;
}

// One attempt, stopped at its first failure. Measurement stops first, so
// nothing waits for a frame and no frame runs on half-written settings.
int attempt(RQ57_Dev_t &dev, bool with_block, Account &a) {
    const StopHold hold;  // a stopped flow's put-back must reach the chip
    auto step = [&](auto run) { return run_step(a, Step::Restore, run); };
    if (!step([&] { return RQ57_StopMeasurement(&dev); })) return -1;
    if (!step([&] { return RQ57_ClearBufValidFlag(&dev); })) return -1;
    for (const Capture &c : kCaptures)
        if (drain_capture(dev, c, a) != 0) return -1;
    if (with_block && !step([&] { return RQ57_UpdateCalibData2RQ57(&dev); })) return -1;
    if (!step([&] { return RQ57_Set3dMode(&dev); })) return -1;
    if (!step([&] { return RQ57_SetSampleMode(&dev, dev.low_sample_mode); })) return -1;
    if (dev.exp2d != 0) {
        // The setter skips an unchanged value: the bytes go out by hand.
        const uint32_t n = uint32_t{dev.exp2d} * 4u;
        for (unsigned i = 0; i < std::size(kExp2dRegs); ++i)
            if (!step([&] { return RQ57_TOFWriteByte(&dev, kExp2dRegs[i], static_cast<uint8_t>(n >> (8 * i))); }))
                return -1;
    }
    if (!step([&] { return RQ57_Set3dExp(&dev, dev.exp3d_us); })) return -1;
    if (keeper.known88 && !step([&] { return RQ57_TOFWriteByte(&dev, RQ57_TOF_CORE_88, keeper.core88); })) return -1;
    if (keeper.known_dll && !step([&] { return RQ57_TOFWriteByte(&dev, RQ57_TOF_DLL_STEP, keeper.dll); })) return -1;
    // The mode setter skips an unchanged mode: the register is written by hand.
    if (!step([&] { return RQ57_WriteByte(&dev, RQ57_REG_RANGE_MODE, dev.range_mode); })) return -1;

    // Read back what can be read.
    uint8_t mode = static_cast<uint8_t>(~dev.range_mode);
    if (!step([&] { return RQ57_ReadByte(&dev, RQ57_REG_RANGE_MODE, &mode); })) return -1;
    if (mode != dev.range_mode) return differs(a, mark_bus(), RQ57_REG_RANGE_MODE);
    uint16_t exp = static_cast<uint16_t>(~dev.exp3d_us);
    if (!step([&] { return RQ57_ReadHalfWord(&dev, RQ57_REG_EXP3D, &exp); })) return -1;
    if (exp != dev.exp3d_us) return differs(a, mark_bus(), RQ57_REG_EXP3D);
    if (check_tofs(dev, kModeRegs, a) != 0 || check_tofs(dev, kSampleRegs, a) != 0 ||
        check_tofs(dev, kExp3dRegs, a) != 0)
        return -1;
    if (dev.exp2d != 0 && check_tofs(dev, kExp2dRegs, a) != 0) return -1;
    if (check_tof(dev, RQ57_TOF_CORE_88, a) != 0 || check_tof(dev, RQ57_TOF_DLL_STEP, a) != 0) return -1;
    if (with_block) {
        RQ57_Dev_t held = dev;
        if (!step([&] { return RQ57_ReadCalibDataFromRQ57(&held); })) return -1;
        if (std::memcmp(held.calib, dev.calib, sizeof dev.calib) != 0) return differs(a, mark_bus(), 0);
    }
    if (keeper.measuring && (dev.range_mode & RQ57_RANGE_CONTINUOUS) &&
        !step([&] { return RQ57_StartMeasurement(&dev); }))
        return -1;
    return 0;
}

}  // namespace

void keeper_forget() { keeper = Keeper{}; }

void keeper_brought_up(bool measuring) {
    keeper = Keeper{};
    keeper.up = true;
    keeper.measuring = measuring;
    keeper_settled();
}

void keeper_set_measuring(bool measuring) { keeper.measuring = measuring; }

void keeper_settled() {
    keeper.doubt = keeper.block_doubt = false;
    keeper.clean_failures = failed_accesses();
    keeper.clean_stopped = stopped_total();
    keeper.known88 = tof_sent(RQ57_TOF_CORE_88, &keeper.core88);
    keeper.known_dll = tof_sent(RQ57_TOF_DLL_STEP, &keeper.dll);
}

void keeper_overlook(uint32_t failures) { keeper.clean_failures += failures; }

void keeper_doubt(bool block) {
    keeper.doubt = true;
    keeper.block_doubt = keeper.block_doubt || block;
}

bool sensor_in_doubt() { return in_doubt(keeper, watch); }

bool needs_init() { return keeper.needs_init; }

bool keeper_up() { return keeper.up; }

const char *needs_init_text() { return "the sensor could not be put back as it was and needs a new init"; }

int refuse_if_needs_init(Account &account) {
    if (!keeper.needs_init) return 0;
    account = keeper.gave_up;
    account.failed_accesses = 0;  // none this time: nothing was tried
    return account.status != 0 ? account.status : -1;
}

int put_back(RQ57_Dev_t &dev, Account &account) {
    if (const int s = refuse_if_needs_init(account)) return s;
    if (!sensor_in_doubt()) return 0;
    Account last;
    for (unsigned i = 0; i < kPutBackTries; ++i) {
        last = Account{};
        const int s = attempt(dev, keeper.block_doubt, last);
        account.failed_accesses += last.failed_accesses;
        if (s == 0) {
            keeper_settled();
            return 0;
        }
    }
    keeper.needs_init = true;
    keeper.gave_up = last;
    if (account.ok()) {
        const uint32_t failed = account.failed_accesses;
        account = last;
        account.failed_accesses = failed;
    }
    return last.status != 0 ? last.status : -1;
}

}  // namespace rq57host

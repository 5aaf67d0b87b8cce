// plausibility.cpp - whether a calibration block is one some calibration could
// have made: each field against what the calibrations write into it.
#include <cmath>
#include <cstring>

#include "rq57/rq57_regs.h"
#include "rq57host/checks.h"
#include "watch.h"

namespace rq57host {
namespace {

// A DLL step is a sixteenth of a period (1875 raw units). The DRNU sweep's
// slope is that times the DLL's scale error (3 % on the virtual sensor), and a
// step-LSB run moves it by the ratio of a target's true and read distances:
// beyond a quarter off, the sixteen steps no longer span one period.
constexpr double kNominalStep = RQ57_PHASE_PERIOD / 16.0;
constexpr double kStepSpread = 0.25;
// Auto-exposure holds amplitudes within 1500 +- 700: a threshold at 800 or
// above refuses samples auto-exposure accepts.
constexpr uint16_t kAmpThLimit = 800;
// DRNU writes TempCoe = 78 x MHz; twice that corrects twice the drift.
constexpr uint32_t kTempCoePerMhz = 78;
// The core's own bound on the chip's crosstalk amplitude (RQ57_CheckXTalkData).
constexpr uint16_t kCtAmpLimit = 50;
constexpr uint16_t kUseOtp = 0xFFFF;
// The crosstalk calibration's reference factor (its 0.8 m, as the core forms it).
constexpr double kXtalkReference = 10.053096469802808;

uint16_t u16(const uint8_t *b, size_t offset) { return static_cast<uint16_t>(b[offset] | b[offset + 1] << 8); }

BlockProblem problem(const char *field, uint32_t value, const char *why) { return BlockProblem{field, value, why}; }

const char *const kDrnuNames[16] = {"drnu[0]", "drnu[1]", "drnu[2]",  "drnu[3]",  "drnu[4]",  "drnu[5]",
                                    "drnu[6]", "drnu[7]", "drnu[8]",  "drnu[9]",  "drnu[10]", "drnu[11]",
                                    "drnu[12]", "drnu[13]", "drnu[14]", "drnu[15]"};

// The core's table check over the first `count` entries: rising strictly, the
// steps within 32 x MHz of each other.
BlockProblem check_drnu(const uint8_t *b, unsigned count, uint8_t freq_mhz) {
    int32_t dmax = INT32_MIN, dmin = INT32_MAX;
    for (unsigned i = 0; i + 1 < count; ++i) {
        const uint16_t lo = u16(b, RQ57_CALIB_OFS_DRNU + 2 * i), hi = u16(b, RQ57_CALIB_OFS_DRNU + 2 * (i + 1));
        if (hi <= lo) return problem(kDrnuNames[i + 1], hi, "the DRNU table rises from step to step");
        const int32_t d = hi - lo;
        if (d > dmax) dmax = d;
        if (d < dmin) dmin = d;
    }
    if (freq_mhz != 0 && (dmax - dmin) / (2 * freq_mhz) > 15)
        return problem("drnu", static_cast<uint32_t>(dmax - dmin),
                       "the DRNU table's steps differ by less than 32 x MHz raw units");
    return {};
}

}  // namespace

BlockProblem check_block(const uint8_t *b, uint8_t freq_mhz) {
    const uint16_t steplsb = u16(b, RQ57_CALIB_OFS_STEPLSB);
    if (steplsb != 0 && std::fabs(steplsb - kNominalStep) > kStepSpread * kNominalStep)
        return problem("Steplsb", steplsb, "a step LSB is 0 (DRNU correction off) or within 25 % of 1875");
    const uint16_t tofbad = u16(b, RQ57_CALIB_OFS_TOFBAD);
    if (tofbad == 0xFFFF) return problem("TofBad", tofbad, "the brightest pixel is never marked bad");
    const uint16_t ampth = u16(b, RQ57_CALIB_OFS_AMPTH);
    if (ampth >= kAmpThLimit) return problem("AmpTh", ampth, "an amplitude threshold is below 800");
    const uint16_t ct_dist = u16(b, RQ57_CALIB_OFS_CT_DIST), ct_amp = u16(b, RQ57_CALIB_OFS_CT_AMP);
    if (ct_dist != kUseOtp && ct_dist >= RQ57_PHASE_PERIOD)
        return problem("ct_calib_dist", ct_dist, "a phase is below 30000 (or 0xFFFF: the OTP's)");
    if (ct_amp != kUseOtp && ct_amp > kCtAmpLimit)
        return problem("ct_calib_amp", ct_amp, "the chip's crosstalk amplitude is at most 50 (or 0xFFFF: the OTP's)");
    if (steplsb != 0) {
        // The chip corrects with the table: it must be one a sweep makes.
        const bool tail_empty = [&] {
            for (unsigned i = 10; i < 16; ++i)
                if (u16(b, RQ57_CALIB_OFS_DRNU + 2 * i) != 0) return false;
            return true;
        }();
        // A block read from the chip has no entries 10..15.
        if (const BlockProblem p = check_drnu(b, tail_empty ? 10 : 16, freq_mhz); !p.ok()) return p;
        const uint16_t offset = u16(b, RQ57_CALIB_OFS_OFFSET);
        if (offset != u16(b, RQ57_CALIB_OFS_DRNU))
            return problem("offset", offset, "the offset is the DRNU table's step 0 (drnu[0])");
        const uint16_t box = u16(b, RQ57_CALIB_OFS_BOXLEN);
        if (freq_mhz != 0 && (box < kMinTargetMm * freq_mhz / 5 || box >= RQ57_PHASE_PERIOD))
            return problem("calib_box_len", box, "a box length is 20 mm up to one period (30000 raw units)");
        const uint16_t tempcoe = u16(b, RQ57_CALIB_OFS_TEMPCOE);
        if (freq_mhz != 0 && tempcoe > 2 * kTempCoePerMhz * freq_mhz)
            return problem("TempCoe", tempcoe, "DRNU writes 78 x MHz; at most twice that");
    }
    if (freq_mhz == 0) return {};
    // K = cos(phi) A - sin(phi) A / t for the 16-bit mean amplitude A, at most
    // A sqrt(1 + 1/t^2), stored as K x 100.
    const double t = std::tan(static_cast<float>(freq_mhz * kXtalkReference / 300.0));
    const double k_max = 100.0 * 65535.0 * std::sqrt(1.0 + 1.0 / (t * t));
    uint32_t xt;
    std::memcpy(&xt, b + RQ57_CALIB_OFS_XT_AMP_VAL, sizeof xt);
    if (xt > k_max)
        return problem("xt_amp_val", xt, "a crosstalk calibration stores at most 100 x 65535 x sqrt(1 + 1/tan^2) of its phase");
    return {};
}

int send_stored_block(RQ57_Dev_t &dev, const uint8_t *block, bool force, BlockProblem &problem, Account &account) {
    account = Account{};
    problem = check_block(block, dev.freq_mhz);
    if (!problem.ok() && !force) {
        record(account, Step::Arguments, Cause::ImplausibleBlock, -1, mark_bus());
        return -1;
    }
    return set_block(dev, block, sizeof dev.calib, account);
}

}  // namespace rq57host

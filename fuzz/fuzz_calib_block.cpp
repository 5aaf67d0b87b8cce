// fuzz_calib_block: calibration blocks of any content and length, handed in
// through the host layer as the bridge does (block cleared, the given bytes
// copied to its start, sent), the transfer back from the chip and the two
// checks. The checks
// must agree with their definition, the transfer must reach the chip field by
// field (with the 0xFFFF fallback of the crosstalk pair), and no byte the
// library does not own may change.
#include <algorithm>

#include "fuzz_world.h"

namespace {

constexpr uint8_t kFieldRegs[] = {RQ57_REG_STEPLSB, RQ57_REG_TEMP_CALIB, RQ57_REG_TOF_BAD, RQ57_REG_OFFSET,
                                  RQ57_REG_AMP_TH,  RQ57_REG_BOX_LEN,    RQ57_REG_TEMP_COE, RQ57_REG_CT_DIST,
                                  RQ57_REG_CT_AMP};

uint16_t le16(const uint8_t *b, unsigned ofs) { return static_cast<uint16_t>(b[ofs] | (b[ofs + 1] << 8)); }

uint16_t chip16(const rq57sim::Sensor &s, uint8_t reg) {
    return static_cast<uint16_t>(s.direct(reg) | (s.direct(static_cast<uint8_t>(reg + 1)) << 8));
}

// The DRNU check by its definition: strictly rising, then the spread of the
// steps against 2 x freq; no frequency, no check.
int drnu_check(const uint8_t *block, uint8_t freq) {
    if (freq == 0) return RQ57_ERR_NO_FREQ;
    int32_t dmax = INT32_MIN, dmin = INT32_MAX;
    for (unsigned i = 0; i < 15; ++i) {
        const uint16_t a = le16(block, RQ57_CALIB_OFS_DRNU + 2 * i), b = le16(block, RQ57_CALIB_OFS_DRNU + 2 * i + 2);
        if (a >= b) return RQ57_ERR_DRNU_ORDER;
        const int32_t d = static_cast<int32_t>(b) - static_cast<int32_t>(a);
        dmax = d > dmax ? d : dmax;
        dmin = d < dmin ? d : dmin;
    }
    return (dmax - dmin) / (2 * static_cast<int32_t>(freq)) > 15 ? RQ57_ERR_DRNU_STEP : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    rq57fuzz::World w;
    rq57sim::Sensor &sensor = w.sensor;
    RQ57_Dev_t dev;
    rq57host::Account account;
    RQ57_FUZZ_CHECK(rq57fuzz::bring_up(dev, 0, account) == 0, "bring-up of a healthy chip failed");

    // The chip's crosstalk pair at bring-up, the fallback of 0xFFFF.
    RQ57_CalibrateData_t &otp = rq57::module_state.otp_calib_data;
    otp.ct_calib_dist = in.ConsumeIntegral<uint16_t>();
    otp.ct_calib_amp = in.ConsumeIntegral<uint16_t>();
    dev.freq_mhz = in.ConsumeIntegral<uint8_t>();

    // setCalibData: 1..96 given bytes; the host clears the rest of the block.
    size_t n = in.ConsumeIntegralInRange<size_t>(1, RQ57_CALIB_BLOCK_SIZE);
    uint8_t given[RQ57_CALIB_BLOCK_SIZE] = {};
    for (size_t i = 0; i < n; ++i) given[i] = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeBool()) {  // aim at the fallback
        given[RQ57_CALIB_OFS_CT_DIST + in.ConsumeIntegralInRange<int>(0, 3)] = 0xFF;
        given[RQ57_CALIB_OFS_CT_AMP + in.ConsumeIntegralInRange<int>(0, 1)] = 0xFF;
        n = std::max<size_t>(n, RQ57_CALIB_OFS_CT_AMP + 2);
    }

    w.binding.watch(1000, 100);
    const int update = rq57host::set_block(dev, given, n, account);
    RQ57_FUZZ_CHECK(update == 0 && account.ok(), "transfer to a healthy chip gave %d", update);
    const bool fallback = le16(given, RQ57_CALIB_OFS_CT_DIST) == 0xFFFF || le16(given, RQ57_CALIB_OFS_CT_AMP) == 0xFFFF;
    for (unsigned i = 0; i < RQ57_CALIB_BLOCK_SIZE; ++i) {
        const bool ct = i >= RQ57_CALIB_OFS_CT_DIST && i < RQ57_CALIB_OFS_CT_AMP + 2;
        if (!(ct && fallback)) RQ57_FUZZ_CHECK(dev.calib[i] == given[i], "transfer changed block byte %u", i);
    }
    if (fallback) {
        RQ57_FUZZ_CHECK(le16(dev.calib, RQ57_CALIB_OFS_CT_DIST) == otp.ct_calib_dist, "fallback distance");
        RQ57_FUZZ_CHECK(le16(dev.calib, RQ57_CALIB_OFS_CT_AMP) == otp.ct_calib_amp, "fallback amplitude");
    }
    for (unsigned f = 0; f < sizeof kFieldRegs; ++f)
        RQ57_FUZZ_CHECK(chip16(sensor, kFieldRegs[f]) == le16(dev.calib, 2 * f), "field %u not on the chip", f);
    for (unsigned i = 0; i < RQ57_REG_DRNU_ENTRIES; ++i)
        RQ57_FUZZ_CHECK(chip16(sensor, static_cast<uint8_t>(RQ57_REG_DRNU + 2 * i)) ==
                            le16(dev.calib, RQ57_CALIB_OFS_DRNU + 2 * i),
                        "drnu[%u] not on the chip", i);

    // The checks change nothing and follow their definitions.
    uint8_t sent[RQ57_CALIB_BLOCK_SIZE];
    std::memcpy(sent, dev.calib, sizeof sent);
    const int drnu = RQ57_CheckDrnuData(&dev);
    RQ57_FUZZ_CHECK(drnu == drnu_check(sent, dev.freq_mhz), "DRNU check gave %d", drnu);
    const int xt = RQ57_CheckXTalkData(&dev);
    RQ57_FUZZ_CHECK(xt == (le16(sent, RQ57_CALIB_OFS_CT_AMP) > 50 ? RQ57_ERR_XTALK : 0), "crosstalk check gave %d", xt);
    RQ57_FUZZ_CHECK(std::memcmp(sent, dev.calib, sizeof sent) == 0, "a check changed the block");

    // DRNU off and on: 0x41 follows, the block does not move.
    RQ57_FUZZ_CHECK(RQ57_DrnuOff(&dev) == 0 && chip16(sensor, RQ57_REG_STEPLSB) == 0 && dev.drnu_enable == 0, "DRNU off");
    RQ57_FUZZ_CHECK(RQ57_DrnuOn(&dev) == 0 && chip16(sensor, RQ57_REG_STEPLSB) == le16(sent, 0) && dev.drnu_enable == 1,
                    "DRNU on");

    // Back from the chip: bytes 0..37 as sent, the rest untouched.
    RQ57_FUZZ_CHECK(RQ57_ReadCalibDataFromRQ57(&dev) == 0, "read back");
    RQ57_FUZZ_CHECK(std::memcmp(sent, dev.calib, sizeof sent) == 0, "read back differs");
    return 0;
}

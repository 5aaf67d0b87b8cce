// The whole factory flow on six chips, in the order an application runs it: bring-up,
// DRNU calibration at the box length, crosstalk calibration and step-LSB calibration
// at 0.8 m, the block read out; then, at the next start on a fresh sensor, the block
// handed back in and ranging from 100 to 2000 mm.
//
// The core's module state lives as long as the process, so each stage starts with
// that state reset to its load values, like a new run of the application. (A forked
// child per stage would be fresher still, but fork crashes under the qemu-arm that
// runs the ARM builds.)
#include <cstdio>

#include "bridge_flow.h"

using namespace rq57sim;
using namespace rq57e2e;

namespace {

uint16_t le16(const uint8_t *bytes, unsigned ofs) { return static_cast<uint16_t>(bytes[ofs] | (bytes[ofs + 1] << 8)); }

constexpr double kTargetsMm[] = {100,  200,  300,  400,  500,  600,  700,  800,  900,  1000,
                                 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000};
constexpr double kBoxMm = 150.0, kXtalkMm = 800.0, kStepMm = 800.0;
constexpr double kXtalkReflectivity = 0.012;  // dark enough not to saturate at 12000 us

struct Setting {
    const char *name;
    const char *scene;
};

const Setting kSettings[] = {
    {"default", ""},
    {"seed7_dim", "seed=7,dim_pixels=0x0081"},
    {"error1_5_glass", "chip_error=1.5,seed=11,dim_pixels=0x8000,xtalk=35"},
    {"error2_18MHz", "chip_error=2,freq=18,seed=3"},
    {"12MHz_dim", "freq=12,seed=5,dim_pixels=0x0420"},
    {"36MHz_warm", "freq=36,temperature=55,chip_error=0.5,seed=13,dim_pixels=0x0002,xtalk=20"},
};

class CalibrationSettings : public testing::TestWithParam<Setting> {};

TEST_P(CalibrationSettings, FactoryFlowThenRestoreRangesWithinAFewMillimetres) {
    const Setting &set = GetParam();
    const Scene scene = scene_of(set.scene);

    // The chip as it comes, its on-chip correction off.
    double uncalibrated_mm = 0;
    {
        FreshRig rig(scene, 1);
        ASSERT_EQ(RQ57_DrnuOff(&rig.dev), 0);
        uncalibrated_mm = mean_abs_error_mm(rig.sensor, rig.dev, kTargetsMm);
    }

    // The factory: the three calibrations, then the block read out.
    uint8_t stored[RQ57_CALIB_BLOCK_SIZE];
    int check = 0, steplsb = 0;
    {
        FreshRig rig(scene, 1);
        rig.sensor.scene().distance_mm = kBoxMm;
        EXPECT_EQ(rq57host::calibrate(rig.dev, rq57host::CalibKind::Drnu, {}, rig.account), 0);
        check = RQ57_CheckDrnuData(&rig.dev);
        rig.sensor.scene().distance_mm = kXtalkMm;
        rig.sensor.scene().reflectivity = kXtalkReflectivity;
        EXPECT_EQ(rq57host::calibrate(rig.dev, rq57host::CalibKind::Xtalk, {}, rig.account), 0);
        rig.sensor.scene().distance_mm = kStepMm;
        rig.sensor.scene().reflectivity = scene.reflectivity;
        steplsb = rq57host::calibrate(rig.dev, rq57host::CalibKind::Steplsb, {}, rig.account);
        std::memcpy(stored, rig.dev.calib, sizeof stored);
    }
    const uint16_t mask = le16(stored, RQ57_CALIB_OFS_TOFBAD);

    // The next start: a fresh sensor, the stored block handed back in.
    double calibrated_mm = 0;
    {
        FreshRig rig(scene, 1);
        EXPECT_EQ(rq57host::set_block(rig.dev, stored, sizeof stored, rig.account), 0);
        EXPECT_EQ(chip16(rig.sensor, RQ57_REG_STEPLSB), le16(stored, RQ57_CALIB_OFS_STEPLSB));
        EXPECT_EQ(chip16(rig.sensor, RQ57_REG_TOF_BAD), mask);
        calibrated_mm = mean_abs_error_mm(rig.sensor, rig.dev, kTargetsMm);
    }

    uint32_t xt = 0;
    std::memcpy(&xt, stored + RQ57_CALIB_OFS_XT_AMP_VAL, 4);
    std::printf("setting %-15s | %2u MHz | mask %04x (dim %04x) | check %d | steplsb %d (Steplsb %u) | xt_amp_val %5u "
                "| mean abs error uncalibrated %6.2f mm, calibrated %5.2f mm\n",
                set.name, scene.freq_mhz, mask, scene.dim_pixels, check, steplsb, le16(stored, RQ57_CALIB_OFS_STEPLSB),
                xt, uncalibrated_mm, calibrated_mm);
    EXPECT_EQ(mask, scene.dim_pixels);
    EXPECT_EQ(check, 0);
    EXPECT_EQ(steplsb, 0);
    EXPECT_GE(uncalibrated_mm, 20.0);
    EXPECT_LE(calibrated_mm, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Chips, CalibrationSettings, testing::ValuesIn(kSettings),
                         [](const testing::TestParamInfo<Setting> &info) { return std::string(info.param.name); });

}  // namespace

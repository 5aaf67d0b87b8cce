// The signal and the chip model as the core sees them: the auto-exposure grid is
// reachable, crosstalk calibration recovers the cover glass, the on-chip correction
// responds to Steplsb and to a wrong calibration.
#include <gtest/gtest.h>

#include <cmath>

#include "../e2e/bridge_flow.h"

using namespace rq57sim;
using namespace rq57e2e;

namespace {

// Amplitude of one noise-free single-shot frame at exposure e us (24 MHz).
uint16_t amplitude_at(Sensor &s, RQ57_Dev_t &dev, uint32_t e) {
    EXPECT_EQ(RQ57_Set3dExp(&dev, e), 0);
    RQ57_RangingData_t d{};
    EXPECT_EQ(RQ57_GetRangingData(&dev, &d), 0);
    (void)s;
    return d.dist == RQ57_DIST_SATURATED ? 65535 : d.amp;
}

}  // namespace

TEST(SimChipModel, EveryGridSceneHasExposuresFor600And1000) {
    for (double d : {50.0, 100.0, 150.0, 300.0, 800.0, 1500.0, 2000.0}) {
        for (double r : {0.1, 0.25, 0.5, 0.75, 1.0}) {
            Scene scene = scene_of("amp_noise=0");
            scene.distance_mm = d;
            scene.reflectivity = r;
            FreshRig rig(scene, 0);
            ASSERT_EQ(rig.status, 0);
            Sensor &s = rig.sensor;
            RQ57_Dev_t &dev = rig.dev;
            ASSERT_EQ(RQ57_SetRangeMode(&dev, 0), 0);
            for (int target : {600, 1000}) {
                // The amplitude rises with exposure: bisect for the first one >= target - 30.
                uint32_t lo = 3, hi = 8000;
                ASSERT_LT(amplitude_at(s, dev, lo), target - 30) << d << " mm, r " << r;
                ASSERT_GE(amplitude_at(s, dev, hi), target - 30) << d << " mm, r " << r;
                while (hi - lo > 1) {
                    const uint32_t mid = (lo + hi) / 2;
                    (amplitude_at(s, dev, mid) >= target - 30 ? hi : lo) = mid;
                }
                EXPECT_LE(amplitude_at(s, dev, hi), target + 30) << d << " mm, r " << r;
            }
        }
    }
}

TEST(SimChipModel, AutoExposureSettlesOnTheCalibrationScenes) {
    // Both ends of the grid, the DRNU box at 150 mm, the step-LSB distance.
    for (double d : {50.0, 150.0, 800.0, 2000.0}) {
        for (double r : {0.1, 0.5, 1.0}) {
            Scene scene;
            scene.distance_mm = d;
            scene.reflectivity = r;
            // Auto-exposure starts from where the scene before left it, as these
            // scenes have always run in one process (from a fresh state 2000 mm
            // at 0.1 gives up; see tests/e2e/auto_exposure_e2e_test.cpp).
            FreshRig rig(scene, 0, ModuleState::CarriedOver);
            ASSERT_EQ(rig.status, 0);
            RQ57_Dev_t &dev = rig.dev;
            ASSERT_EQ(RQ57_SetRangeMode(&dev, 0), 0);
            EXPECT_EQ(auto_set_exp(&dev, 600), 0) << d << " mm, r " << r;
            EXPECT_EQ(auto_set_exp(&dev, 1000), 0) << d << " mm, r " << r;
        }
    }
}

TEST(SimChipModel, CrosstalkCalibrationRecoversTheCoverGlass) {
    // An ideal chip, so that only the crosstalk moves the phase; the target is dark
    // enough not to saturate at 12000 us.
    for (unsigned freq : {12u, 24u, 36u}) {
        for (double xtalk : {10.0, 35.0, 80.0}) {
            Scene scene = scene_of("distance=800,reflectivity=0.012,chip_error=0");
            scene.freq_mhz = freq;
            scene.xtalk = xtalk;
            FreshRig rig(scene, 0);
            ASSERT_EQ(rig.status, 0);
            RQ57_Dev_t &dev = rig.dev;
            ASSERT_EQ(XTalk_Calibration(&dev), 0);
            uint32_t xt = 0;
            std::memcpy(&xt, dev.calib + RQ57_CALIB_OFS_XT_AMP_VAL, 4);
            // The chip's own compensation (factory ct_calib_amp) takes its share first.
            const double expect = (xtalk - block16(dev, RQ57_CALIB_OFS_CT_AMP)) * 100.0;
            EXPECT_NEAR(xt, expect, expect * 0.05) << freq << " MHz, xtalk " << xtalk;
        }
    }
}

namespace {

// Mean raw distance of n noise-free single-shot samples at the current exposure.
double mean_raw(RQ57_Dev_t &dev, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        RQ57_RangingData_t d{};
        EXPECT_EQ(RQ57_GetRangingData(&dev, &d), 0);
        sum += d.dist;
    }
    return sum / n;
}

}  // namespace

TEST(SimChipModel, CorrectedOutputRisesWithSteplsb) {
    for (unsigned freq : {24u, 36u}) {
        Scene scene = scene_of("distance=800,dist_noise=0");
        scene.freq_mhz = freq;
        FreshRig rig(scene, 0);
        ASSERT_EQ(rig.status, 0);
        RQ57_Dev_t &dev = rig.dev;
        ASSERT_EQ(RQ57_SetRangeMode(&dev, 0), 0);
        ASSERT_EQ(RQ57_Set3dExp(&dev, 250), 0);
        const uint16_t good = block16(dev, RQ57_CALIB_OFS_STEPLSB);
        double last = -1;
        for (int delta = -30; delta <= 30; delta += 10) {
            ASSERT_EQ(RQ57_WriteHalfWord(&dev, RQ57_REG_STEPLSB, static_cast<uint16_t>(good + delta)), 0);
            const double out = mean_raw(dev, 3);
            if (last >= 0) {
                const double slope = (out - last) / 10.0;
                EXPECT_GE(slope, 1.0) << freq << " MHz, Steplsb " << good + delta;
                EXPECT_LE(slope, 3.0) << freq << " MHz, Steplsb " << good + delta;
            }
            last = out;
        }
    }
}

TEST(SimChipModel, CorrectionOffIsWorseAndAWrongTableWorseStill) {
    FreshRig rig(scene_of("distance=1200,dist_noise=0"), 0);
    ASSERT_EQ(rig.status, 0);
    Sensor &s = rig.sensor;
    RQ57_Dev_t &dev = rig.dev;
    const double factory = std::fabs(mean_error_mm(s, dev));
    ASSERT_EQ(RQ57_DrnuOff(&dev), 0);
    const double off = std::fabs(mean_error_mm(s, dev));
    ASSERT_EQ(RQ57_DrnuOn(&dev), 0);
    // A DRNU entry of the working step 100 units too low: 100 raw units too far.
    const unsigned entry1 = RQ57_CALIB_OFS_DRNU + 2;
    const uint16_t lowered = static_cast<uint16_t>(block16(dev, entry1) - 100);
    dev.calib[entry1] = static_cast<uint8_t>(lowered);
    dev.calib[entry1 + 1] = static_cast<uint8_t>(lowered >> 8);
    ASSERT_EQ(RQ57_UpdateCalibData2RQ57(&dev), 0);
    const double wrong = std::fabs(mean_error_mm(s, dev));
    EXPECT_LT(factory, 5.0);
    EXPECT_GT(off, 30.0);
    EXPECT_NEAR(wrong, 100 * 5.0 / 24, 5.0);
}

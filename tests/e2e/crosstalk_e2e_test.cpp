// Crosstalk correction on the virtual RQ57: after XTalk_Calibration at 0.8 m, the
// corrected distances at other distances and exposures are closer to the truth than
// the uncorrected ones. (That the calibration recovers the cover glass itself is
// shown in tests/sim/chip_model_test.cpp.)
#include <cmath>
#include <cstdio>

#include "bridge_flow.h"

using namespace rq57sim;
using namespace rq57e2e;

namespace {

// Dark enough targets that the cover glass moves the phase by millimetres, and two
// exposures each, a weak and a strong signal: the glass grows with the exposure
// like the target does, so the correction must scale with it.
struct Point {
    double mm, reflectivity;
    uint32_t exposures[2];
};
constexpr Point kPoints[] = {
    {300, 0.02, {900, 4000}},
    {600, 0.05, {800, 4000}},
    {1200, 0.1, {1200, 6000}},
    {2000, 0.3, {1000, 6000}},
};

struct Errors {
    double uncorrected_mm = 0, corrected_mm = 0;
    double amp = 0;
};

// Mean errors of n single-shot samples at the current exposure, in whole millimetres
// as the bridge reports them.
Errors mean_errors(Sensor &s, RQ57_Dev_t &dev, int n) {
    RQ57_RangingData_t d{};
    EXPECT_EQ(RQ57_GetRangingData(&dev, &d), 0);  // the first one after the exposure change
    Errors e;
    const double truth = s.truth().distance_mm;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(RQ57_GetRangingData(&dev, &d), 0);
        EXPECT_LT(d.dist, RQ57_DIST_NO_TARGET);
        e.uncorrected_mm += d.dist * 5u / dev.freq_mhz - truth;
        e.amp += d.amp;
        XTalk_Main(&dev, &d.dist, &d.amp);
        e.corrected_mm += d.dist * 5u / dev.freq_mhz - truth;
    }
    e.uncorrected_mm /= n;
    e.corrected_mm /= n;
    e.amp /= n;
    return e;
}

}  // namespace

TEST(CrosstalkE2e, CorrectedDistancesAreCloserToTheTruthAfterCalibration) {
    // A factory-calibrated chip behind a cover glass.
    FreshRig rig(scene_of("xtalk=80,seed=9"), 0);
    ASSERT_EQ(rig.status, 0);
    Sensor &s = rig.sensor;
    RQ57_Dev_t &dev = rig.dev;
    s.scene().distance_mm = 800.0;
    s.scene().reflectivity = 0.012;  // does not saturate at the calibration's 12000 us
    ASSERT_EQ(rq57host::calibrate(dev, rq57host::CalibKind::Xtalk, {}, rig.account), 0);
    ASSERT_GT(RQ57_GetXtAmpVal(&dev), 0u);

    std::printf("crosstalk %.0f at 12000 us, xt_amp_val %u: mean error in mm\n", s.truth().xtalk_at_12000,
                RQ57_GetXtAmpVal(&dev));
    std::printf("     mm  refl    exp    amp  uncorrected  corrected\n");
    double worst_corrected = 0, least_uncorrected = 1e9;
    for (const Point &p : kPoints) {
        s.scene().distance_mm = p.mm;
        s.scene().reflectivity = p.reflectivity;
        for (uint32_t exp : p.exposures) {
            ASSERT_EQ(RQ57_Set3dExp(&dev, exp), 0);
            const Errors e = mean_errors(s, dev, 20);
            std::printf("  %5.0f  %4.2f  %5u  %5.0f  %11.2f  %9.2f\n", p.mm, p.reflectivity, exp, e.amp,
                        e.uncorrected_mm, e.corrected_mm);
            // A strong enough signal that is not saturated, so that the point means something.
            EXPECT_GT(e.amp, 200.0) << p.mm << " mm, " << exp << " us";
            EXPECT_LT(e.amp, 3800.0) << p.mm << " mm, " << exp << " us";
            EXPECT_LT(std::fabs(e.corrected_mm), std::fabs(e.uncorrected_mm)) << p.mm << " mm, " << exp << " us";
            worst_corrected = std::max(worst_corrected, std::fabs(e.corrected_mm));
            least_uncorrected = std::min(least_uncorrected, std::fabs(e.uncorrected_mm));
        }
    }
    std::printf("crosstalk: uncorrected at least %.2f mm off, corrected at most %.2f mm off\n", least_uncorrected,
                worst_corrected);
    // What stays is the chip's own residual and two truncations to whole millimetres
    // (the correction's and the report's), each up to 1 mm short.
    EXPECT_LT(worst_corrected, 3.0);
}

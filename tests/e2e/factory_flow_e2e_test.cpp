// The factory flow on the virtual RQ57: DRNU calibration with the target at 150 mm,
// crosstalk calibration at 800 mm, step-LSB calibration at 800 mm, and what each
// does to the ranging error; temperature during the sweep.
#include <cmath>

#include "bridge_flow.h"

using namespace rq57sim;
using namespace rq57e2e;

namespace {

constexpr double kDistances[] = {100.0, 300.0, 800.0, 1500.0, 2000.0};

// The smallest and the largest mean error over the distances, in mm.
struct Errors {
    double best = 1e9, worst = 0;
};
Errors errors_mm(Sensor &s, RQ57_Dev_t &dev) {
    Errors e;
    for (double mm : kDistances) {
        s.scene().distance_mm = mm;
        const double err = std::fabs(mean_error_mm(s, dev));
        e.best = std::min(e.best, err);
        e.worst = std::max(e.worst, err);
    }
    return e;
}

// The application in continuous mode, calibrating through the host layer.
struct Flow : FreshRig {
    explicit Flow(const char *scene) : FreshRig(scene_of(scene), 1) {}
    int calibrate(rq57host::CalibKind kind) { return rq57host::calibrate(dev, kind, {}, account); }
    int drnu_at(double mm) {
        sensor.scene().distance_mm = mm;
        return calibrate(rq57host::CalibKind::Drnu);
    }
};

}  // namespace

TEST(FactoryFlowE2e, CalibrationTakesTheErrorFromTensOfMillimetresToAFew) {
    Flow f("reflectivity=0.5,xtalk=35,seed=3");
    ASSERT_EQ(RQ57_DrnuOff(&f.dev), 0);
    EXPECT_GT(errors_mm(f.sensor, f.dev).best, 20.0);  // uncalibrated, at every distance
    ASSERT_EQ(RQ57_DrnuOn(&f.dev), 0);

    ASSERT_EQ(f.drnu_at(150.0), 0);
    EXPECT_EQ(RQ57_CheckDrnuData(&f.dev), 0);
    EXPECT_EQ(f.sensor.direct(RQ57_REG_STEPLSB), f.dev.calib[RQ57_CALIB_OFS_STEPLSB]);

    // The crosstalk target: 800 mm, dark enough for 12000 us.
    f.sensor.scene().distance_mm = 800.0;
    f.sensor.scene().reflectivity = 0.012;
    ASSERT_EQ(f.calibrate(rq57host::CalibKind::Xtalk), 0);
    uint32_t xt = 0;
    std::memcpy(&xt, f.dev.calib + RQ57_CALIB_OFS_XT_AMP_VAL, 4);
    EXPECT_NEAR(xt, 3500.0, 350.0);
    f.sensor.scene().reflectivity = 0.5;

    ASSERT_EQ(f.calibrate(rq57host::CalibKind::Steplsb), 0);
    EXPECT_LT(errors_mm(f.sensor, f.dev).worst, 5.0);
}

TEST(FactoryFlowE2e, SteplsbCalibrationPullsAWrongSteplsbBack) {
    Flow f("reflectivity=0.5,distance=800");
    const uint16_t good = block16(f.dev, RQ57_CALIB_OFS_STEPLSB);
    const uint16_t wrong = static_cast<uint16_t>(good - 40);
    uint8_t block[RQ57_CALIB_BLOCK_SIZE];
    std::memcpy(block, f.dev.calib, sizeof block);
    block[RQ57_CALIB_OFS_STEPLSB] = static_cast<uint8_t>(wrong);
    block[RQ57_CALIB_OFS_STEPLSB + 1] = static_cast<uint8_t>(wrong >> 8);
    ASSERT_EQ(rq57host::set_block(f.dev, block, sizeof block, f.account), 0);
    EXPECT_GT(std::fabs(mean_error_mm(f.sensor, f.dev)), 10.0);

    ASSERT_EQ(f.calibrate(rq57host::CalibKind::Steplsb), 0);
    EXPECT_NEAR(block16(f.dev, RQ57_CALIB_OFS_STEPLSB), good, 4);
    EXPECT_LT(std::fabs(mean_error_mm(f.sensor, f.dev)), 5.0);
}

TEST(FactoryFlowE2e, DrnuWithTheTargetAtTheWrongDistanceMakesRangingWorse) {
    Flow f("reflectivity=0.5");
    ASSERT_EQ(f.drnu_at(150.0), 0);
    const double good = errors_mm(f.sensor, f.dev).worst;
    ASSERT_EQ(f.drnu_at(190.0), 0);  // the box length still says 150 mm
    const double bad = errors_mm(f.sensor, f.dev).best;
    EXPECT_LT(good, 6.0);
    EXPECT_GT(bad, 30.0);
}

TEST(FactoryFlowE2e, SweepRestartsOnATemperatureRampButNotOnSlowDrift) {
    Flow slow("reflectivity=0.5,drift=0.01");
    EXPECT_EQ(slow.drnu_at(150.0), 0);

    Flow ramp("reflectivity=0.5,drift=1");
    const uint64_t before = ramp.sensor.now_us();
    EXPECT_EQ(ramp.drnu_at(150.0) & RQ57_ERR_TEMP_DRIFT, RQ57_ERR_TEMP_DRIFT);
    EXPECT_GT(ramp.sensor.now_us() - before, 10'000'000u);  // it swept more than once
}

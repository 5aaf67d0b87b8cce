// A sensor that drops off the bus mid-operation, at a random moment of each
// calibration and of a ranging stream, run through the host's flows as the
// application runs them: every run ends in bounded virtual time and reports
// the failure; a calibration leaves the block exactly as it was before the
// run, and no sample from the drop on is a distance.
#include <random>

#include "fault_ops.h"

namespace rq57fault {
namespace {

using rq57host::Account;
using rq57host::CalibKind;
using rq57host::SampleStatus;

constexpr int kDrops = 24;  // drop moments per operation

// Reserved bytes and the crosstalk value that a calibration must carry along.
void fill_block(RQ57_Dev_t &dev) {
    for (unsigned i = 38; i < RQ57_CALIB_BLOCK_SIZE; ++i) dev.calib[i] = static_cast<uint8_t>(0xA0 + i);
}

// A fresh world after the host's bring-up, with the sensor booted.
struct World : FaultRig {
    uint8_t before[RQ57_CALIB_BLOCK_SIZE] = {};
    World(const std::string &scene, int mode) : FaultRig(scene, mode) {
        EXPECT_EQ(status, 0) << rq57host::step_name(account.step);
        fill_block(dev);
        std::memcpy(before, dev.calib, sizeof before);
    }
    bool block_kept() const { return std::memcmp(before, dev.calib, sizeof before) == 0; }
};

std::vector<uint64_t> drop_moments(uint64_t healthy_us, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> t;
    for (int i = 0; i < kDrops; ++i) t.push_back(rng() % healthy_us);
    return t;
}

// Each calibration beside the core operation of the campaign whose healthy
// run gives the moments to drop at and the time bound.
struct Calib {
    const char *op;
    CalibKind kind;
    uint32_t seed;
};
const Calib kCalibrations[] = {
    {kDrnuCalibration, CalibKind::Drnu, 1},
    {kXtalkCalibration, CalibKind::Xtalk, 2},
    {kSteplsbCalibration, CalibKind::Steplsb, 3},
};

// Names the case in test listings instead of its bytes.
void PrintTo(const Calib &c, std::ostream *os) { *os << rq57host::calib_name(c.kind); }

class DropOffCalibration : public testing::TestWithParam<Calib> {};

TEST_P(DropOffCalibration, EndsReportsAndPutsTheBlockBack) {
    const Calib &k = GetParam();
    const OpCase &c = op_named(k.op);
    const Outcome healthy = run_op(c, RunSpec{});
    ASSERT_EQ(healthy.status, 0);
    for (uint64_t t : drop_moments(healthy.us, k.seed)) {
        World w(c.scene, c.mode);
        const uint64_t start = w.sensor.now_us();
        w.sensor.scene().drop_us = static_cast<int64_t>(start + t);
        w.bus.arm(Inject::None, 0, bound_us(c.budget, healthy.us), UINT64_MAX / 2,
                  std::string(k.op) + " through the host, dropping off after " + std::to_string(t) + " us");
        Account a;
        const int status = rq57host::calibrate(w.dev, k.kind, {}, a);
        const uint64_t took = w.sensor.now_us() - start;
        w.bus.disarm();
        const std::string at = "dropped at " + std::to_string(t) + " us";
        EXPECT_NE(status, 0) << at;
        EXPECT_FALSE(a.ok()) << at;
        EXPECT_EQ(a.step, rq57host::Step::Calibration) << at << ": " << rq57host::step_name(a.step);
        EXPECT_EQ(a.cause, rq57host::Cause::BusError) << at << ": " << rq57host::cause_text(a.cause);
        EXPECT_NE(a.bus_errno, 0) << at;
        EXPECT_TRUE(w.block_kept()) << "the block is not what it was before the run, " << at;
        std::printf("drop-off: %s calibration through the host, sensor gone after %8llu us: status %d, "
                    "%u failed accesses, ended after %llu us\n",
                    rq57host::calib_name(k.kind), static_cast<unsigned long long>(t), status, a.failed_accesses,
                    static_cast<unsigned long long>(took));
    }
}

INSTANTIATE_TEST_SUITE_P(Host, DropOffCalibration, testing::ValuesIn(kCalibrations),
                         [](const testing::TestParamInfo<Calib> &info) {
                             return std::string(rq57host::calib_name(info.param.kind));
                         });

// A stream of samples as the application takes them: every sample begun after
// the drop failed, carries no distance and no amplitude, and left the exposure
// where it was; a sample that did not fail was read before the drop. Each ends
// within one buffer-valid wait plus its own traffic.
TEST(DropOff, RangingStreamGivesNoDistanceFromTheDropOn) {
    constexpr int kSamples = 40;
    for (int mode : {0, 1}) {
        for (int run = 0; run < kDrops / 2; ++run) {
            World w("distance=800", mode);
            const uint64_t drop = w.sensor.now_us() + std::mt19937_64(100 + run)() % 800000;
            w.sensor.scene().drop_us = static_cast<int64_t>(drop);
            uint16_t exposure = w.dev.exp3d_us;
            int failed = 0;
            for (int i = 0; i < kSamples; ++i) {
                const uint64_t begun = w.sensor.now_us();
                const std::string what = "sample " + std::to_string(i) + " (mode " + std::to_string(mode) +
                                         ") with the sensor gone at " + std::to_string(drop);
                // A sample: one buffer-valid wait, a gray capture, a 3D-exposure handshake.
                w.bus.arm(Inject::None, 0, 3 * kFlagPollCapUs + 500000, UINT64_MAX / 2, what);
                const rq57host::Sample s = rq57host::take_sample(w.dev);
                w.bus.disarm();
                if (s.status == SampleStatus::Failed) {
                    ++failed;
                    EXPECT_EQ(s.dist, RQ57_DIST_NO_TARGET) << what;
                    EXPECT_EQ(s.amp, 0) << what;
                    EXPECT_EQ(s.exp_us, exposure) << "auto-exposure ran on a failed " << what;
                    EXPECT_EQ(s.account.cause, rq57host::Cause::BusError) << what;
                } else {
                    EXPECT_LT(begun, drop) << what << " reported " << rq57host::sample_status_name(s.status);
                }
                if (begun >= drop) {
                    EXPECT_EQ(s.status, SampleStatus::Failed) << what;
                }
                exposure = s.exp_us;
            }
            EXPECT_TRUE(w.block_kept()) << "ranging changed the calibration block";
            EXPECT_GT(failed, 0);
            EXPECT_GE(w.sensor.now_us(), drop) << "the stream ended before the drop: choose an earlier moment";
        }
    }
}

}  // namespace
}  // namespace rq57fault

// A sensor that drops off the bus mid-operation, at a random moment of each
// calibration and of a ranging stream: every run ends in bounded virtual
// time, reports the failure, and leaves the calibration block as the
// operation's rules leave it.
#include <random>

#include "fault_ops.h"

namespace rq57fault {
namespace {

constexpr int kDrops = 24;  // drop moments per operation

const OpCase &op_named(const std::string &name) {
    for (const OpCase &c : operations()) {
        if (c.name == name) return c;
    }
    ADD_FAILURE() << "no operation " << name;
    return operations().front();
}

// Reserved bytes and the crosstalk value that a calibration must carry along.
void fill_block(RQ57_Dev_t &dev) {
    for (unsigned i = 38; i < RQ57_CALIB_BLOCK_SIZE; ++i) dev.calib[i] = static_cast<uint8_t>(0xA0 + i);
}

struct Dropped {
    int status;
    uint64_t us;
    uint8_t before[RQ57_CALIB_BLOCK_SIZE];
    uint8_t after[RQ57_CALIB_BLOCK_SIZE];
    uint8_t freq;
};

// Runs `c` on a fresh world whose sensor leaves the bus `drop_after_us` into it.
Dropped run_dropped(const OpCase &c, uint64_t drop_after_us, uint64_t bound) {
    reset_core_state();
    rq57sim::Sensor sensor(scene_of(c.scene));
    sensor.set_tracing(false);
    FaultBus bus(sensor);
    sensor.advance_us(kBootedUs);
    RQ57_Dev_t dev;
    bring_up(dev, c.mode);
    fill_block(dev);
    Dropped d{};
    d.freq = dev.freq_mhz;
    std::memcpy(d.before, dev.calib, sizeof d.before);
    sensor.scene().drop_us = static_cast<int64_t>(sensor.now_us() + drop_after_us);
    bus.arm(Inject::None, 0, bound, UINT64_MAX / 2, c.name + " dropping off after " + std::to_string(drop_after_us) + " us");
    d.status = c.op(dev);
    d.us = bus.elapsed_us();
    std::memcpy(d.after, dev.calib, sizeof d.after);
    return d;
}

bool same_bytes(const Dropped &d, unsigned first, unsigned last) {
    return std::memcmp(d.before + first, d.after + first, last - first + 1) == 0;
}

uint16_t u16(const uint8_t *b, unsigned ofs) { return static_cast<uint16_t>(b[ofs] | (b[ofs + 1] << 8)); }

std::vector<uint64_t> drop_moments(uint64_t healthy_us, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> t;
    for (int i = 0; i < kDrops; ++i) t.push_back(rng() % healthy_us);
    return t;
}

TEST(DropOff, DrnuCalibrationEndsReportsAndLeavesTheBlockAsItsRulesSay) {
    const OpCase &c = op_named("Calibration");
    const Outcome healthy = run_op(c, RunSpec{});
    ASSERT_EQ(healthy.status, 0);
    for (uint64_t t : drop_moments(healthy.us, 1)) {
        const Dropped d = run_dropped(c, t, bound_us(c.budget, healthy.us));
        EXPECT_NE(d.status, 0) << "dropped at " << t << " us";
        // Reserved bytes travel untouched on every path.
        EXPECT_TRUE(same_bytes(d, 54, 55) && same_bytes(d, 60, 95)) << "reserved bytes moved, drop at " << t;
        // Either the run ended before its sweep (block unchanged) or the sweep
        // completed and rewrote every other field with its fixed values in place.
        const bool unchanged = same_bytes(d, 0, 95);
        const bool rewritten = u16(d.after, RQ57_CALIB_OFS_AMPTH) == 30 &&
                               u16(d.after, RQ57_CALIB_OFS_BOXLEN) == d.freq * 150u * 2u / 10u &&
                               u16(d.after, RQ57_CALIB_OFS_TEMPCOE) == d.freq * 78u &&
                               u16(d.after, RQ57_CALIB_OFS_CT_DIST) == 0 && u16(d.after, RQ57_CALIB_OFS_CT_AMP) == 0 &&
                               u16(d.after, 50) == 0 && u16(d.after, 52) == 0 &&
                               u16(d.after, RQ57_CALIB_OFS_XT_AMP_VAL) == 0 && u16(d.after, RQ57_CALIB_OFS_XT_AMP_VAL + 2) == 0;
        EXPECT_TRUE(unchanged || rewritten) << "block neither kept nor rewritten, drop at " << t;
        std::printf("drop-off: DRNU calibration, sensor gone after %8llu us: status %d, block %s, ended after %llu us\n",
                    static_cast<unsigned long long>(t), d.status, unchanged ? "unchanged" : "rewritten",
                    static_cast<unsigned long long>(d.us));
    }
}

TEST(DropOff, CrosstalkCalibrationEndsReportsAndTouchesOnlyItsValue) {
    const OpCase &c = op_named("XTalk_Calibration");
    const Outcome healthy = run_op(c, RunSpec{});
    ASSERT_EQ(healthy.status, 0);
    for (uint64_t t : drop_moments(healthy.us, 2)) {
        const Dropped d = run_dropped(c, t, bound_us(c.budget, healthy.us));
        EXPECT_NE(d.status, 0) << "dropped at " << t << " us";
        EXPECT_TRUE(same_bytes(d, 0, RQ57_CALIB_OFS_XT_AMP_VAL - 1) && same_bytes(d, RQ57_CALIB_OFS_XT_AMP_VAL + 4, 95))
            << "bytes other than xt_amp_val moved, drop at " << t;
        std::printf("drop-off: crosstalk calibration, sensor gone after %8llu us: status %d, ended after %llu us\n",
                    static_cast<unsigned long long>(t), d.status, static_cast<unsigned long long>(d.us));
    }
}

TEST(DropOff, SteplsbCalibrationEndsReportsAndTouchesOnlySteplsb) {
    const OpCase &c = op_named("SteplsbCalibration");
    const Outcome healthy = run_op(c, RunSpec{});
    ASSERT_EQ(healthy.status, 0);
    for (uint64_t t : drop_moments(healthy.us, 3)) {
        const Dropped d = run_dropped(c, t, bound_us(c.budget, healthy.us));
        EXPECT_NE(d.status, 0) << "dropped at " << t << " us";
        // Steplsb moves; the crosstalk pair only through the 0xFFFF fallback of the transfer.
        const bool ct_kept = same_bytes(d, RQ57_CALIB_OFS_CT_DIST, RQ57_CALIB_OFS_CT_AMP + 1) ||
                             u16(d.before, RQ57_CALIB_OFS_CT_DIST) == 0xFFFF || u16(d.before, RQ57_CALIB_OFS_CT_AMP) == 0xFFFF;
        EXPECT_TRUE(same_bytes(d, 2, RQ57_CALIB_OFS_CT_DIST - 1) && ct_kept && same_bytes(d, RQ57_CALIB_OFS_CT_AMP + 2, 95))
            << "bytes other than Steplsb moved, drop at " << t;
        std::printf("drop-off: step-LSB calibration, sensor gone after %8llu us: status %d, ended after %llu us\n",
                    static_cast<unsigned long long>(t), d.status, static_cast<unsigned long long>(d.us));
    }
}

// A stream of samples as the bridge serves them: every sample after the drop
// reports it, and each ends within one buffer-valid wait plus its own traffic.
TEST(DropOff, RangingStreamReportsEverySampleAfterTheDrop) {
    constexpr int kSamples = 40;
    for (uint8_t mode : {0, 1}) {
        for (int run = 0; run < kDrops / 2; ++run) {
            reset_core_state();
            rq57sim::Sensor sensor(scene_of("distance=800"));
            sensor.set_tracing(false);
            FaultBus bus(sensor);
            sensor.advance_us(kBootedUs);
            RQ57_Dev_t dev;
            bring_up(dev, mode);
            fill_block(dev);
            uint8_t before[96];
            std::memcpy(before, dev.calib, 96);
            const uint64_t start = sensor.now_us();
            const uint64_t drop = start + std::mt19937_64(100 + run)() % 800000;
            sensor.scene().drop_us = static_cast<int64_t>(drop);
            for (int i = 0; i < kSamples; ++i) {
                const bool gone = sensor.now_us() >= drop;
                // A sample: one buffer-valid wait, a gray capture, a 3D-exposure handshake.
                bus.arm(Inject::None, 0, 3 * kFlagPollCapUs + 500000, UINT64_MAX / 2,
                        "ranging sample " + std::to_string(i) + " with the sensor gone at " + std::to_string(drop));
                RQ57_RangingData_t s{};
                const int st = RQ57_GetRangingData(&dev, &s);
                XTalk_Main(&dev, &s.dist, &s.amp);
                if (RQ57_GetAeStatus(&dev) == 1) AE_MainFunc(&dev, s.dist, s.amp, 1500, 700);
                if (gone) {
                    EXPECT_NE(st, 0) << "sample " << i << " after the drop reported success (mode " << int(mode) << ")";
                }
                bus.disarm();
            }
            EXPECT_EQ(0, std::memcmp(before, dev.calib, 96)) << "ranging changed the calibration block";
            EXPECT_GE(sensor.now_us(), drop) << "the stream ended before the drop: choose an earlier moment";
        }
    }
}

}  // namespace
}  // namespace rq57fault

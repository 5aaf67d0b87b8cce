// The Android bridge's init flow on the virtual RQ57, then samples in single-shot and
// continuous mode; the cost of configuration and of one continuous sample in waits
// and transfers.
#include <cmath>

#include "bridge_flow.h"

using namespace rq57sim;
using namespace rq57e2e;

namespace {

uint64_t waited_us(const std::vector<TraceEntry> &trace) {
    uint64_t sum = 0;
    for (const TraceEntry &e : trace)
        if (e.kind == TraceEntry::Wait) sum += e.wait_us;
    return sum;
}

}  // namespace

TEST(BringupE2e, SamplesMatchTheTargetInBothModes) {
    // An ideal chip: what remains is the distance noise (3 raw units, one sigma).
    for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
        Sensor s(scene_of("distance=800,reflectivity=0.5,chip_error=0,seed=11"));
        CoreBinding bind(s);
        RQ57_Dev_t dev;
        ASSERT_EQ(bridge_init(dev, mode), 0);
        EXPECT_EQ(dev.freq_mhz, 24);
        EXPECT_EQ(dev.range_mode, mode | 2);
        const double truth = s.truth().raw_distance;
        const double sigma = s.scene().dist_noise * (1.0 + s.scene().ambient_klux / 20.0);
        double sum = 0;
        for (int i = 0; i < 100; ++i) {
            RQ57_RangingData_t d{};
            ASSERT_EQ(RQ57_GetRangingData(&dev, &d), 0) << "mode " << int(mode) << " sample " << i;
            EXPECT_LE(std::fabs(d.dist - truth), 3.5 * sigma + 1.0) << "mode " << int(mode) << " sample " << i;
            sum += d.dist;
            AE_MainFunc(&dev, d.dist, d.amp, 1500, 700);
        }
        EXPECT_NEAR(sum / 100, truth, 1.5) << "mode " << int(mode);
        // Continuous mode never triggers; single-shot triggers once per sample.
        unsigned triggers = 0;
        for (const TraceEntry &e : s.trace())
            if (e.kind == TraceEntry::Write && e.reg == RQ57_REG_MEAS_CTRL && (e.value & RQ57_MEAS_RUN)) ++triggers;
        if (mode == 1) EXPECT_LT(triggers, 10u);
        else EXPECT_GE(triggers, 100u);
    }
}

TEST(BringupE2e, FactoryCalibratedChipRangesWithinAFewMillimetres) {
    for (double mm : {100.0, 300.0, 800.0, 1500.0, 2000.0}) {
        Scene scene = scene_of("reflectivity=0.5,seed=5");
        scene.distance_mm = mm;
        Sensor s(scene);
        CoreBinding bind(s);
        RQ57_Dev_t dev;
        ASSERT_EQ(bridge_init(dev, 1), 0);
        EXPECT_LT(std::fabs(mean_error_mm(s, dev)), 5.0) << mm << " mm";
    }
}

TEST(BringupE2e, ConfigSpendsItsFixedWaitsPlusItsMailboxWaits) {
    Sensor s(scene_of(""));
    CoreBinding bind(s);
    s.advance_us(5000);
    RQ57_Dev_t dev{};
    dev.i2c_addr = RQ57_DEFAULT_I2C_ADDR;
    ASSERT_EQ(RQ57_InitDevice(&dev), 0);
    s.clear_trace();
    ASSERT_EQ(RQ57_config(&dev), 0);
    // Every TOF read waits 1 ms after its request and 1 ms after each status poll.
    unsigned tof_reads = 0, polls = 0;
    for (const TraceEntry &e : s.trace()) {
        if (e.kind == TraceEntry::Write && e.reg == RQ57_REG_TOF_READ_ADDR) ++tof_reads;
        if (e.kind == TraceEntry::Read && e.reg == RQ57_REG_READ_STATUS) ++polls;
    }
    EXPECT_EQ(tof_reads, 3u);
    EXPECT_EQ(polls, 3u);  // the mailbox answers within the first millisecond
    EXPECT_EQ(waited_us(s.trace()), 251'000u + 13u * 10u + (tof_reads + polls) * 1000u);
}

TEST(BringupE2e, ContinuousSampleCostsPollsFourReadsAndTheFlagClear) {
    Sensor s(scene_of(""));
    CoreBinding bind(s);
    RQ57_Dev_t dev;
    ASSERT_EQ(bridge_init(dev, 1), 0);
    RQ57_RangingData_t d{};
    ASSERT_EQ(RQ57_GetRangingData(&dev, &d), 0);  // drop the sample in flight
    s.clear_trace();
    ASSERT_EQ(RQ57_GetRangingData(&dev, &d), 0);

    std::vector<TraceEntry> t = s.trace();
    size_t i = 0;
    unsigned polls = 0, waits = 0;
    for (; i < t.size(); ++i) {
        if (t[i].kind == TraceEntry::Wait) {
            EXPECT_EQ(t[i].wait_us, 1000u);
            ++waits;
            continue;
        }
        ASSERT_EQ(t[i].kind, TraceEntry::Read);
        ASSERT_EQ(t[i].reg, RQ57_REG_MEAS_STATUS);
        ++polls;
        if (t[i].value & RQ57_MEAS_BUF_VALID) break;
    }
    EXPECT_EQ(waits + 1, polls);
    EXPECT_GT(polls, 1u);  // a whole frame of 1 ms polls
    const uint8_t tail_regs[] = {RQ57_REG_DIST + 1, RQ57_REG_DIST, RQ57_REG_AMP + 1, RQ57_REG_AMP,
                                 RQ57_REG_MEAS_STATUS, RQ57_REG_MEAS_STATUS};
    ASSERT_EQ(t.size(), i + 1 + 6);
    for (unsigned k = 0; k < 6; ++k) {
        EXPECT_EQ(t[i + 1 + k].reg, tail_regs[k]) << k;
        EXPECT_EQ(t[i + 1 + k].kind, k == 5 ? TraceEntry::Write : TraceEntry::Read) << k;
    }
    EXPECT_EQ(t.back().value & RQ57_MEAS_BUF_VALID, 0);
}

TEST(BringupE2e, SensorThatNeverBootsIsRefused) {
    Sensor s(scene_of("fault=never_boot"));
    CoreBinding bind(s);
    RQ57_Dev_t dev;
    EXPECT_EQ(bridge_init(dev, 0), -1);
    EXPECT_EQ(s.now_us(), 2000u * 1000u);  // 2000 probes, each followed by 1 ms
}

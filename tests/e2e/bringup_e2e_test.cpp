// The host's bring-up on the virtual RQ57, then samples in single-shot and
// continuous mode; the cost of configuration and of one continuous sample in waits
// and transfers; the sensors that bring-up must refuse.
#include <algorithm>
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

bool is_access(const TraceEntry &e, TraceEntry::Kind kind, uint8_t reg) { return e.kind == kind && e.reg == reg; }

// The accesses of the trace to the given registers, in order: what the other
// registers see does not matter to a test of these.
std::vector<TraceEntry> accesses_to(const std::vector<TraceEntry> &trace, std::initializer_list<uint8_t> regs) {
    std::vector<TraceEntry> out;
    for (const TraceEntry &e : trace)
        if (e.kind != TraceEntry::Wait && std::find(regs.begin(), regs.end(), e.reg) != regs.end()) out.push_back(e);
    return out;
}

}  // namespace

TEST(BringupE2e, SamplesMatchTheTargetInBothModes) {
    // An ideal chip: what remains is the distance noise (3 raw units, one sigma).
    for (int mode : {0, 1}) {
        FreshRig rig(scene_of("distance=800,reflectivity=0.5,chip_error=0,seed=11"), mode);
        ASSERT_EQ(rig.status, 0);
        EXPECT_EQ(rig.dev.freq_mhz, 24);
        EXPECT_EQ(rig.dev.range_mode, mode | 2);
        rig.sensor.clear_trace();
        const double truth = rig.sensor.truth().raw_distance;
        const double sigma = rig.sensor.scene().dist_noise * (1.0 + rig.sensor.scene().ambient_klux / 20.0);
        // The chip's own samples, at the exposure bring-up left.
        double sum = 0;
        for (int i = 0; i < 100; ++i) {
            RQ57_RangingData_t d{};
            ASSERT_EQ(RQ57_GetRangingData(&rig.dev, &d), 0) << "mode " << mode << " sample " << i;
            EXPECT_LE(std::fabs(d.dist - truth), 3.5 * sigma + 1.0) << "mode " << mode << " sample " << i;
            sum += d.dist;
        }
        EXPECT_NEAR(sum / 100, truth, 1.5) << "mode " << mode;
        // Continuous mode never triggers; single-shot triggers once per sample.
        unsigned triggers = 0;
        for (const TraceEntry &e : rig.sensor.trace())
            if (is_access(e, TraceEntry::Write, RQ57_REG_MEAS_CTRL) && (e.value & RQ57_MEAS_RUN)) ++triggers;
        if (mode == 1) EXPECT_LT(triggers, 10u);
        else EXPECT_GE(triggers, 100u);
    }
}

TEST(BringupE2e, FactoryCalibratedChipRangesWithinAFewMillimetres) {
    for (double mm : {100.0, 300.0, 800.0, 1500.0, 2000.0}) {
        Scene scene = scene_of("reflectivity=0.5,seed=5");
        scene.distance_mm = mm;
        FreshRig rig(scene, 1);
        ASSERT_EQ(rig.status, 0);
        EXPECT_LT(std::fabs(mean_error_mm(rig.sensor, rig.dev)), 5.0) << mm << " mm";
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
        if (is_access(e, TraceEntry::Write, RQ57_REG_TOF_READ_ADDR)) ++tof_reads;
        if (is_access(e, TraceEntry::Read, RQ57_REG_READ_STATUS)) ++polls;
    }
    EXPECT_EQ(tof_reads, 3u);
    EXPECT_EQ(polls, 3u);  // the mailbox answers within the first millisecond
    EXPECT_EQ(waited_us(s.trace()), 251'000u + 13u * 10u + (tof_reads + polls) * 1000u);
}

TEST(BringupE2e, ContinuousSampleCostsPollsFourReadsAndTheFlagClear) {
    FreshRig rig(scene_of(""), 1);
    ASSERT_EQ(rig.status, 0);
    RQ57_RangingData_t d{};
    ASSERT_EQ(RQ57_GetRangingData(&rig.dev, &d), 0);  // drop the sample in flight
    rig.sensor.clear_trace();
    ASSERT_EQ(RQ57_GetRangingData(&rig.dev, &d), 0);
    const std::vector<TraceEntry> &t = rig.sensor.trace();

    // The buffer-valid poll: reads of 0x3C, 1 ms apart, until one finds bit 0 set;
    // the distance's high byte is read right after that one.
    const auto first_dist = std::find_if(t.begin(), t.end(),
                                         [](const TraceEntry &e) { return is_access(e, TraceEntry::Read, RQ57_REG_DIST + 1); });
    ASSERT_NE(first_dist, t.end()) << "no sample read";
    const std::vector<TraceEntry> before(t.begin(), first_dist);
    const std::vector<TraceEntry> polls = accesses_to(before, {RQ57_REG_MEAS_STATUS});
    ASSERT_GT(polls.size(), 1u);  // a whole frame of 1 ms polls
    for (size_t i = 0; i + 1 < polls.size(); ++i) {
        EXPECT_EQ(polls[i].kind, TraceEntry::Read) << "poll " << i;
        EXPECT_EQ(polls[i].value & RQ57_MEAS_BUF_VALID, 0) << "poll " << i << " found the flag and polled on";
    }
    EXPECT_NE(polls.back().value & RQ57_MEAS_BUF_VALID, 0);
    unsigned waits = 0;
    for (const TraceEntry &e : before) {
        if (e.kind != TraceEntry::Wait) continue;
        EXPECT_EQ(e.wait_us, 1000u);
        ++waits;
    }
    EXPECT_EQ(waits + 1, polls.size());

    // Then the two words, high byte first, and the flag cleared by read-modify-write.
    const std::vector<TraceEntry> tail(first_dist, t.end());
    const std::vector<TraceEntry> seen = accesses_to(
        tail, {RQ57_REG_DIST, RQ57_REG_DIST + 1, RQ57_REG_AMP, RQ57_REG_AMP + 1, RQ57_REG_MEAS_STATUS});
    const struct {
        TraceEntry::Kind kind;
        uint8_t reg;
    } expected[] = {{TraceEntry::Read, RQ57_REG_DIST + 1}, {TraceEntry::Read, RQ57_REG_DIST},
                    {TraceEntry::Read, RQ57_REG_AMP + 1},  {TraceEntry::Read, RQ57_REG_AMP},
                    {TraceEntry::Read, RQ57_REG_MEAS_STATUS}, {TraceEntry::Write, RQ57_REG_MEAS_STATUS}};
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].kind, expected[k].kind) << k;
        EXPECT_EQ(seen[k].reg, expected[k].reg) << k;
    }
    EXPECT_EQ(seen.back().value & RQ57_MEAS_BUF_VALID, 0);
    EXPECT_EQ(waited_us(tail), 0u);
}

// Sensors bring-up refuses: the step and the cause it names, and what it sent
// them (nothing after the step that failed).
namespace {

void probes_only(const Sensor &s) {
    // 2000 probes, each read followed by its 1 ms, and nothing else.
    EXPECT_EQ(s.now_us(), 2000u * 1000u);
    EXPECT_EQ(accesses_to(s.trace(), {RQ57_REG_BOOT_STATUS}).size(), 2000u);
    EXPECT_EQ(s.reads() + s.writes(), 2000u);
}

void no_configuration(const Sensor &s) {
    // The ranging core never programmed, the measurement never started.
    for (const TraceEntry &e : s.trace()) {
        EXPECT_FALSE(is_access(e, TraceEntry::Write, RQ57_REG_TOF_WRITE_ADDR)) << format_trace_entry(e);
        EXPECT_FALSE(is_access(e, TraceEntry::Write, RQ57_REG_MEAS_CTRL)) << format_trace_entry(e);
        EXPECT_FALSE(is_access(e, TraceEntry::Write, RQ57_REG_RANGE_MODE)) << format_trace_entry(e);
    }
}

}  // namespace

TEST(BringupE2e, RefusedSensorsNameTheStepAndGetNothingAfterIt) {
    const struct {
        const char *scene;
        rq57host::Step step;
        rq57host::Cause cause;
        void (*sent)(const Sensor &);
    } cases[] = {
        {"fault=never_boot", rq57host::Step::BootProbe, rq57host::Cause::NoBoot, probes_only},
        {"fault=otp_blank_freq", rq57host::Step::Frequency, rq57host::Cause::NoFrequency, no_configuration},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scene);
        Sensor s(scene_of(c.scene));
        CoreBinding bind(s);
        rq57host::bind_installed();
        RQ57_Dev_t dev{};
        rq57host::Account a;
        EXPECT_EQ(rq57host::bring_up(dev, 1, a), -1);
        EXPECT_EQ(a.step, c.step) << rq57host::step_name(a.step);
        EXPECT_EQ(a.cause, c.cause) << rq57host::cause_text(a.cause);
        EXPECT_EQ(dev.freq_mhz, 0);
        c.sent(s);
    }
}

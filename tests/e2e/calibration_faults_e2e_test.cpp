// The DRNU calibration on a sensor that misbehaves: a temperature that keeps drifting
// ends it with -10 and the block untouched; a sensor that drops off the bus ends it
// non-zero in bounded virtual time, with the block untouched when the drop came
// before bad-pixel detection had written its mask, and holding what the sweep
// measured when it came during or after the sweep. (tests/e2e/fault_dropoff_test.cpp
// drops the sensor at random moments of all three calibrations; this one tells the
// two DRNU paths apart by the moment of the drop.)
#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bridge_flow.h"
#include "internal.h"

using namespace rq57sim;
using namespace rq57e2e;

namespace {

using Block = std::array<uint8_t, RQ57_CALIB_BLOCK_SIZE>;

Block block_of(const RQ57_Dev_t &dev) {
    Block b;
    std::memcpy(b.data(), dev.calib, b.size());
    return b;
}

// Every byte outside [first, last) is as before.
void expect_unchanged_outside(const Block &before, const RQ57_Dev_t &dev, unsigned first, unsigned last,
                              const std::string &where) {
    for (unsigned i = 0; i < before.size(); ++i) {
        if (i < first || i >= last) {
            EXPECT_EQ(dev.calib[i], before[i]) << where << ": byte " << i;
        }
    }
}

// Continuous mode, so that the calibration's final range-mode restore goes to the bus.
struct Rig : FreshRig {
    explicit Rig(const Scene &scene) : FreshRig(scene, 1) {}
};

// The DLL steps set through the mailbox since the trace was cleared.
std::vector<uint8_t> dll_steps_set(const Sensor &s) {
    std::vector<uint8_t> steps;
    const auto &t = s.trace();
    for (size_t i = 0; i + 1 < t.size(); ++i)
        if (t[i].kind == TraceEntry::Write && t[i].reg == RQ57_REG_TOF_WRITE_ADDR && t[i].value == RQ57_TOF_DLL_STEP &&
            t[i + 1].kind == TraceEntry::Write && t[i + 1].reg == RQ57_REG_TOF_WRITE_DATA)
            steps.push_back(t[i + 1].value & 0x0Fu);
    return steps;
}

}  // namespace

TEST(CalibrationFaultsE2e, TemperatureThatKeepsDriftingEndsWithMinus10AndLeavesTheBlock) {
    Scene scene = scene_of("reflectivity=0.5,drift=1");
    scene.distance_mm = 150.0;
    Rig rig(scene);
    const Block before = block_of(rig.dev);
    rig.sensor.clear_trace();
    EXPECT_EQ(RQ57_Calibration(&rig.dev), RQ57_ERR_TEMP_DRIFT);
    expect_unchanged_outside(before, rig.dev, 0, 0, "after -10");
    // Ten sweeps began at step 0; the last DLL step set is the final step 1.
    const std::vector<uint8_t> steps = dll_steps_set(rig.sensor);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 0), 10);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), 1);
    // The chip keeps the prepared state: DRNU correction and amplitude threshold off.
    EXPECT_EQ(rig.sensor.direct(RQ57_REG_STEPLSB), 0);
    EXPECT_EQ(rig.sensor.direct(RQ57_REG_STEPLSB + 1), 0);
    EXPECT_EQ(rig.sensor.direct(RQ57_REG_AMP_TH), 0);
}

// ---- the sensor drops off the bus ---------------------------------------------------

namespace {

// The longest a sample can take on a dead bus: the buffer-valid poll gives up after
// 2000 reads 1 ms apart.
constexpr uint64_t kDeadSampleUs = 2000u * 1000u + 10'000u;
// A TOF read gives up after 200 polls, each followed by 1 ms.
constexpr uint64_t kDeadTofReadUs = 201u * 1000u;

struct Timeline {
    uint64_t start_us, last_access_us;
};

// The healthy run: when it began, when its last access went out, and its trace.
Timeline healthy_calibration(const Scene &scene, std::vector<TraceEntry> &trace) {
    Rig rig(scene);
    rig.sensor.clear_trace();
    Timeline t{rig.sensor.now_us(), 0};
    EXPECT_EQ(RQ57_Calibration(&rig.dev), 0);
    trace = rig.sensor.trace();
    for (const TraceEntry &e : trace)
        if (e.kind != TraceEntry::Wait) t.last_access_us = e.t_us;
    return t;
}

// Drop times drawn at random from [from, to], reproducibly.
std::vector<uint64_t> drop_times(uint64_t from, uint64_t to, unsigned n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<uint64_t> pick(from, to);
    std::vector<uint64_t> times;
    for (unsigned i = 0; i < n; ++i) times.push_back(pick(rng));
    return times;
}

struct DropRun {
    int status;
    uint64_t elapsed_us;
    Block before;
};

// The calibration on a sensor that stops answering at drop_us; `check` looks at the
// device record and the core's work area afterwards.
template <class Check>
DropRun calibration_with_drop(const Scene &healthy, uint64_t drop_us, Check check) {
    Scene scene = healthy;
    scene.drop_us = static_cast<int64_t>(drop_us);
    Rig rig(scene);
    rig.sensor.set_tracing(false);  // a dead bus polls for long
    DropRun r{0, 0, block_of(rig.dev)};
    const uint64_t start = rig.sensor.now_us();
    r.status = RQ57_Calibration(&rig.dev);
    r.elapsed_us = rig.sensor.now_us() - start;
    check(rig, r);
    return r;
}

std::string at(uint64_t drop_us) { return "drop at " + std::to_string(drop_us) + " us"; }

}  // namespace

TEST(CalibrationFaultsE2e, DrnuCalibrationLeavesTheBlockAsThePathOfTheDropSays) {
    Scene scene = scene_of("reflectivity=0.5");
    scene.distance_mm = 150.0;
    std::vector<TraceEntry> trace;
    const Timeline t = healthy_calibration(scene, trace);
    // Bad-pixel detection ends with its mask write to 0x54 (after the preparation's
    // write of 0); the sweep begins with the read of TOF 0x88.
    uint64_t mask_written_us = 0, sweep_us = 0;
    unsigned mask_writes = 0;
    for (const TraceEntry &e : trace) {
        if (e.kind == TraceEntry::Write && e.reg == RQ57_REG_TOF_BAD && ++mask_writes == 2) mask_written_us = e.t_us;
        if (mask_writes >= 2 && !sweep_us && e.kind == TraceEntry::Write && e.reg == RQ57_REG_TOF_READ_ADDR &&
            e.value == RQ57_TOF_CORE_88)
            sweep_us = e.t_us;
    }
    ASSERT_GT(mask_written_us, t.start_us);
    ASSERT_GT(sweep_us, mask_written_us);

    // Worst case on a dead bus: two auto-exposure runs of 99 samples (each with its
    // gray capture and sample-mode switch), then ten sweeps of 16 steps of 32 samples
    // and two TOF reads.
    const uint64_t bound = (t.last_access_us - t.start_us) + 2u * 99u * (3u * kDeadSampleUs + kDeadTofReadUs) +
                           10u * 16u * (32u * kDeadSampleUs + 2u * kDeadTofReadUs);

    // Early: before the mask is written the run ends early and leaves the block.
    for (uint64_t drop : drop_times(t.start_us, mask_written_us, 3, 1)) {
        const DropRun r = calibration_with_drop(scene, drop, [&](Rig &rig, const DropRun &run) {
            expect_unchanged_outside(run.before, rig.dev, 0, 0, at(drop));
        });
        EXPECT_NE(r.status, 0) << at(drop);
        EXPECT_LE(r.elapsed_us, bound) << at(drop);
        std::printf("DRNU, %s (early): status %d after %.1f s\n", at(drop).c_str(), r.status, r.elapsed_us / 1e6);
    }
    // During or after the sweep: the block holds what the sweep measured, checked or not.
    for (uint64_t drop : drop_times(sweep_us + 1, t.last_access_us, 3, 2)) {
        const DropRun r = calibration_with_drop(scene, drop, [&](Rig &rig, const DropRun &run) {
            const rq57::DrnuWork &w = rq57::module_state.drnu;
            const uint8_t f = rig.dev.freq_mhz;
            EXPECT_EQ(block16(rig.dev, RQ57_CALIB_OFS_STEPLSB), w.drnu_steplsb) << at(drop);
            EXPECT_EQ(block16(rig.dev, RQ57_CALIB_OFS_TEMPCALIB), w.temp_calib_acc) << at(drop);
            EXPECT_EQ(block16(rig.dev, RQ57_CALIB_OFS_TOFBAD), rq57::module_state.tof_bad_mask) << at(drop);
            EXPECT_EQ(block16(rig.dev, RQ57_CALIB_OFS_OFFSET), w.drnu_step_avg[0]) << at(drop);
            EXPECT_EQ(block16(rig.dev, RQ57_CALIB_OFS_AMPTH), 30) << at(drop);
            EXPECT_EQ(block16(rig.dev, RQ57_CALIB_OFS_BOXLEN), f * 150u * 2u / 10u) << at(drop);
            EXPECT_EQ(block16(rig.dev, RQ57_CALIB_OFS_TEMPCOE), f * 78u) << at(drop);
            for (unsigned i = 0; i < rq57::kDllSteps; ++i)
                EXPECT_EQ(block16(rig.dev, RQ57_CALIB_OFS_DRNU + 2 * i), w.drnu_step_avg[i]) << at(drop) << ", step " << i;
            EXPECT_EQ(rq57::block_u32(&rig.dev, RQ57_CALIB_OFS_XT_AMP_VAL), 0u) << at(drop);
            // Bytes 54..55 and 60..95 are not the calibration's.
            for (unsigned i = 54; i < RQ57_CALIB_BLOCK_SIZE; ++i) {
                if (i < RQ57_CALIB_OFS_XT_AMP_VAL || i >= RQ57_CALIB_OFS_XT_AMP_VAL + 4) {
                    EXPECT_EQ(rig.dev.calib[i], run.before[i]) << at(drop) << ": byte " << i;
                }
            }
        });
        EXPECT_NE(r.status, 0) << at(drop);
        EXPECT_LE(r.elapsed_us, bound) << at(drop);
        std::printf("DRNU, %s (sweep): status %d after %.1f s\n", at(drop).c_str(), r.status, r.elapsed_us / 1e6);
    }
}

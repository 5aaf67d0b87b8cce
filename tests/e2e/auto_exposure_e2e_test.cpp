// Auto-exposure on the virtual RQ57: auto_set_exp over a grid of scenes as the DRNU
// calibration runs it, and the bridge's per-sample loop after the target jumps.
// Both print how many samples each case needed, so the figures can be quoted.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bridge_flow.h"
#include "fault_harness.h"  // reset_core_state: every case starts like a fresh process

using namespace rq57sim;
using namespace rq57e2e;

namespace {

// Samples the core took since the trace was last cleared: every sample reads the
// amplitude word once (auto-exposure's own extra sample included).
unsigned samples_taken(const Sensor &s) {
    unsigned n = 0;
    for (const TraceEntry &e : s.trace())
        if (e.kind == TraceEntry::Read && e.reg == RQ57_REG_AMP) ++n;
    return n;
}

struct Tally {
    unsigned max = 0, sum = 0, count = 0;
    void add(unsigned n) {
        max = std::max(max, n);
        sum += n;
        ++count;
    }
    double mean() const { return count ? double(sum) / count : 0.0; }
};

// A fresh process, a fresh sensor, the bridge's bring-up.
struct Rig {
    explicit Rig(const Scene &scene, uint8_t mode) : sensor(scene), bind(sensor) {
        rq57fault::reset_core_state();
        EXPECT_EQ(bridge_init(dev, mode), 0);
    }
    Sensor sensor;
    CoreBinding bind;
    RQ57_Dev_t dev;
};

constexpr double kGridMm[] = {50, 100, 200, 400, 800, 1200, 2000};
constexpr double kGridReflectivity[] = {0.1, 0.3, 0.6, 1.0};

}  // namespace

TEST(AutoExposureE2e, AutoSetExpReachesBothCalibrationTargetsOverTheSceneGrid) {
    for (int target : {600, 1000}) {
        Tally tally;
        std::printf("auto_set_exp target %d: samples needed (rows mm, columns reflectivity 0.1 0.3 0.6 1.0)\n",
                    target);
        for (double mm : kGridMm) {
            std::printf("  %5.0f mm:", mm);
            for (double r : kGridReflectivity) {
                Scene scene;
                scene.distance_mm = mm;
                scene.reflectivity = r;
                Rig rig(scene, 0);
                // The chip as the DRNU calibration prepares it before its first run.
                ASSERT_EQ(RQ57_SetRangeMode(&rig.dev, 0), 0);
                ASSERT_EQ(RQ57_SetAmpTh(&rig.dev, 0), 0);
                ASSERT_EQ(RQ57_DrnuOff(&rig.dev), 0);
                rig.sensor.clear_trace();

                ASSERT_EQ(auto_set_exp(&rig.dev, target), 0) << mm << " mm, r " << r << ", target " << target;
                // It returned on a sample within 30 of the target: check it against the chip.
                RQ57_RangingData_t d{};
                ASSERT_EQ(RQ57_GetRangingData(&rig.dev, &d), 0);
                EXPECT_NEAR(d.amp, target, 30 + 0.04 * target) << mm << " mm, r " << r << ", target " << target;
                const unsigned n = samples_taken(rig.sensor) - 1;  // without the check above
                EXPECT_LE(n, 99u + 1u);  // 99 counted, one more at most for the sample-mode switch
                tally.add(n);
                std::printf(" %3u", n);
            }
            std::printf("\n");
        }
        std::printf("auto_set_exp target %d: %u scenes, samples max %u, mean %.1f\n", target, tally.count, tally.max,
                    tally.mean());
    }
}

namespace {

constexpr uint16_t kBridgeTarget = 1500, kBridgeTolerance = 700;

bool in_window(uint16_t amp) {
    return amp + kBridgeTolerance >= kBridgeTarget && amp <= kBridgeTarget + kBridgeTolerance;
}

// Ranging requests until one returns an amplitude in the window (the request that
// does counts); `limit` when none did.
unsigned requests_until_in_window(RQ57_Dev_t &dev, unsigned limit) {
    for (unsigned n = 1; n <= limit; ++n)
        if (in_window(bridge_sample(dev).amp)) return n;
    return limit + 1;
}

struct Jump {
    double from_mm, to_mm, reflectivity;
};

}  // namespace

TEST(AutoExposureE2e, BridgeLoopRegainsTheWindowAfterTheTargetJumps) {
    // Nearer: the signal rises up to saturation; farther: it falls below the
    // validity threshold.
    const Jump jumps[] = {
        {2000, 800, 0.5}, {1200, 200, 0.5}, {800, 100, 0.3}, {400, 50, 1.0}, {2000, 150, 0.1},
        {100, 800, 0.5},  {200, 1200, 0.5}, {800, 2000, 0.3}, {50, 400, 1.0}, {150, 2000, 0.1},
    };
    constexpr unsigned kSettle = 60, kLimit = 20, kHold = 30;
    Tally nearer, farther;
    std::printf("bridge loop (target 1500, tolerance 700): requests after the jump until in window\n");
    for (const Jump &j : jumps) {
        Scene scene;
        scene.distance_mm = j.from_mm;
        scene.reflectivity = j.reflectivity;
        Rig rig(scene, 1);
        ASSERT_LE(requests_until_in_window(rig.dev, kSettle), kSettle) << "never settled at " << j.from_mm << " mm";
        for (unsigned i = 0; i < kSettle; ++i) bridge_sample(rig.dev);  // let the exposure probe finish
        ASSERT_TRUE(in_window(bridge_sample(rig.dev).amp)) << "not settled at " << j.from_mm << " mm";

        rig.sensor.scene().distance_mm = j.to_mm;
        const unsigned n = requests_until_in_window(rig.dev, kLimit);
        std::printf("  %5.0f -> %5.0f mm, r %.1f: %u\n", j.from_mm, j.to_mm, j.reflectivity, n);
        EXPECT_LE(n, kLimit) << j.from_mm << " -> " << j.to_mm << " mm";
        (j.to_mm < j.from_mm ? nearer : farther).add(n);

        // Once there it stays: the probe may cost a sample or two outside, no more.
        unsigned outside = 0;
        for (unsigned i = 0; i < kHold; ++i) outside += !in_window(bridge_sample(rig.dev).amp);
        EXPECT_LE(outside, 3u) << j.from_mm << " -> " << j.to_mm << " mm";
        // And the distance is the new one.
        EXPECT_LT(std::fabs(mean_error_mm(rig.sensor, rig.dev)), 10.0) << j.to_mm << " mm";
    }
    std::printf("bridge loop: nearer max %u mean %.1f, farther max %u mean %.1f requests\n", nearer.max,
                nearer.mean(), farther.max, farther.mean());
}

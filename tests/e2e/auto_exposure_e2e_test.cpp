// Auto-exposure on the virtual RQ57: auto_set_exp over a grid of scenes as the DRNU
// calibration runs it, and the bridge's per-sample loop after the target jumps.
// Both print how many samples each case needed, so the figures can be quoted.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge_flow.h"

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

constexpr double kGridMm[] = {50, 100, 200, 400, 800, 1200, 2000};
constexpr double kGridReflectivity[] = {0.1, 0.3, 0.6, 1.0};

}  // namespace

// Far, dark targets where auto_set_exp gives up. Their signal is too weak per us for
// the ratio rule (3 A <= 2 (E + 50)), so the table rule decides; once a sample's
// amplitude passes twice the target, its interpolation towards the far table value
// (13000 us) runs off its range and the proposal is clamped to Emax or to 3 us,
// from where the next decision does the same.
bool gives_up(double mm, double r) { return (mm == 1200 && r == 0.1) || (mm == 2000 && r <= 0.3); }

TEST(AutoExposureE2e, AutoSetExpReachesBothCalibrationTargetsOverTheSceneGrid) {
    for (int target : {600, 1000}) {
        Tally tally;
        std::printf("auto_set_exp target %d: samples needed, '-' gave up "
                    "(rows mm, columns reflectivity 0.1 0.3 0.6 1.0)\n",
                    target);
        for (double mm : kGridMm) {
            std::printf("  %5.0f mm:", mm);
            for (double r : kGridReflectivity) {
                Scene scene;
                scene.distance_mm = mm;
                scene.reflectivity = r;
                FreshRig rig(scene, 0);
                // The chip as the DRNU calibration prepares it before its first run.
                ASSERT_EQ(RQ57_SetRangeMode(&rig.dev, 0), 0);
                ASSERT_EQ(RQ57_SetAmpTh(&rig.dev, 0), 0);
                ASSERT_EQ(RQ57_DrnuOff(&rig.dev), 0);
                rig.sensor.clear_trace();
                const int status = auto_set_exp(&rig.dev, target);
                const unsigned n = samples_taken(rig.sensor);
                const std::string where = std::to_string(int(mm)) + " mm, r " + std::to_string(r) + ", target " +
                                          std::to_string(target);

                if (gives_up(mm, r)) {
                    EXPECT_EQ(status, RQ57_ERR_AE) << where;
                    EXPECT_GE(n, 99u) << where;
                    // Two more rounds of the same loop: one of them sits at a clamp.
                    bool clamped = false;
                    for (int i = 0; i < 2; ++i) {
                        RQ57_RangingData_t d{};
                        RQ57_GetRangingData(&rig.dev, &d);
                        AE_MainFunc(&rig.dev, d.dist, d.amp, static_cast<uint16_t>(target), 30);
                        clamped |= rig.dev.exp3d_us == rig.dev.max_exp_us || rig.dev.exp3d_us == 3;
                    }
                    EXPECT_TRUE(clamped) << where << ": exposure " << rig.dev.exp3d_us;
                    std::printf("   -");
                    continue;
                }
                ASSERT_EQ(status, 0) << where;
                EXPECT_LE(n, 99u + 1u) << where;  // 99 counted, one more for the sample-mode switch
                // It returned on a sample within 30 of the target: the chip agrees.
                RQ57_RangingData_t d{};
                ASSERT_EQ(RQ57_GetRangingData(&rig.dev, &d), 0);
                EXPECT_NEAR(d.amp, target, 30 + 0.04 * target) << where;
                tally.add(n);
                std::printf(" %3u", n);
            }
            std::printf("\n");
        }
        std::printf("auto_set_exp target %d: %u scenes reached, samples max %u, mean %.1f\n", target, tally.count,
                    tally.max, tally.mean());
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
        if (in_window(rq57host::take_sample(dev).amp)) return n;
    return limit + 1;
}

struct Jump {
    double from_mm, to_mm, reflectivity;
};

// Nearer: the signal rises up to saturation; farther: it falls below the validity
// threshold.
constexpr Jump kJumps[] = {
    {2000, 800, 0.5}, {1200, 200, 0.5}, {800, 100, 0.3}, {400, 50, 1.0}, {2000, 150, 0.1},
    {100, 800, 0.5},  {200, 1200, 0.5}, {800, 2000, 0.3}, {50, 400, 1.0}, {150, 2000, 0.1},
};

struct JumpFigures {
    unsigned to_window;  // requests after the jump until one is in the window
    unsigned outside;    // requests outside the window among the next kHold
};
constexpr unsigned kSettle = 60, kLimit = 20, kHold = 30;

// Settles at the first distance, jumps, and counts.
JumpFigures run_jump(const Jump &j, int mode) {
    Scene scene;
    scene.distance_mm = j.from_mm;
    scene.reflectivity = j.reflectivity;
    FreshRig rig(scene, mode);
    EXPECT_LE(requests_until_in_window(rig.dev, kSettle), kSettle) << "never in window at " << j.from_mm << " mm";
    for (unsigned i = 0; i < kSettle; ++i) rq57host::take_sample(rig.dev);
    rig.sensor.scene().distance_mm = j.to_mm;
    JumpFigures f{requests_until_in_window(rig.dev, kLimit), 0};
    for (unsigned i = 0; i < kHold; ++i) f.outside += !in_window(rq57host::take_sample(rig.dev).amp);
    return f;
}

void print_jump(const Jump &j, const JumpFigures &f) {
    std::printf("  %5.0f -> %5.0f mm, r %.1f: %2u, then %2u of %u outside\n", j.from_mm, j.to_mm, j.reflectivity,
                f.to_window, f.outside, kHold);
}

}  // namespace

// Both range modes: in continuous mode the next frame starts when the host takes the
// sample, so an exposure written through the buffer-valid handshake applies to the
// very next sample, as a trigger does in single-shot mode.
TEST(AutoExposureE2e, BridgeLoopRegainsAndHoldsTheWindowAfterAJump) {
    for (int mode : {0, 1}) {
        const char *name = mode == 0 ? "single-shot" : "continuous";
        Tally nearer, farther;
        std::printf("bridge loop, %s (target 1500, tolerance 700): requests until in window\n", name);
        for (const Jump &j : kJumps) {
            const JumpFigures f = run_jump(j, mode);
            print_jump(j, f);
            EXPECT_LE(f.to_window, 8u) << name << ' ' << j.from_mm << " -> " << j.to_mm << " mm";
            // The exposure probe may cost a sample outside now and then, no more.
            EXPECT_LE(f.outside, 2u) << name << ' ' << j.from_mm << " -> " << j.to_mm << " mm";
            (j.to_mm < j.from_mm ? nearer : farther).add(f.to_window);
        }
        std::printf("bridge loop, %s: nearer max %u mean %.1f, farther max %u mean %.1f requests\n", name,
                    nearer.max, nearer.mean(), farther.max, farther.mean());
    }
}

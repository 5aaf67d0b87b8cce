// cmd_calibrate.cpp - the three calibrations, with their progress read off
// the bus traffic they send.
#include <cmath>
#include <cstdio>
#include <functional>

#include "bus_tap.h"
#include "calib_file.h"
#include "commands.h"
#include "failure.h"
#include "progress.h"
#include "rq57/rq57_regs.h"
#include "status_text.h"

namespace rq57tool {
namespace {

constexpr unsigned kDllSteps = 16;
constexpr unsigned kSweepSamplesPerStep = 32;  // 2 discarded + 30 averaged
constexpr unsigned kXtalkSamples = 12;         // 2 discarded + 10 counted
constexpr unsigned kSteplsbWarmup = 15;
constexpr unsigned kSteplsbWorstSamples = 15 + 30 * 10;
constexpr double kXtalkTargetMm = 800.0;       // the crosstalk calibration's fixed target

// A sample is over when its distance's low byte has been read (high byte first).
bool is_sample_read(const BusEvent &e) { return !e.write && e.reg == RQ57_REG_DIST; }

// DRNU: preparation (auto-exposure, bad pixels), then the sweep of the sixteen
// DLL steps, each announced by a write of TOF 0x89; a step back to 0 is a
// restart after the temperature moved.
struct DrnuProgress {
    Progress bar{"drnu"};
    TofWriteTracker tof;
    bool sweeping = false, finishing = false;
    int step = -1;
    unsigned samples = 0, restarts = 0;

    void operator()(const BusEvent &e) {
        uint8_t reg = 0, value = 0;
        if (tof.feed(e, &reg, &value) && reg == RQ57_TOF_DLL_STEP) {
            const int next = value & 0x0F;
            if (!sweeping) {
                sweeping = true;
            } else if (next == 0 && step > 0) {
                ++restarts;
            } else if (next != step + 1) {
                finishing = true;  // the DLL goes back to its working step
            }
            step = next;
            samples = 0;
        }
        if (is_sample_read(e)) ++samples;
        show();
    }

    void show() {
        if (!sweeping) return bar.update(0.0, "auto-exposure and bad pixels");
        if (finishing) return bar.update(1.0, "checking and writing the block");
        const double within = std::min(samples, kSweepSamplesPerStep) / double(kSweepSamplesPerStep);
        std::string label = "sweep step " + std::to_string(step + 1) + "/16";
        if (restarts > 0) label += " (restart " + std::to_string(restarts) + ": temperature moved)";
        bar.update(0.05 + 0.95 * (step + within) / kDllSteps, label);
    }
};

// Samples out of a known total.
// The distance word is read high byte first; sentinels are counted.
struct SampleProgress {
    Progress bar;
    unsigned total;
    unsigned samples = 0, sentinels = 0;
    uint8_t dist_high = 0;
    SampleProgress(const char *title, unsigned total) : bar(title), total(total) {}
    void operator()(const BusEvent &e) {
        if (!e.write && e.reg == RQ57_REG_DIST + 1) dist_high = e.value;
        if (!is_sample_read(e)) return;
        ++samples;
        if (is_sentinel(static_cast<uint16_t>(dist_high << 8 | e.value))) ++sentinels;
        bar.update(double(samples) / total, "sample " + std::to_string(samples) + "/" + std::to_string(total));
    }
};

// Step-LSB: 15 warm-up samples, then rounds of ten, each round but the last
// ending in a new Steplsb sent to the chip. The bar counts the worst case.
struct SteplsbProgress {
    Progress bar{"steplsb"};
    unsigned samples = 0, updates = 0;
    void operator()(const BusEvent &e) {
        if (e.write && e.reg == RQ57_REG_STEPLSB) ++updates;
        if (!is_sample_read(e)) return;
        ++samples;
        const std::string label =
            samples <= kSteplsbWarmup ? "auto-exposure warm-up" : "iteration " + std::to_string(updates + 1) + "/30";
        bar.update(double(samples) / kSteplsbWorstSamples, label);
    }
};

// On the model, say so when the target is not where the calibration needs it.
void check_sim_target(Session &s, double expected_mm) {
    rq57sim::Sensor *sensor = s.backend.sensor();
    if (sensor == nullptr) return;
    const double at = sensor->scene().distance_mm;
    if (std::fabs(at - expected_mm) < 1.0) return;
    std::fprintf(stderr, "note: the virtual target stands at %.0f mm; this calibration expects it at %.0f mm "
                         "(--sim distance=%.0f)\n", at, expected_mm, expected_mm);
}

const char *kind_name(CalibKind k) {
    switch (k) {
    case CalibKind::Drnu: return "DRNU calibration";
    case CalibKind::Xtalk: return "crosstalk calibration";
    case CalibKind::Steplsb: return "step-LSB calibration";
    }
    return "";
}

void print_result(const RQ57_Dev_t &dev, CalibKind kind, uint16_t steplsb_before) {
    const CalibBlock d = block_of(dev);
    switch (kind) {
    case CalibKind::Drnu:
        std::printf("Steplsb %u, offset %u, bad pixels 0x%04x, box %u raw\n", block_u16(d, RQ57_CALIB_OFS_STEPLSB),
                    block_u16(d, RQ57_CALIB_OFS_OFFSET), block_u16(d, RQ57_CALIB_OFS_TOFBAD),
                    block_u16(d, RQ57_CALIB_OFS_BOXLEN));
        break;
    case CalibKind::Xtalk: {
        const uint32_t xt = block_u32(d, RQ57_CALIB_OFS_XT_AMP_VAL);
        std::printf("xt_amp_val %u (crosstalk amplitude %.2f at 12000 us)\n", xt, xt / 100.0);
        break;
    }
    case CalibKind::Steplsb:
        std::printf("Steplsb %u -> %u\n", steplsb_before, block_u16(d, RQ57_CALIB_OFS_STEPLSB));
        break;
    }
}

// Runs the calibration with its progress observer on the bus.
int run_with_progress(Session &s, const CalibrateOptions &o) {
    RQ57_Dev_t *dev = &s.dev;
    switch (o.kind) {
    case CalibKind::Drnu: {
        RQ57_SetCalibBoxLen(o.box_mm);
        check_sim_target(s, o.box_mm);
        DrnuProgress progress;
        BusTap tap(std::ref(progress));
        const int st = RQ57_Calibration(dev);
        progress.bar.finish(st == 0 ? "done" : "failed");
        return st;
    }
    case CalibKind::Xtalk: {
        check_sim_target(s, kXtalkTargetMm);
        SampleProgress progress("xtalk", kXtalkSamples);
        BusTap tap(std::ref(progress));
        const int st = XTalk_Calibration(dev);
        progress.bar.finish(st == 0 ? "done" : "failed");
        // The library cannot tell; a saturated target makes the value meaningless.
        if (progress.sentinels > 0)
            std::fprintf(stderr, "warning: %u of %u samples had no distance (saturated or too weak): "
                                 "use a darker target at 800 mm\n", progress.sentinels, kXtalkSamples);
        return st;
    }
    case CalibKind::Steplsb: {
        RQ57_SetStepCalibLen(o.target_mm);
        check_sim_target(s, o.target_mm);
        SteplsbProgress progress;
        BusTap tap(std::ref(progress));
        const int st = RQ57_SteplsbCalibration(dev);
        progress.bar.finish(st == 0 ? "done" : "failed");
        return st;
    }
    }
    return 0;
}

}  // namespace

void run_calibration(Session &s, const CalibrateOptions &o) {
    const uint16_t steplsb_before = block_u16(block_of(s.dev), RQ57_CALIB_OFS_STEPLSB);
    const int st = run_with_progress(s, o);
    const std::string name = kind_name(o.kind);
    if (st != 0) {
        std::string msg = name + " failed: " + describe_status(st);
        if (!o.save_file.empty()) msg += "; " + o.save_file + " was not written";
        throw Failure(msg);
    }
    std::printf("%s: %s; ", name.c_str(), describe_status(st).c_str());
    print_result(s.dev, o.kind, steplsb_before);
}

int cmd_calibrate(Session &s, const CalibrateOptions &o) {
    bring_up(s, false);
    run_calibration(s, o);
    if (!o.save_file.empty()) {
        write_block_file(o.save_file, block_of(s.dev));
        std::printf("calibration block written to %s\n", o.save_file.c_str());
    }
    return 0;
}

}  // namespace rq57tool

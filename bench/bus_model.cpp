// bus_model.cpp - one sample's bus time at 100 kHz, 400 kHz and 1 MHz, and
// sample streams on the virtual sensor with the bridge's transport timing.
//
// On the sensor the next frame starts only after the host has taken the
// sample: in continuous mode when the host clears buffer-valid, in
// single-shot mode at the next trigger. The host's bus work after a frame -
// the read that finds the flag, the two words, the clear, and the
// transport's 1 ms sleep after each of those reads - therefore adds to the
// frame in both modes; nothing of it overlaps the next frame. The streams
// below measure that on the model, in virtual time.
#include "bus_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cost_model.h"
#include "sim_world.h"

namespace rq57bench {
namespace {

constexpr double kClocksHz[] = {100e3, 400e3, 1e6};
constexpr const char *kClockNames[] = {"100 kHz", "400 kHz", "1 MHz"};

double wire_us(const Cost &c, double hz) {
    return (static_cast<double>(c.reads) * kReadBits + static_cast<double>(c.writes) * kWriteBits) / hz * 1e6;
}

// The sensor's frame (its timing budget): k (4 E + 10000) + 3000 us, k = 4
// with range-mode bit 1 set, as the bridge always sets it.
double frame_us(double exposure_us) { return 4.0 * (4.0 * exposure_us + 10000.0) + 3000.0; }

// ---- the transport's timing over the virtual sensor -------------------------
// Every transfer takes its bits' time on the wire at the bus clock; every read
// is followed by the transport's 1 ms sleep (when `sleeps`). C callbacks carry
// no user pointer: one timed bus at a time.
struct TimedBus {
    rq57sim::Sensor *sensor = nullptr;
    RQ57_Func_Ptr_t inner{};
    double clock_hz = 400e3;
    bool sleeps = true;
    double carry_us = 0;  // wire time short of a whole microsecond, passed on
} timed;

void pass_us(double us) {
    timed.carry_us += us;
    const double whole = std::floor(timed.carry_us);
    timed.carry_us -= whole;
    if (whole > 0) timed.sensor->advance_us(static_cast<uint64_t>(whole));
}

int timed_write(uint8_t addr, uint8_t reg, uint8_t value) {
    const int s = timed.inner.write_byte(addr, reg, value);
    pass_us(kWriteBits / timed.clock_hz * 1e6);
    return s;
}

int timed_read(uint8_t addr, uint8_t reg, uint8_t *value) {
    const int s = timed.inner.read_byte(addr, reg, value);
    pass_us(kReadBits / timed.clock_hz * 1e6);
    if (timed.sleeps) timed.sensor->advance_us(static_cast<uint64_t>(kReadSleepUs));
    return s;
}

struct Stream {
    double period_us = 0;     // virtual time per sample
    double exposure_us = 0;   // mean 3D exposure in force
    unsigned without = 0;     // samples without a distance (each paused 5 ms)
};

constexpr int kWarmup = 40;    // auto-exposure settles
constexpr int kMeasured = 124;  // four gray captures of auto-exposure

// A stream of host samples at 800 mm on the model. exposure_us 0: with
// auto-exposure as the bridge runs it; otherwise auto-exposure off at that
// exposure, with the target moved so that the signal stays near the
// auto-exposure target (amplitude grows with exposure, falls with distance
// squared; 800 mm suits about 250 us).
Stream stream(double clock_hz, bool continuous, uint32_t exposure_us, bool sleeps) {
    std::string scene = "distance=800,seed=7";
    if (exposure_us != 0)
        scene = "seed=7,distance=" + std::to_string(static_cast<int>(800.0 * std::sqrt(exposure_us / 250.0)));
    World w(scene, continuous, false);
    w.sensor.set_tracing(false);
    // The transport's timing between the host's watch and the sensor.
    timed = TimedBus{&w.sensor, {i2c_write_byte_lib, i2c_read_byte_lib, Delay1msLib, Delay10usLib}, clock_hz, sleeps};
    SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{timed_write, timed_read, Delay1msLib, Delay10usLib});
    if (w.bring_up(continuous) != 0) {
        std::fprintf(stderr, "rq57_opcost: bring-up failed on the timed bus\n");
        std::exit(2);
    }
    if (exposure_us != 0) {
        RQ57_SetAeFlag(&w.dev, 0);
        (void)RQ57_Set3dExp(&w.dev, exposure_us);
    }
    for (int i = 0; i < kWarmup; ++i) (void)w.sample();
    Stream s;
    const uint64_t t0 = w.sensor.now_us();
    for (int i = 0; i < kMeasured; ++i) {
        const rq57host::Sample &x = w.sample();
        s.exposure_us += x.exp_us;
        s.without += !x.has_distance();
    }
    s.period_us = static_cast<double>(w.sensor.now_us() - t0) / kMeasured;
    s.exposure_us /= kMeasured;
    return s;
}

// The extremes over the rows printed: the share of the rate the sleeps cost,
// the share of the sample period the frame takes.
struct Extremes {
    double lost_min = 1, lost_max = 0, frame_min = 1, frame_max = 0;
    void add(double lost, double frame) {
        lost_min = std::min(lost_min, lost), lost_max = std::max(lost_max, lost);
        frame_min = std::min(frame_min, frame), frame_max = std::max(frame_max, frame);
    }
};

void print_stream_row(const char *clock, double hz, bool continuous, uint32_t exposure_us, Extremes &x) {
    const Stream on = stream(hz, continuous, exposure_us, true);
    const Stream off = stream(hz, continuous, exposure_us, false);
    const double lost = 1.0 - off.period_us / on.period_us;  // rate with / rate without = off / on
    char exposure[48];
    if (exposure_us == 0)
        std::snprintf(exposure, sizeof exposure, "auto (mean %.0f)", on.exposure_us);
    else
        std::snprintf(exposure, sizeof exposure, "%u", exposure_us);
    std::printf("| %s | %s | %s | %.1f | %.2f | %.2f | %.2f | %.2f | %.1f %% | %u |\n", clock,
                continuous ? "continuous" : "single-shot", exposure, frame_us(on.exposure_us) / 1000.0,
                on.period_us / 1000.0, 1e6 / on.period_us, off.period_us / 1000.0, 1e6 / off.period_us, 100.0 * lost,
                on.without + off.without);
    x.add(lost, frame_us(on.exposure_us) / on.period_us);
}

}  // namespace

void print_bus_model() {
    std::printf("One combined write-then-read byte transfer is %u bits on the wire (S, address+W, ACK, register, "
                "ACK, Sr, address+R, ACK, data, NACK, P); a two-byte write is %u bits (S, address+W, ACK, register, "
                "ACK, value, ACK, P). The transport sleeps 1 ms after every read.\n\n",
                kReadBits, kWriteBits);
    // Gray capture while measuring, every 31st decision, 2D exposure already 1.
    const Cost gray = gray_cost(true);
    struct Mode {
        const char *name;
        Cost cost;
        bool amortised_gray;
    };
    const Mode modes[] = {
        {"continuous", kSample, false},
        {"single-shot", kSingleShotSample, false},
        {"continuous, gray capture amortised (1 in 31)", kSample, true},
    };
    std::printf("The host's bus work for one sample once the sensor has it ready (the read that finds "
                "buffer-valid, the two words, the clear; single-shot adds the trigger), beside the frame:\n\n");
    std::printf("| bus | range mode | reads + writes | on the wire (us) | transport sleeps (us) | bus work per sample "
                "(ms) |\n");
    std::printf("|---|---|---:|---:|---:|---:|\n");
    for (unsigned c = 0; c < 3; ++c) {
        for (const Mode &mode : modes) {
            double wire = wire_us(mode.cost, kClocksHz[c]);
            double sleep = static_cast<double>(mode.cost.reads) * kReadSleepUs;
            double waits = static_cast<double>(mode.cost.wait_us);
            double reads = static_cast<double>(mode.cost.reads), writes = static_cast<double>(mode.cost.writes);
            if (mode.amortised_gray) {
                wire += wire_us(gray, kClocksHz[c]) / 31.0;
                sleep += static_cast<double>(gray.reads) * kReadSleepUs / 31.0;
                waits += static_cast<double>(gray.wait_us) / 31.0;
                reads += static_cast<double>(gray.reads) / 31.0;
                writes += static_cast<double>(gray.writes) / 31.0;
            }
            std::printf("| %s | %s | %.2f + %.2f | %.1f | %.0f | %.3f |\n", kClockNames[c], mode.name, reads, writes,
                        wire, sleep, (wire + sleep + waits) / 1000.0);
        }
    }
    std::printf("\nThe sensor's frame with range-mode bit 1 set (as the bridge sets it) is k (4 E + 10000) + 3000 us "
                "with k = 4:\n\n");
    std::printf("| 3D exposure E (us) | frame (ms) | frame-bound rate (Hz) |\n|---:|---:|---:|\n");
    for (double e : {100.0, 250.0, 1000.0, 3000.0, 8000.0}) {
        const double f = frame_us(e);
        std::printf("| %.0f | %.1f | %.1f |\n", e, f / 1000.0, 1e6 / f);
    }
    std::printf("\nOn the sensor the next frame starts only when the host has taken the sample: in continuous mode "
                "when it clears buffer-valid, in single-shot mode at its next trigger. So the bus work above adds "
                "to the frame instead of overlapping it, and while the frame runs every poll costs a read, its "
                "1 ms sleep and the core's 1 ms wait, so the flag is seen up to one such poll late. Measured on the "
                "virtual sensor in virtual time, %d samples of the host layer's `take_sample` after %d to settle, "
                "with every transfer's wire time and with and without the transport's 1 ms sleep after each read "
                "(a target at 800 mm for auto-exposure; for a fixed exposure auto-exposure is off and the target "
                "stands where the signal suits that exposure):\n\n",
                kMeasured, kWarmup);
    std::printf("| bus | range mode | 3D exposure (us) | frame (ms) | sample period (ms) | sample rate (Hz) | "
                "without the sleeps: period (ms) | without the sleeps: rate (Hz) | rate lost to the sleeps | "
                "samples without a distance |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    Extremes with_ae, all;
    for (unsigned c = 0; c < 3; ++c)
        for (bool continuous : {true, false}) print_stream_row(kClockNames[c], kClocksHz[c], continuous, 0, with_ae);
    all = with_ae;
    for (bool continuous : {true, false})
        for (uint32_t e : {100u, 1000u, 3000u, 8000u}) print_stream_row(kClockNames[1], kClocksHz[1], continuous, e, all);
    std::printf("\nThe frame sets the rate: it takes %.0f to %.0f %% of a sample period. The transport's sleeps "
                "lengthen each sample by the handful of reads after its frame and cost %.1f to %.1f %% of the sample "
                "rate with auto-exposure (%.1f to %.1f %% over the exposures above, the least at the longest "
                "frames); the wire time of the transfers matters less still.\n",
                100.0 * all.frame_min, 100.0 * all.frame_max, 100.0 * with_ae.lost_min, 100.0 * with_ae.lost_max,
                100.0 * all.lost_min, 100.0 * all.lost_max);
}

}  // namespace rq57bench

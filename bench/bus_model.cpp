// bus_model.cpp - one sample's bus time at 100 kHz, 400 kHz and 1 MHz.
#include "bus_model.h"

#include <cstdio>

#include "cost_model.h"

namespace rq57bench {
namespace {

struct Mode {
    const char *name;
    Cost cost;
};

constexpr double kClocksHz[] = {100e3, 400e3, 1e6};
constexpr const char *kClockNames[] = {"100 kHz", "400 kHz", "1 MHz"};

double wire_us(const Cost &c, double hz) {
    return (static_cast<double>(c.reads) * kReadBits + static_cast<double>(c.writes) * kWriteBits) / hz * 1e6;
}

// The sensor's frame (its timing budget): k (4 E + 10000) + 3000 us, k = 4
// with range-mode bit 1 set, as the bridge always sets it.
double frame_us(double exposure_us, double k) { return k * (4.0 * exposure_us + 10000.0) + 3000.0; }

}  // namespace

void print_bus_model() {
    std::printf("One combined write-then-read byte transfer is %u bits on the wire (S, address+W, ACK, register, "
                "ACK, Sr, address+R, ACK, data, NACK, P); a two-byte write is %u bits (S, address+W, ACK, register, "
                "ACK, value, ACK, P). The transport sleeps 1 ms after every read.\n\n",
                kReadBits, kWriteBits);
    // Gray capture while measuring, every 31st decision, 2D exposure already 1.
    const Cost gray = gray_cost(true);
    const Mode modes[] = {
        {"continuous", kSample},
        {"single-shot", kSingleShotSample},
        {"continuous, gray capture amortised (1 in 31)", kSample},
    };
    std::printf("| bus | range mode | reads + writes | on the wire (us) | transport sleeps (us) | one sample (ms) | "
                "highest sample rate (Hz) | share of the 1 ms sleeps |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
    for (unsigned c = 0; c < 3; ++c) {
        for (unsigned m = 0; m < 3; ++m) {
            const Mode &mode = modes[m];
            double wire = wire_us(mode.cost, kClocksHz[c]);
            double sleep = static_cast<double>(mode.cost.reads) * kReadSleepUs;
            double waits = static_cast<double>(mode.cost.wait_us);
            double reads = static_cast<double>(mode.cost.reads), writes = static_cast<double>(mode.cost.writes);
            if (m == 2) {
                wire += wire_us(gray, kClocksHz[c]) / 31.0;
                sleep += static_cast<double>(gray.reads) * kReadSleepUs / 31.0;
                waits += static_cast<double>(gray.wait_us) / 31.0;
                reads += static_cast<double>(gray.reads) / 31.0;
                writes += static_cast<double>(gray.writes) / 31.0;
            }
            const double total = wire + sleep + waits;
            std::printf("| %s | %s | %.2f + %.2f | %.1f | %.0f | %.3f | %.1f | %.1f %% |\n", kClockNames[c], mode.name,
                        reads, writes, wire, sleep, total / 1000.0, 1e6 / total, 100.0 * sleep / total);
        }
    }
    std::printf("\nThese are the floors with the sample ready at the first poll. The sensor paces the rest: "
                "while its frame runs every further poll costs one read (wire time + 1 ms sleep) and the core's "
                "1 ms wait. Its frame with range-mode bit 1 set (as the bridge sets it) is k (4 E + 10000) + 3000 us "
                "with k = 4:\n\n");
    std::printf("| 3D exposure E (us) | frame (ms) | frame-bound rate (Hz) |\n|---:|---:|---:|\n");
    for (double e : {100.0, 1000.0, 3000.0, 8000.0}) {
        const double f = frame_us(e, 4.0);
        std::printf("| %.0f | %.1f | %.1f |\n", e, f / 1000.0, 1e6 / f);
    }
    std::printf("\nIn continuous mode the bus work of a sample overlaps the next frame, so the sample rate is the "
                "lower of the two figures; in single-shot mode the frame starts at the trigger and the two add up.\n");
}

}  // namespace rq57bench

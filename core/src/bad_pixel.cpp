// bad_pixel.cpp - bad-pixel detection from one raw DCS frame: the four
// correlation samples of each of the sixteen pixels give its amplitude, and a
// pixel below 80 % of the brightest one is marked bad in direct 0x54.
#include "internal.h"

namespace {

constexpr unsigned kPixels = 16;
constexpr unsigned kPhases = 4;
constexpr unsigned kGroups = 4;          // a phase packs four pixels per group
constexpr unsigned kGroupBytes = 6;      // b0..b3 low bytes, b4..b5 high nibbles
constexpr double kBadFraction = 0.8;     // of the brightest pixel's amplitude

// One phase of 24 raw bytes into its sixteen 12-bit samples.
void unpack_phase(const uint8_t *raw, uint16_t *samples) {
    for (unsigned g = 0; g < kGroups; ++g) {
        const uint8_t *b = raw + kGroupBytes * g;
        uint16_t *px = samples + 4 * g;
        px[0] = static_cast<uint16_t>(b[0] + 256u * (b[4] & 0x0Fu));
        px[1] = static_cast<uint16_t>(b[1] + 16u * (b[4] & 0xF0u));
        px[2] = static_cast<uint16_t>(b[2] + 256u * (b[5] & 0x0Fu));
        px[3] = static_cast<uint16_t>(b[3] + 16u * (b[5] & 0xF0u));
    }
}

// Half the length of the pixel's (D2 - D0, D3 - D1) vector.
uint16_t pixel_amplitude(const uint16_t *samples, unsigned p) {
    int32_t a = static_cast<int32_t>(samples[2 * kPixels + p]) - samples[p];
    int32_t b = static_cast<int32_t>(samples[3 * kPixels + p]) - samples[kPixels + p];
    int32_t sq = a * a + b * b;  // at most 2 x 4095^2
    uint32_t len = rq57::trunc_sat<uint32_t>(std::sqrt(static_cast<double>(sq)));
    return static_cast<uint16_t>(len >> 1);
}

}  // namespace

using namespace rq57;

extern "C" {

int Read_DCS(RQ57_Dev_t *dev, uint8_t *raw, uint16_t *samples) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, raw, samples);
    // Request a frame; bit 0 (run) is kept, and bit 1 stays set afterwards.
    int s = rmw_direct(dev, RQ57_REG_MEAS_CTRL, 0, RQ57_MEAS_DCS);
    for (unsigned k = 0; k < kPhases; ++k) {
        bool ready = poll_direct(dev, RQ57_REG_MEAS_STATUS, kFlagPolls, PollShape::ReadTestWait,
                                 [](uint8_t b) { return (b & RQ57_MEAS_DCS) != 0; }, nullptr, &s);
        // A phase that never comes ends the frame: later phases cannot follow.
        if (!ready) return s | RQ57_ERR_NO_SAMPLE;
        uint8_t *phase = raw + RQ57_REG_DCS_DATA_LEN * k;
        for (unsigned i = 0; i < RQ57_REG_DCS_DATA_LEN; ++i) {
            s |= read_direct(dev, static_cast<uint8_t>(RQ57_REG_DCS_DATA + i), &phase[i]);
        }
        // Clearing the ready bit acknowledges the phase and lets the next one in.
        s |= rmw_direct(dev, RQ57_REG_MEAS_STATUS, RQ57_MEAS_DCS, 0);
        unpack_phase(phase, samples + kPixels * k);
    }
    return s;
}

int RQ57_FindBadPixel(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    module_state.tof_bad_mask = 0;
    uint8_t raw[RQ57_REG_DCS_DATA_LEN * kPhases] = {};
    uint16_t samples[kPixels * kPhases] = {};
    // The mask is still computed and written when the frame read failed.
    int s = Read_DCS(dev, raw, samples);

    uint16_t amp[kPixels];
    for (unsigned p = 0; p < kPixels; ++p) amp[p] = pixel_amplitude(samples, p);
    uint16_t max = 0;
    find_max_val(amp, kPixels, &max);
    uint32_t threshold = trunc_sat<uint32_t>(static_cast<double>(max) * kBadFraction);
    for (unsigned p = 0; p < kPixels; ++p) {
        if (amp[p] < threshold) module_state.tof_bad_mask = static_cast<uint16_t>(module_state.tof_bad_mask | power(2, p));
    }
    return s | RQ57_WriteHalfWord(dev, RQ57_REG_TOF_BAD, module_state.tof_bad_mask);
}

void find_max_val(const uint16_t *values, uint32_t count, uint16_t *max) {
    RQ57_REQUIRE_PTRS(, values, max);
    uint16_t m = values[0];  // a count of 0 is taken as 1
    for (uint32_t i = 1; i < count; ++i) {
        if (values[i] > m) m = values[i];
    }
    *max = m;
}

int32_t power(int32_t base, uint32_t exp) {
    // Wraps modulo 2^32 rather than overflowing; squaring gives the same
    // product as exp repeated multiplications, in bounded time.
    uint32_t result = 1;
    uint32_t b = static_cast<uint32_t>(base);
    for (; exp != 0; exp >>= 1) {
        if (exp & 1u) result *= b;
        b *= b;
    }
    return static_cast<int32_t>(result);
}

}  // extern "C"

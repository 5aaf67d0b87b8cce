// dcs.cpp - raw DCS frames: four correlation samples per pixel, 12 bits each.
//
// Pixel p sees the frame's phasor with its own gain (1, or dim_level for a dim pixel):
// D_k = 2048 + a cos(theta - k pi/2), so that sqrt((D2-D0)^2 + (D3-D1)^2) / 2 = a.
// Samples clip at 0 and 4095 like the ADC does.
#include <algorithm>
#include <cmath>

#include "model.h"

namespace rq57sim {

std::array<uint16_t, 16> dcs_phase_samples(const Scene &scene, const Signal &sig, unsigned k,
                                           Rng &rng) {
    const double theta = 2.0 * kPi * sig.phase_raw / kPeriod - static_cast<double>(k) * kPi / 2.0;
    const double c = std::cos(theta);
    std::array<uint16_t, 16> out{};
    for (unsigned p = 0; p < 16; ++p) {
        const double gain = (scene.dim_pixels >> p) & 1u ? scene.dim_level : 1.0;
        const double a = sig.amplitude * gain * (1.0 + scene.amp_noise * rng.normal());
        const double d = std::floor(2048.0 + a * c + 0.5);
        out[p] = static_cast<uint16_t>(std::clamp(d, 0.0, 4095.0));
    }
    return out;
}

// Group g of six bytes b0..b5 packs pixels 4g..4g+3: the low bytes in b0..b3, the high
// nibbles of pixels 4g, 4g+1 in b4 (low, high nibble) and of 4g+2, 4g+3 in b5.
std::array<uint8_t, 24> pack_dcs(const std::array<uint16_t, 16> &s) {
    std::array<uint8_t, 24> b{};
    for (unsigned g = 0; g < 4; ++g) {
        const uint16_t *p = &s[4 * g];
        uint8_t *o = &b[6 * g];
        for (unsigned i = 0; i < 4; ++i) o[i] = static_cast<uint8_t>(p[i] & 0xFFu);
        o[4] = static_cast<uint8_t>(((p[0] >> 8) & 0x0Fu) | (((p[1] >> 8) & 0x0Fu) << 4));
        o[5] = static_cast<uint8_t>(((p[2] >> 8) & 0x0Fu) | (((p[3] >> 8) & 0x0Fu) << 4));
    }
    return b;
}

std::array<uint16_t, 16> unpack_dcs(const std::array<uint8_t, 24> &b) {
    std::array<uint16_t, 16> s{};
    for (unsigned g = 0; g < 4; ++g) {
        const uint8_t *i = &b[6 * g];
        s[4 * g] = static_cast<uint16_t>(i[0] + 256 * (i[4] & 0x0F));
        s[4 * g + 1] = static_cast<uint16_t>(i[1] + 16 * (i[4] & 0xF0));
        s[4 * g + 2] = static_cast<uint16_t>(i[2] + 256 * (i[5] & 0x0F));
        s[4 * g + 3] = static_cast<uint16_t>(i[3] + 16 * (i[5] & 0xF0));
    }
    return s;
}

}  // namespace rq57sim

// temperature.cpp - the chip's temperature and its two ways of reporting it.
//
// Direct 0x47/0x48 holds the temperature word: (degC + 50) x 8, rounded, limited to
// 0..4095 (1/8 degC per unit; 40 degC reads 720). A DRNU sweep restarts on a spread of
// 8 units, i.e. 1 degC: a slow drift of 0.01 degC/s moves about 1 unit during a sweep,
// a ramp of 1 degC/s several degrees.
//
// TOF 0x68..0x6D hold codes A and B for the host-side conversion
//   T[K] = (1444.8 A' - 603242106) / (2.408 A' + 2.1373 B' - 1902276),  X' = X | 0x80000.
// The sensor's code A rises with temperature (A' = 0x80000 + 100000 + 100 x degC); code B
// is that formula solved for B', rounded. Over -40..125 degC both stay below bit 19.
#include <algorithm>
#include <cmath>

#include "model.h"

namespace rq57sim {

double temperature_at(const Scene &scene, uint64_t t_us) {
    return scene.temperature_c + scene.drift_c_s * (static_cast<double>(t_us) / 1e6);
}

uint16_t temperature_word(double celsius) {
    const double w = std::floor((celsius + 50.0) * 8.0 + 0.5);
    return static_cast<uint16_t>(std::clamp(w, 0.0, 4095.0));
}

void temperature_codes(double celsius, uint32_t *code_a, uint32_t *code_b) {
    const double c = std::clamp(celsius, -40.0, 125.0);
    const double kelvin = c + 273.0;
    const double a_full = 524288.0 + 100000.0 + std::floor(100.0 * c + 0.5);
    const double b_full =
        ((1444.8 * a_full - 603242106.0) / kelvin - 2.408 * a_full + 1902276.0) / 2.1373;
    *code_a = static_cast<uint32_t>(a_full) & 0x7FFFFu;
    *code_b = static_cast<uint32_t>(std::floor(b_full + 0.5)) & 0x7FFFFu;
}

}  // namespace rq57sim

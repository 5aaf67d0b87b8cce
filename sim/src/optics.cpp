// optics.cpp - the signal, the chip's own ranging errors and its on-chip correction.
//
// The model (all phases in raw units, one period = 30000; f = modulation MHz):
//
// Signal. Integration time E' = exposure E x (2 in sample mode 1, else 1). The target
//   phasor has length  A_t = 6.2 E' r / (d^2 + 0.125)  (d in metres, r reflectivity):
//   1/d^2 far out, flattened by parallax near the sensor. Its angle is 2 pi p / 30000
//   with p = d_mm f / 5. The cover glass adds (xtalk E / 12000, 0): its leak is set by
//   the exposure register alone, in either sample mode, which is how the host's
//   crosstalk correction models it. With these numbers
//   every target of 50..2000 mm and reflectivity 0.1..1 reaches amplitude 600 and 1000
//   within 3..8000 us: at most 49 per us (147 at 3 us, so whole-us exposures land
//   within +-25 of any target), at least 0.15 per us (1200 at 8000 us).
//   Above 4000 the receiver saturates (distance 65500); below the amplitude threshold
//   (direct 0x56) or 20 there is no valid distance (65300). In 2D mode (TOF 0x40/0x41)
//   no distance is measured (65300).
//
// Chip errors, scaled by the scene's chip_error c except the drift (lengths given in mm
//   equivalents, i.e. x f/5 raw units):
//   - the DLL runs slow by e = -0.03 c: each DLL step moves the phase by (1+e) 30000/16
//     and the measured phase is compressed to p / (1+e);
//   - an offset of 30 c mm;
//   - a cyclic error of 0.5 c mm amplitude with four periods per turn of the demodulation
//     phase (p + (step - 1) 30000/16);
//   - a per-DLL-step error of up to 1.5 c mm (step 1, the working step, has none);
//   - a drift of 0.625 mm per degC away from 25 degC (the sensor's physics, which the
//     TempCalib/TempCoe term compensates; chip_error does not scale it).
//   Measured phase at DLL step s, noise-free:
//     m = p/(1+e) + (s-1)(1+e) 1875 + step[s] + offset + cyclic + drift.
//   Step 1 is the DLL's neutral setting: configuration and the end of a DRNU sweep
//   leave the DLL there.
//
// On-chip correction, active while Steplsb (direct 0x41) is non-zero, from the
//   calibration registers: R = drnu[s] (s <= 9; beyond, drnu[9] + (s-9) Steplsb) is the
//   phase the box (calib_box_len, 0x5C) measured at this DLL step during calibration;
//     m1  = m - (R - box) - (temp_word - TempCalib) TempCoe / 4992
//     out = box + (m1 - box) Steplsb / 1875
//   The first line removes offset, step error, DLL shift and drift since calibration;
//   the second undoes the DLL/phase scale (a sweep measures Steplsb = (1+e) 1875). While
//   the correction is active the chip also subtracts its own crosstalk estimate, a
//   phasor of length ct_calib_amp (0x7B) at 12000 us and phase ct_calib_dist (0x79).
//   The output therefore rises with Steplsb by (m1 - box)/1875 raw units per unit:
//   1.66 at 800 mm and 24 MHz. The cyclic error stays (at most 1 mm), and so does what
//   a bad calibration brings in.
//
// The factory calibration (the power-on calibration registers) is this chip's own
// sweep at 150 mm and 25 degC without cover glass, made without noise.
#include <algorithm>
#include <cmath>

#include "model.h"

namespace rq57sim {
namespace {

constexpr double kNominalStep = kPeriod / 16.0;  // 1875
constexpr double kFactoryBoxMm = 150.0;
constexpr double kFactoryTempC = 25.0;
constexpr double kSaturation = 4000.0;
constexpr double kAmplitudeFloor = 20.0;
constexpr double kSignalGain = 6.2;  // amplitude per us at 1 m, white target
constexpr double kRollOff2 = 0.125;  // parallax roll-off, m^2

double wrap(double phase) {
    double w = std::fmod(phase, kPeriod);
    if (w < 0.0) w += kPeriod;
    return w >= kPeriod ? 0.0 : w;
}

double raw_of_mm(const Scene &scene, double mm) { return mm * scene.freq_mhz / 5.0; }

}  // namespace

double target_distance_mm(const Scene &scene, double t_us) {
    return std::max(1.0, scene.distance_mm + scene.speed_mm_s * t_us / 1e6);
}

ChipErrors chip_errors(const Scene &scene) {
    static constexpr std::array<double, 16> kStepMm = {0.4, 0.0, 1.2, -0.8, 0.5, -1.4, 0.9, 0.3,
                                                        -1.1, 1.5, -0.4, 0.7, -1.3, 1.0, -0.6, 0.2};
    const double c = scene.chip_error;
    const double mm = scene.freq_mhz / 5.0;
    ChipErrors e{};
    e.scale_error = -0.03 * c;
    e.offset_raw = 30.0 * c * mm;
    e.nonlinearity_raw = 0.5 * c * mm;
    for (unsigned s = 0; s < 16; ++s) e.step_raw[s] = kStepMm[s] * c * mm;
    e.drift_raw_per_c = 0.625 * mm;  // physics, not a flaw: TempCoe compensates it
    return e;
}

Signal received_signal(const Scene &scene, const FrameInput &in, double distance_mm) {
    const double e = in.exposure_us * in.integration;
    const double d_m = distance_mm / 1000.0;
    const double a_t = kSignalGain * e * scene.reflectivity / (d_m * d_m + kRollOff2);
    const double theta = 2.0 * kPi * raw_of_mm(scene, distance_mm) / kPeriod;
    double x = a_t * std::cos(theta) + scene.xtalk * in.exposure_us / 12000.0;
    double y = a_t * std::sin(theta);
    const Calibration &cal = in.calib;
    if (cal.steplsb != 0 && cal.ct_amp != 0xFFFFu && cal.ct_dist != 0xFFFFu) {
        const double len = cal.ct_amp * in.exposure_us / 12000.0;
        const double phi = 2.0 * kPi * cal.ct_dist / kPeriod;
        x -= len * std::cos(phi);
        y -= len * std::sin(phi);
    }
    return Signal{std::hypot(x, y), wrap(std::atan2(y, x) * kPeriod / (2.0 * kPi))};
}

double measured_phase(const Scene &scene, const ChipErrors &err, const Signal &sig,
                      unsigned dll_step, double temperature_c) {
    (void)scene;
    const double shift = static_cast<double>(dll_step) - 1.0;
    const double demod = sig.phase_raw + shift * kNominalStep;
    const double m = sig.phase_raw / (1.0 + err.scale_error) +
                     shift * (1.0 + err.scale_error) * kNominalStep + err.step_raw[dll_step & 15u] +
                     err.offset_raw + err.nonlinearity_raw * std::sin(4.0 * 2.0 * kPi * demod / kPeriod) +
                     err.drift_raw_per_c * (temperature_c - kFactoryTempC);
    return wrap(m);
}

double corrected_phase(double phase, unsigned dll_step, uint16_t temp_word, const Calibration &cal) {
    if (cal.steplsb == 0) return phase;
    const double steplsb = cal.steplsb;
    const double box = cal.box_len;
    const double ref = dll_step <= 9 ? cal.drnu[dll_step]
                                     : cal.drnu[9] + (static_cast<double>(dll_step) - 9.0) * steplsb;
    const double temp = (static_cast<double>(temp_word) - cal.temp_calib) * cal.temp_coe / 4992.0;
    const double m1 = wrap(phase - (ref - box) - temp);
    return wrap(box + (m1 - box) * steplsb / kNominalStep);
}

void frame_sample(const Scene &scene, const FrameInput &in, Rng &rng, uint16_t *dist,
                  uint16_t *amp) {
    // Both draws happen for every frame, so the noise stream does not depend on the
    // outcome of earlier frames.
    const double n_amp = rng.normal();
    const double n_dist = rng.normal();
    const Signal sig = received_signal(scene, in, target_distance_mm(scene, in.t_us));
    const double a = std::max(0.0, sig.amplitude * (1.0 + scene.amp_noise * n_amp));
    const uint16_t a_word = static_cast<uint16_t>(std::min(std::floor(a + 0.5), 65535.0));
    if (a > kSaturation) {
        *dist = 65500;
        *amp = std::min<uint16_t>(a_word, 4095);
        return;
    }
    *amp = a_word;
    if (!in.mode_3d || a < std::max<double>(in.calib.amp_th, kAmplitudeFloor)) {
        *dist = 65300;
        return;
    }
    const ChipErrors err = chip_errors(scene);
    const double sigma = scene.dist_noise * (1.0 + scene.ambient_klux / 20.0);
    const double m = wrap(measured_phase(scene, err, sig, in.dll_step, temperature_at(scene, static_cast<uint64_t>(in.t_us))) +
                          sigma * n_dist);
    const double out = corrected_phase(m, in.dll_step, in.temp_word, in.calib);
    *dist = static_cast<uint16_t>(static_cast<uint32_t>(std::floor(out + 0.5)) % 30000u);
}

Calibration factory_calibration(const Scene &scene) {
    Scene factory = scene;
    factory.xtalk = 0.0;
    const ChipErrors err = chip_errors(factory);
    const double box_raw = raw_of_mm(factory, kFactoryBoxMm);
    const Signal sig{1000.0, wrap(box_raw)};
    std::array<double, 16> table{};
    for (unsigned s = 0; s < 16; ++s) {
        double m = std::floor(measured_phase(factory, err, sig, s, kFactoryTempC) + 0.5);
        // Unwrapped as a sweep is: every step above the one before.
        if (s == 0 && m <= 2.0 * box_raw) m += kPeriod;
        if (s > 0 && m < table[s - 1]) m += kPeriod;
        table[s] = m;
    }
    // Least-squares slope through the sixteen steps.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (unsigned s = 0; s < 16; ++s) {
        sx += s;
        sy += table[s];
        sxx += double(s) * s;
        sxy += s * table[s];
    }
    const double slope = (16.0 * sxy - sx * sy) / (16.0 * sxx - sx * sx);

    Calibration cal{};
    cal.steplsb = static_cast<uint16_t>(std::lround(slope));
    cal.temp_calib = temperature_word(kFactoryTempC);
    cal.offset = static_cast<uint16_t>(table[0]);
    cal.amp_th = 30;
    cal.box_len = static_cast<uint16_t>(scene.freq_mhz * 150u * 2u / 10u);
    cal.temp_coe = static_cast<uint16_t>(scene.freq_mhz * 78u);
    cal.ct_dist = 0;
    cal.ct_amp = 2;
    for (unsigned i = 0; i < 10; ++i) cal.drnu[i] = static_cast<uint16_t>(table[i]);
    return cal;
}

}  // namespace rq57sim

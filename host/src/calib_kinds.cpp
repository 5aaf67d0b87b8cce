// calib_kinds.cpp - the calibration kinds, one row each.
#include <cstring>

#include "watch.h"

namespace rq57host {

const CalibDescriptor kCalibKinds[kCalibKindCount] = {
    // DRNU: auto-exposure and the bad pixels, then sixteen DLL steps of 2
    // discarded and 30 averaged samples; the target stands at the box length.
    {CalibKind::Drnu, "drnu", "DRNU calibration", 150, false, false, RQ57_Calibration,
     [](uint32_t mm) { RQ57_SetCalibBoxLen(static_cast<uint16_t>(mm)); }, CalibPace::Sweep, 16, 32, 0, 2},
    // Crosstalk: a very dark target at 800 mm, 12 samples of which the first
    // 2 are thrown away, at the calibration's fixed exposure.
    {CalibKind::Xtalk, "xtalk", "crosstalk calibration", 800, true, true, XTalk_Calibration, nullptr,
     CalibPace::Samples, 1, 12, 0, 2},
    // Step LSB: 15 auto-exposure samples, then up to 30 rounds of ten, each
    // but the last sending a new Steplsb to the chip.
    {CalibKind::Steplsb, "steplsb", "step-LSB calibration", 800, false, false, RQ57_SteplsbCalibration,
     [](uint32_t mm) { RQ57_SetStepCalibLen(mm); }, CalibPace::Rounds, 30, 10, 15, 0},
};

const CalibDescriptor &calib_descriptor(CalibKind kind) {
    for (const CalibDescriptor &d : kCalibKinds)
        if (d.kind == kind) return d;
    return kCalibKinds[0];  // every kind has its row
}

const CalibDescriptor *find_calib(const char *name) {
    if (name == nullptr) return nullptr;
    for (const CalibDescriptor &d : kCalibKinds)
        if (std::strcmp(d.name, name) == 0) return &d;
    return nullptr;
}

uint32_t calib_target_mm(CalibKind kind, uint32_t requested_mm) {
    const CalibDescriptor &d = calib_descriptor(kind);
    return d.fixed_target || requested_mm == 0 ? d.default_mm : requested_mm;
}

}  // namespace rq57host

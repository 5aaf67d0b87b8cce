// bringup.h - the road from power-on to readings, as the bridge takes it.
#pragma once

#include <cstdint>
#include <string>

#include "backend.h"
#include "calib_file.h"
#include "rq57/rq57.h"

namespace rq57tool {

// One device record on one backend; every command works on it.
struct Session {
    Backend &backend;
    RQ57_Dev_t dev{};
};

// Probes direct 0x20 until it reads 1 (read, wait 1 ms, test; at most 2000
// times). Throws Failure when the sensor never reports booted.
void probe_boot(Session &s);

// The bridge's bring-up: boot probe, RQ57_InitDevice, (stop when OTP names no
// frequency), RQ57_config, RQ57_Set3dMode, RQ57_SetAeFlag(1),
// RQ57_SetRangeMode(1 for continuous else 0, OR 2), RQ57_ReadCalibDataFromRQ57.
// Throws Failure when the sensor does not boot or has no frequency code.
void bring_up(Session &s, bool continuous);

// Stops after RQ57_InitDevice when OTP names no frequency instead of
// throwing; returns false then (for `info`, which still has something to show).
bool bring_up_tolerant(Session &s, bool continuous);

// Hands a stored block in as the bridge does (the whole 96 bytes replace the
// host's copy, then RQ57_UpdateCalibData2RQ57 sends them to the chip).
// Throws Failure when the transfer fails.
void hand_in_block(Session &s, const CalibBlock &block);

// Distance words that are not distances.
inline bool is_sentinel(uint16_t dist) {
    return dist == RQ57_DIST_NO_TARGET || dist == RQ57_DIST_SATURATED;
}
// "no_target", "saturated", or empty for a distance.
const char *sentinel_name(uint16_t dist);

// One reading as the bridge's ranging native makes it.
struct Reading {
    uint16_t dist;  // millimetres, or a sentinel passed through
    uint16_t amp;   // after crosstalk correction
    uint16_t exp;   // 3D exposure in us after auto-exposure
    int status;     // of RQ57_GetRangingData
};

// RQ57_GetRangingData; XTalk_Main while the crosstalk flag is on;
// AE_MainFunc(1500, 700) while auto-exposure is on; millimetres = raw x 5 /
// freq; a sentinel passes through after a 5 ms wait.
Reading take_reading(Session &s);

}  // namespace rq57tool

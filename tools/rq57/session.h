// session.h - one sensor on one backend, and the road from power-on to
// readings. Bring-up, samples, the block and the calibrations are the host
// layer's flows (rq57host); this file only turns their accounts into words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend.h"
#include "calib_file.h"
#include "failure.h"
#include "rq57/rq57.h"
#include "rq57host/host.h"
#include "rq57host/sensor.h"

namespace rq57tool {

// A saved block to hand to the sensor after bring-up, read before any bus
// traffic; `origin` says who named it ("--calib" or "RQ57_CALIB").
struct StoredBlock {
    std::string path;
    std::string origin;
    CalibBlock block{};
};

struct Session {
    Backend &backend;
    uint8_t addr = rq57host::kSensorAddr;
    std::optional<StoredBlock> stored;
    RQ57_Dev_t dev{};
    // Send a stored block even when no calibration could have made it (--force).
    bool force_block = false;
    // One of several sensors (fleet.h): its host Sensor, in force while a
    // command runs on it, and its name in output ("/dev/i2c-1@0x55").
    rq57host::Sensor *sensor = nullptr;
    std::string id{};
    size_t index = 0;  // its place among them, as the command line names them

    // Where the block in use came from: "the sensor" or "cal.bin (--calib)".
    std::string block_source() const;
};

// The boot probe only (for `regs`). Throws Failure naming the cause.
void probe(Session &s);

// The bridge's bring-up (single-shot or continuous), then the stored block,
// if any, handed to the sensor. Throws Failure naming the cause; with
// `identify_only_ok`, a sensor whose OTP names no frequency is not thrown
// out but returned with that account, identified and unconfigured (for info).
rq57host::Account bring_up(Session &s, bool continuous, bool identify_only_ok = false);

// Sends a stored block to the sensor; one no calibration can produce only with
// force_block. Throws Failure naming the cause (and the field), `name` being
// where the block came from.
void send_block(Session &s, const CalibBlock &block, const std::string &name);

// The host layer's words about an account, on this session's bus and address:
// rq57host::explain (what failed, in one line: "no device acknowledges at
// 0x29 on /dev/i2c-1 (2000 probes: No such device or address)", ...) or
// another of its writers (rq57host::stream_end_text).
using Words = size_t (*)(const rq57host::Account &, const rq57host::Where &, char *, size_t);
std::string explain(const Session &s, const rq57host::Account &account, Words words = rq57host::explain);
// A Failure with that line, after `prefix` ("calibration failed: ").
Failure failure_of(const Session &s, const rq57host::Account &account, const std::string &prefix = "",
                   Words words = rq57host::explain);

// The name a reading's status goes by: ok, no_target, saturated,
// beyond_range, or the failure's cause (bus_error, timeout, failed).
const char *reading_status(const rq57host::Sample &sample);

std::string hex2(unsigned v);  // "0x55"

}  // namespace rq57tool

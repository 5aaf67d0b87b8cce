// bus_cost.h - what an access of the core's register and measurement layers
// costs on the bus (reads, writes, waits), from which an operation's floor is
// built, and the data-driven sub-operations a floor may take from the trace.
#pragma once

#include <cstdint>

#include "rq57/rq57_regs.h"

namespace rq57ops {

struct Cost {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t wait_us = 0;
    uint64_t transfers() const { return reads + writes; }
};

constexpr Cost operator+(Cost a, Cost b) { return {a.reads + b.reads, a.writes + b.writes, a.wait_us + b.wait_us}; }
constexpr Cost operator*(uint64_t n, Cost c) { return {n * c.reads, n * c.writes, n * c.wait_us}; }
constexpr bool operator==(Cost a, Cost b) {
    return a.reads == b.reads && a.writes == b.writes && a.wait_us == b.wait_us;
}

constexpr Cost kNothing{};
constexpr Cost kRead{1, 0, 0};
constexpr Cost kWrite{0, 1, 0};
constexpr Cost ms(uint64_t n) { return {0, 0, n * 1000u}; }
constexpr Cost us10(uint64_t n) { return {0, 0, n * 10u}; }

// Register layer.
constexpr Cost kRmw = kRead + kWrite;
constexpr Cost kHalfRead = 2 * kRead;
constexpr Cost kHalfWrite = 2 * kWrite;
constexpr Cost kTofWrite = 2 * kWrite;
// Address write, 1 ms, status read (ready at once), 1 ms, data read.
constexpr Cost kTofRead = kWrite + ms(1) + kRead + ms(1) + kRead;
constexpr Cost kOtpRead = kTofRead;
// One poll retry: the status read that found the sensor busy and its 1 ms.
constexpr Cost kRetry = kRead + ms(1);

// Measurement layer.
constexpr Cost kStart = kRmw;
// The ready read of the buffer-valid poll, two 16-bit reads, the flag cleared.
constexpr Cost kSample = kRead + 2 * kHalfRead + kRmw;
constexpr Cost kSingleShotSample = kStart + kSample;
constexpr Cost kSet2dMode = 2 * kTofWrite;
constexpr Cost kSet3dMode = 2 * kTofWrite + ms(1);
constexpr Cost kTof24Write = 3 * kTofWrite;
constexpr Cost kSampleModeSet = 4 * kTofWrite;
// Control read; the handshake (ready read, flag cleared) only while measuring.
constexpr Cost set3dexp_cost(bool running) {
    return kRead + (running ? kRead + kRmw : kNothing) + kTof24Write + kHalfWrite;
}
// Without the 2D exposure writes, which only a changed value costs.
constexpr Cost gray_cost(bool running) {
    return kRead + (running ? kRead + kRmw : kNothing) + kSet2dMode + kRmw + kRead + kHalfRead + kRmw +
           kSet3dMode;
}
constexpr Cost kCalibTransfer = 19 * kHalfWrite;
constexpr Cost kCalibFetch = 19 * kHalfRead;
constexpr Cost kDllStep = kTofRead + ms(10) + kTofWrite + ms(10);

// Fixed costs of the longer sequences, step by step.
constexpr Cost kDevInfo = 2 * kRead + 12 * kOtpRead;
constexpr Cost kInitDevice = kRead + kRmw + kWrite + kDevInfo + kCalibFetch;
constexpr Cost kTofReset = kWrite + ms(100);
constexpr Cost kConfig = kRmw + ms(150) +                                    // stop
                         kTofWrite + kTofWrite + us10(1) + kTofWrite + us10(1) + kTofWrite + ms(1) +  // 0x72, 0xFF x3
                         kTofReset +                                          //
                         5 * (kTofWrite + us10(1)) +                          // 0xFF, 0x8B, 0x88, 0x89, 0x8A
                         3 * (kTofRead + us10(1) + kTofWrite + us10(1)) +     // 0x87, 0x88, 0x80
                         set3dexp_cost(false);                                // measurement stopped
constexpr Cost kReadDcs = kRmw + 4 * (kRead + RQ57_REG_DCS_DATA_LEN * kRead + kRmw);
constexpr Cost kFindBadPixel = kReadDcs + kHalfWrite;
constexpr Cost kTemperature = 2 * (kTofWrite + ms(1)) + 6 * (kTofRead + ms(2));

// Which data-driven sub-operations an operation's floor takes from the trace.
enum EventKinds : unsigned {
    kNoEvents = 0,
    kSamples = 1u << 0,
    kExposures = 1u << 1,
    kGrays = 1u << 2,
    kExp2d = 1u << 3,
    kSampleModes = 1u << 4,
    kCalibTransfers = 1u << 5,
    kSweepSteps = 1u << 6,
    // What auto-exposure may do on its own.
    kAutoExposure = kExposures | kGrays | kExp2d | kSampleModes,
};

}  // namespace rq57ops

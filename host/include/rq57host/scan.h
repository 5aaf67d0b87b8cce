// scan.h - what answers on a bus, and which of it is an RQ57.
//
// Every address from 0x08 to 0x77 gets one read of direct 0x20; an address
// where that read fails (nothing acknowledges) is absent. A device whose boot
// flag reads 1 is asked for what the bring-up's identification reads
// (RQ57_GetDevInfo): the firmware version from direct 0x49 and 0x4C, and the
// OTP's identification and frequency code, each OTP byte through the OTP read
// address 0x01. Nothing else is written, and no device is configured, reset or
// started: a sensor another program drives ranges on as it did, and a device
// whose boot flag does not read 1 only sees reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rq57host/host.h"

namespace rq57host {

// A just-powered sensor may still be booting: the boot flag is read this
// often, 1 ms apart, before a device is taken for something else.
constexpr uint32_t kScanBootProbes = 20;

enum class FoundKind : uint8_t {
    Rq57,        // the boot flag read 1 and the OTP answered
    NotBooted,   // the boot flag never read 1 (`boot_flag` is the last value)
    ReadFailed,  // it acknowledged, then an identification read failed (`bus_errno`)
    OtpSilent,   // the OTP read never left busy
};

struct Found {
    uint8_t addr = 0;
    FoundKind kind = FoundKind::NotBooted;
    uint8_t boot_flag = 0;
    uint8_t fw_version[2] = {};
    uint32_t otp_word0 = 0;  // OTP bytes 0..3
    uint8_t freq_code = 0;   // OTP byte 7
    uint8_t freq_mhz = 0;    // 0: the code names no frequency
    int bus_errno = 0;

    bool is_rq57() const { return kind == FoundKind::Rq57; }
};

constexpr size_t kScanSlots = kLastAddr - kFirstAddr + 1;

struct ScanResult {
    Found found[kScanSlots];  // in rising address order
    size_t count = 0;
};

// Scans the bus the host is bound to. 0, or -1 when the bus itself failed
// (no I2C adapter, no descriptor), with `account` saying so and `out`
// holding what was found before.
int scan_bus(ScanResult &out, Account &account);

// What was found in words: "RQ57, firmware 2.21, modulation 24 MHz",
// "not an RQ57 (direct 0x20 reads 0x00)", ... Written as snprintf does.
size_t found_text(const Found &found, char *out, size_t size);

}  // namespace rq57host

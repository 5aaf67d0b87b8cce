// scan.cpp - what answers on a bus, and which of it is an RQ57.
#include "rq57host/scan.h"

#include <cstdio>
#include <cstring>

#include "rq57/rq57_regs.h"
#include "watch.h"

namespace rq57host {
namespace {

// The boot flag, read until it is 1 or the probes are spent. False when a
// read failed after the first (the device stopped answering).
bool read_boot_flag(RQ57_Dev_t &dev, Found &f) {
    for (uint32_t i = 1; i < kScanBootProbes && f.boot_flag != 1; ++i) {
        RQ57_Delay1ms(1);
        const BusMark mark = mark_bus();
        if (RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &f.boot_flag) != 0 || failures_since(mark) != 0) {
            f.kind = FoundKind::ReadFailed;
            f.bus_errno = first_error_since(mark);
            return false;
        }
    }
    return true;
}

// What the bring-up's identification reads, on a device whose boot flag is 1.
void identify(RQ57_Dev_t &dev, Found &f) {
    const BusMark mark = mark_bus();
    // One OTP byte first: an OTP that stays busy is given up once, not per byte.
    const int s = RQ57_OTPReadByte(&dev, RQ57_OTP_FREQ_CODE, &f.freq_code);
    if (failures_since(mark) == 0 && s == RQ57_ERR_TIMEOUT) {
        f.kind = FoundKind::OtpSilent;
        return;
    }
    if (s == 0 && failures_since(mark) == 0) RQ57_GetDevInfo(&dev);
    if (s != 0 || failures_since(mark) != 0) {
        f.kind = FoundKind::ReadFailed;
        f.bus_errno = first_error_since(mark);
        return;
    }
    // GetDevInfo keeps a field whose OTP read timed out: a code that names a
    // frequency, read again without one, is an OTP that stopped answering.
    if (f.freq_code >= 1 && f.freq_code <= 4 && dev.freq_mhz == 0) {
        f.kind = FoundKind::OtpSilent;
        return;
    }
    f.kind = FoundKind::Rq57;
    std::memcpy(f.fw_version, dev.fw_version, sizeof f.fw_version);
    f.otp_word0 = dev.otp_word0;
    f.freq_mhz = dev.freq_mhz;
}

}  // namespace

int scan_bus(ScanResult &out, Account &account) {
    out.count = 0;
    account = Account{};
    // Absent addresses fail by the hundred; a sensor brought up on this bus
    // stays as it was, so none of that puts it in doubt.
    const BusMark whole = mark_bus();
    struct Overlook {
        const BusMark &from;
        ~Overlook() { keeper_overlook(failures_since(from)); }
    } overlook{whole};
    for (unsigned addr = kFirstAddr; addr <= kLastAddr; ++addr) {
        RQ57_Dev_t dev{};  // the scan's own: no sensor's record is touched
        dev.i2c_addr = static_cast<uint8_t>(addr);
        Found f;
        f.addr = dev.i2c_addr;
        const BusMark mark = mark_bus();
        const int s = RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &f.boot_flag);
        if (is_fatal_bus_error(s)) {
            record(account, Step::BootProbe, Cause::BusError, s, mark);
            return -1;
        }
        if (s != 0 || failures_since(mark) != 0) continue;  // nothing acknowledges
        if (read_boot_flag(dev, f) && f.boot_flag == 1) identify(dev, f);
        out.found[out.count++] = f;
    }
    return 0;
}

size_t found_text(const Found &f, char *out, size_t size) {
    int n = 0;
    switch (f.kind) {
    case FoundKind::Rq57:
        if (f.freq_mhz != 0)
            n = std::snprintf(out, size, "RQ57, firmware %u.%u, modulation %u MHz", f.fw_version[0], f.fw_version[1],
                              f.freq_mhz);
        else
            n = std::snprintf(out, size, "RQ57, firmware %u.%u, no modulation frequency (OTP byte 7 = %u)",
                              f.fw_version[0], f.fw_version[1], f.freq_code);
        break;
    case FoundKind::NotBooted:
        n = std::snprintf(out, size, "not an RQ57 (direct 0x20 reads 0x%02x)", f.boot_flag);
        break;
    case FoundKind::ReadFailed:
        n = std::snprintf(out, size, "not an RQ57 (it acknowledged, then a read failed: %s)",
                          f.bus_errno > 0 ? std::strerror(f.bus_errno) : "no status");
        break;
    case FoundKind::OtpSilent:
        n = std::snprintf(out, size, "not an RQ57 (direct 0x20 reads 1, but no OTP answers)");
        break;
    }
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace rq57host

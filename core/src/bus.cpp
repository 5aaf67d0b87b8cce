// bus.cpp - host callbacks, direct, TOF and OTP register access.
#include "internal.h"

extern "C" {
// These four pointers are process-wide, so one binding serves every device record. Until they are
// set, register access returns RQ57_ERR_TIMEOUT and the waits return at once.
RQ57_API int (*i2c_write_byte_lib)(uint8_t, uint8_t, uint8_t) = nullptr;
RQ57_API int (*i2c_read_byte_lib)(uint8_t, uint8_t, uint8_t *) = nullptr;
RQ57_API void (*Delay1msLib)(uint32_t) = nullptr;
RQ57_API void (*Delay10usLib)(uint32_t) = nullptr;
}

namespace rq57 {

// Reads dev without a null check, so exported callers test the pointer first. The callback's
// status is passed on unchanged; callers OR such statuses together, so the result tells zero from
// nonzero rather than one exact code.
int read_direct(const RQ57_Dev_t *dev, uint8_t reg, uint8_t *value) {
    if (i2c_read_byte_lib == nullptr) return RQ57_ERR_TIMEOUT;
    return i2c_read_byte_lib(dev->i2c_addr, reg, value);
}

int write_direct(const RQ57_Dev_t *dev, uint8_t reg, uint8_t value) {
    if (i2c_write_byte_lib == nullptr) return RQ57_ERR_TIMEOUT;
    return i2c_write_byte_lib(dev->i2c_addr, reg, value);
}

void wait_ms(uint32_t count) {
    if (Delay1msLib != nullptr) Delay1msLib(count);
}

void wait_10us(uint32_t count) {
    if (Delay10usLib != nullptr) Delay10usLib(count);
}

// Bits are cleared before others are set, so a bit in both masks ends up set. With 0x05 read,
// clear 0x01 and set 0x02 write back 0x06.
int rmw_direct(RQ57_Dev_t *dev, uint8_t reg, uint8_t clear_bits, uint8_t set_bits) {
    uint8_t work = 0;
    int s = read_direct(dev, reg, &work);
    work = static_cast<uint8_t>((work & ~clear_bits) | set_bits);
    return s | write_direct(dev, reg, work);
}

// Same merge as rmw_direct, but the read goes through the mailbox and so costs at least one
// wait_ms(1) plus the status polling.
int rmw_tof(RQ57_Dev_t *dev, uint8_t reg, uint8_t clear_bits, uint8_t set_bits) {
    uint8_t work = 0;
    int s = RQ57_TOFReadByte(dev, reg, &work);
    work = static_cast<uint8_t>((work & ~clear_bits) | set_bits);
    return s | RQ57_TOFWriteByte(dev, reg, work);
}

}  // namespace rq57

using namespace rq57;

extern "C" {

// ---- host binding -------------------------------------------------------

void SetUserApiToRQ57Lib(RQ57_Func_Ptr_t api) {
    // All four pointers are replaced together; a null member switches that one function off again.
    i2c_write_byte_lib = api.write_byte;
    i2c_read_byte_lib = api.read_byte;
    Delay1msLib = api.wait_ms;
    Delay10usLib = api.wait_10us;
}

void RQ57_Delay1ms(uint32_t count) { wait_ms(count); }

void RQ57_Delay10us(uint32_t count) { wait_10us(count); }

int RQ57_GetSdkVersion(void) { return RQ57_SDK_VERSION; }

// ---- direct registers ---------------------------------------------------

int RQ57_ReadByte(RQ57_Dev_t *dev, uint8_t reg, uint8_t *value) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, value);
    return read_direct(dev, reg, value);
}

int RQ57_WriteByte(RQ57_Dev_t *dev, uint8_t reg, uint8_t value) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    return write_direct(dev, reg, value);
}

int RQ57_WriteHalfWord(RQ57_Dev_t *dev, uint8_t reg, uint16_t value) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // High byte first: the sensor latches the pair on the low byte.
    int s = write_direct(dev, static_cast<uint8_t>(reg + 1), static_cast<uint8_t>(value >> 8));
    // The low byte is sent even if the high one failed. For reg 0x10 and value 0x1234, 0x12 goes
    // to 0x11, then 0x34 to 0x10.
    return s | write_direct(dev, reg, static_cast<uint8_t>(value & 0xFFu));
}

int RQ57_ReadHalfWord(RQ57_Dev_t *dev, uint8_t reg, uint16_t *value) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, value);
    uint8_t h = 0, l = 0;
    int s = read_direct(dev, static_cast<uint8_t>(reg + 1), &h);
    // Both halves are read whatever the first gave, and the value is stored even with a nonzero
    // status, so callers must check the result before using it.
    s |= read_direct(dev, reg, &l);
    *value = static_cast<uint16_t>(h * 256u + l);
    return s;
}

// ---- TOF registers through the mailbox ----------------------------------

int RQ57_TOFWriteByte(RQ57_Dev_t *dev, uint8_t reg, uint8_t value) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // The address selects where the data byte goes, so these two writes must stay in this order
    // with no other TOF write between them.
    int s = write_direct(dev, RQ57_REG_TOF_WRITE_ADDR, reg);
    return s | write_direct(dev, RQ57_REG_TOF_WRITE_DATA, value);
}

int RQ57_TOFReadByte(RQ57_Dev_t *dev, uint8_t reg, uint8_t *value) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, value);
    // TOF and OTP reads share the status and data registers, so one read must finish before
    // another starts.
    int s = write_direct(dev, RQ57_REG_TOF_READ_ADDR, reg);
    wait_ms(1);
    bool ready = poll_direct(dev, RQ57_REG_READ_STATUS, kMailboxPolls, PollShape::ReadWaitTest,
                             [](uint8_t b) { return b != 0; }, nullptr, &s);
    // The mailbox gives up after 200 empty polls; what was gathered is dropped.
    if (!ready) return RQ57_ERR_TIMEOUT;
    // A nonzero status gathered on the way is still returned here, even though the data byte has
    // been read.
    return s | read_direct(dev, RQ57_REG_READ_DATA, value);
}

// ---- OTP ----------------------------------------------------------------

int RQ57_OTPReadByte(RQ57_Dev_t *dev, uint8_t addr, uint8_t *value) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, value);
    int s = write_direct(dev, RQ57_REG_OTP_ADDR, addr);
    wait_ms(1);
    // Any status other than busy, 0 included, ends the wait; an OTP that
    // stays busy for 2000 polls is given up with the destination unwritten.
    bool ready = poll_direct(dev, RQ57_REG_READ_STATUS, kFlagPolls, PollShape::ReadWaitTest,
                             [](uint8_t b) { return b != RQ57_OTP_BUSY; }, nullptr, &s);
    // Callers may pass a preset default, since this exit comes before the data register is read.
    if (!ready) return RQ57_ERR_TIMEOUT;
    return s | read_direct(dev, RQ57_REG_READ_DATA, value);
}

// Both ends are inclusive, so buf needs last - first + 1 bytes; first above last reads nothing and
// returns 0.
int RQ57_GetOtpData(RQ57_Dev_t *dev, uint8_t *buf, uint8_t first, uint8_t last) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, buf);
    // Every byte is read whatever the others gave; the caller learns whether
    // all of them were.
    int s = 0;
    // The counter is wider than a byte so that the loop also ends when last is 255.
    for (unsigned a = first; a <= last; ++a) s |= RQ57_OTPReadByte(dev, static_cast<uint8_t>(a), &buf[a - first]);
    return s;
}

int RQ57_GetRevisionVersionData(RQ57_Dev_t *dev, uint8_t *buf, uint8_t first, uint8_t last) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, buf);
    // Just this one address pair is accepted; any other range returns 1 with buf untouched.
    if (first != RQ57_OTP_REVISION || last != RQ57_OTP_REVISION + 1) return 1;
    int s = RQ57_OTPReadByte(dev, RQ57_OTP_REVISION, &buf[0]);
    return s | RQ57_OTPReadByte(dev, RQ57_OTP_REVISION + 1, &buf[1]);
}

int RQ57_GetFirmwareVersion(RQ57_Dev_t *dev, uint8_t *buf) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, buf);
    // These are direct registers, so no mailbox wait is needed; buf must hold two bytes.
    int s = read_direct(dev, RQ57_REG_FW_VERSION0, &buf[0]);
    return s | read_direct(dev, RQ57_REG_FW_VERSION1, &buf[1]);
}

}  // extern "C"

// temperature.cpp - chip temperature in tenths of a degree Celsius, computed
// on the host from the two 24-bit temperature codes of the ranging core.
#include "internal.h"

namespace {

// The two writes to the access-control register that make the ranging core
// hand out its temperature codes, in this order.
constexpr uint8_t kTempAccessFirst = 0xF5u;
constexpr uint8_t kTempAccessSecond = 0xFFu;

// Each code gets bit 19 set before the conversion; with it the denominator
// below can never reach zero.
constexpr uint32_t kCodeBit19 = 0x80000u;

// Code bytes, most significant first: code A then code B at each position.
constexpr uint8_t kCodeRegs[3][2] = {
    {RQ57_TOF_TEMP_A2, RQ57_TOF_TEMP_B2},
    {RQ57_TOF_TEMP_A1, RQ57_TOF_TEMP_B1},
    {RQ57_TOF_TEMP_A0, RQ57_TOF_TEMP_B0},
};

// One code byte; it stays 0 when the mailbox read fails. The core needs
// 2 ms after each read.
int read_code_byte(RQ57_Dev_t *dev, uint8_t reg, uint32_t *code) {
    uint8_t b = 0;
    const int s = RQ57_TOFReadByte(dev, reg, &b);
    rq57::wait_ms(2);
    *code = *code * 256u + b;
    return s;
}

}  // namespace

extern "C" {

int RQ57_temperature(RQ57_Dev_t *dev, uint16_t *temp) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, temp);
    int s = RQ57_TOFWriteByte(dev, RQ57_TOF_ACCESS, kTempAccessFirst);
    rq57::wait_ms(1);
    s |= RQ57_TOFWriteByte(dev, RQ57_TOF_ACCESS, kTempAccessSecond);
    rq57::wait_ms(1);

    uint32_t code_a = 0, code_b = 0;
    for (const auto &pair : kCodeRegs) {
        s |= read_code_byte(dev, pair[0], &code_a);
        s |= read_code_byte(dev, pair[1], &code_b);
    }

    const double a = static_cast<double>(code_a | kCodeBit19);
    const double b = static_cast<double>(code_b | kCodeBit19);
    // The numerator is held at single precision.
    const double num = static_cast<double>(static_cast<float>(a * 1444.8 + (-603242106.0)));
    const double den = b * 2.1373 + a * 2.408 + (-1902276.0);
    const float celsius = static_cast<float>(num / den + (-273.0));
    // Nearest tenth, a half tenth going up; below zero reports 0.
    const double tenths = (static_cast<double>(celsius) + 0.05) * 10.0;
    *temp = static_cast<uint16_t>(rq57::trunc_sat<uint32_t>(tenths));
    return s;
}

}  // extern "C"

// own_names.cpp - an application that defines functions with the names of
// the core's own (power, find_max_val, polyfit, the math helpers, a register
// access) and links the shared core library. The core's results must not
// change: its calls between its own functions stay inside the library.
//
// A plain program, no test framework: exit status 0 when every check holds.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"

// ---- the application's functions of the same names ------------------------

extern "C" {
int32_t power(int32_t, uint32_t) { return 0; }
void find_max_val(const uint16_t *, uint32_t, uint16_t *max) { *max = 0; }
int polyfit(const float *, const float *, uint32_t, uint32_t degree, float *coef) {
    for (uint32_t i = 0; i <= degree; ++i) coef[i] = 0.0f;
    return 0;
}
double ZK_fabs(double) { return 1.0; }
double ZK_eval_poly(double, const double *, int) { return 0.0; }
double ZK_atan(double) { return 0.0; }
uint16_t zk_abs_sub(uint16_t, uint16_t) { return 0; }
int RQ57_ReadHalfWord(RQ57_Dev_t *, uint8_t, uint16_t *value) {
    *value = 0xBEEF;
    return 0;
}
}

// ---- a small sensor: registers, and DCS frames delivered phase by phase ----

namespace {

uint8_t regs[256];
uint8_t frame[4][24];  // the raw bytes of the four phases
bool frame_active = false;
unsigned phase = 0;

void load_phase() {
    for (unsigned i = 0; i < 24; ++i) regs[RQ57_REG_DCS_DATA + i] = frame[phase][i];
}

int bus_write(uint8_t, uint8_t reg, uint8_t v) {
    const uint8_t old = regs[reg];
    regs[reg] = v;
    if (reg == RQ57_REG_MEAS_CTRL && (v & RQ57_MEAS_DCS) && !(old & RQ57_MEAS_DCS) && !frame_active) {
        frame_active = true;
        phase = 0;
        load_phase();
    } else if (reg == RQ57_REG_MEAS_STATUS && frame_active && !(v & RQ57_MEAS_DCS)) {
        if (++phase < 4) load_phase();
        else frame_active = false;
    }
    return 0;
}

int bus_read(uint8_t, uint8_t reg, uint8_t *v) {
    if (reg == RQ57_REG_MEAS_STATUS) regs[reg] = static_cast<uint8_t>(RQ57_MEAS_BUF_VALID | (frame_active ? RQ57_MEAS_DCS : 0));
    *v = regs[reg];
    return 0;
}

void no_wait(uint32_t) {}

uint32_t waited_ms = 0;
void count_ms(uint32_t n) { waited_ms += n; }

// Pixel p gets amplitude a: D2 - D0 = 2a, D3 = D1.
void set_frame(const uint16_t (&amp)[16]) {
    uint16_t px[4][16];
    for (unsigned p = 0; p < 16; ++p) {
        px[0][p] = static_cast<uint16_t>(2048 - amp[p]);
        px[1][p] = 2048;
        px[2][p] = static_cast<uint16_t>(2048 + amp[p]);
        px[3][p] = 2048;
    }
    for (unsigned k = 0; k < 4; ++k) {
        for (unsigned g = 0; g < 4; ++g) {
            const uint16_t *q = &px[k][4 * g];
            uint8_t *b = &frame[k][6 * g];
            for (unsigned i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(q[i] & 0xFF);
            b[4] = static_cast<uint8_t>(((q[0] >> 8) & 0x0F) | (((q[1] >> 8) & 0x0F) << 4));
            b[5] = static_cast<uint8_t>(((q[2] >> 8) & 0x0F) | (((q[3] >> 8) & 0x0F) << 4));
        }
    }
}

int failures = 0;
void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    SetUserApiToRQ57Lib({bus_write, bus_read, no_wait, no_wait});
    RQ57_Dev_t dev{};
    dev.i2c_addr = RQ57_DEFAULT_I2C_ADDR;
    dev.freq_mhz = 24;

    // Bad-pixel detection: pixels 0 and 4 are dim, so the mask is 0x0011.
    uint16_t amp[16];
    for (uint16_t &a : amp) a = 1000;
    amp[0] = amp[4] = 100;
    set_frame(amp);
    check(RQ57_FindBadPixel(&dev) == 0, "RQ57_FindBadPixel returns 0");
    const unsigned mask = regs[RQ57_REG_TOF_BAD] | (regs[RQ57_REG_TOF_BAD + 1] << 8);
    std::printf("bad-pixel mask 0x%04x\n", mask);
    check(mask == 0x0011, "bad-pixel mask 0x0011");

    // A sample read through the core's own halfword access.
    regs[RQ57_REG_DIST] = 0x34;
    regs[RQ57_REG_DIST + 1] = 0x12;
    regs[RQ57_REG_AMP] = 0x20;
    regs[RQ57_REG_AMP + 1] = 0x03;
    dev.range_mode = 1;
    RQ57_RangingData_t sample{};
    check(RQ57_GetRangingData(&dev, &sample) == 0, "RQ57_GetRangingData returns 0");
    check(sample.dist == 0x1234 && sample.amp == 0x0320, "sample 0x1234 / 0x0320");

    // The math helpers' internal calls.
    const double a = ZK_atan2(1.0, 1.0);
    std::printf("ZK_atan2(1, 1) = %.12f\n", a);
    check(std::fabs(a - 0.785398163397) < 1e-9, "ZK_atan2(1, 1) = pi / 4");
    check(std::fabs(ZK_sin(0.5) - std::sin(0.5)) < 1e-12, "ZK_sin(0.5)");

    // The callback variables are still the host's to set one by one.
    Delay1msLib = count_ms;
    RQ57_Delay1ms(3);
    check(waited_ms == 3, "a wait callback set directly is used");

    return failures == 0 ? 0 : 1;
}

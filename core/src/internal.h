// internal.h - what the core's source files share. Not installed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "module_state.h"

namespace rq57 {

// ---- bus primitives (bus.cpp) ------------------------------------------
// A callback that is not installed counts as a failed access (-1, the
// destination untouched); a wait callback that is not installed waits nothing.
int read_direct(const RQ57_Dev_t *dev, uint8_t reg, uint8_t *value);
int write_direct(const RQ57_Dev_t *dev, uint8_t reg, uint8_t value);
void wait_ms(uint32_t count);
void wait_10us(uint32_t count);

// Read-modify-write of a direct / TOF register. The work byte starts at 0;
// a failed read leaves it as it is and it is written back with the bits
// changed. Returns the OR of the read and the write.
int rmw_direct(RQ57_Dev_t *dev, uint8_t reg, uint8_t clear_bits, uint8_t set_bits);
int rmw_tof(RQ57_Dev_t *dev, uint8_t reg, uint8_t clear_bits, uint8_t set_bits);

// Bounded poll of a direct register, 1 ms between reads. The two shapes the
// sensor's handshakes use:
//   ReadWaitTest: read, wait 1 ms, test (mailbox, OTP busy, boot probe)
//   ReadTestWait: read, test, wait 1 ms if not done (buffer valid, gray, DCS)
// `done` is tested on the byte as the read left it (it starts at 0).
// Returns true when `done` held within `max_polls` reads. The OR of the read
// statuses is added to *status when status is not null.
enum class PollShape { ReadWaitTest, ReadTestWait };
template <class Done>
bool poll_direct(RQ57_Dev_t *dev, uint8_t reg, uint32_t max_polls, PollShape shape, Done done,
                 uint8_t *last, int *status) {
    uint8_t b = 0;
    int s = 0;
    bool ok = false;
    for (uint32_t i = 0; i < max_polls; ++i) {
        s |= read_direct(dev, reg, &b);
        if (shape == PollShape::ReadWaitTest) {
            wait_ms(1);
            if (done(b)) { ok = true; break; }
        } else {
            if (done(b)) { ok = true; break; }
            wait_ms(1);
        }
    }
    if (last) *last = b;
    if (status) *status |= s;
    return ok;
}

// Polls that the sensor's own documentation leaves unbounded stop here.
constexpr uint32_t kMailboxPolls = 200;
constexpr uint32_t kFlagPolls = 2000;

// ---- the calibration block: little-endian, unaligned --------------------
inline uint16_t block_u16(const RQ57_Dev_t *dev, unsigned ofs) {
    return static_cast<uint16_t>(dev->calib[ofs] | (dev->calib[ofs + 1] << 8));
}
inline void set_block_u16(RQ57_Dev_t *dev, unsigned ofs, uint16_t v) {
    dev->calib[ofs] = static_cast<uint8_t>(v & 0xFFu);
    dev->calib[ofs + 1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t block_u32(const RQ57_Dev_t *dev, unsigned ofs) {
    return static_cast<uint32_t>(dev->calib[ofs]) | (static_cast<uint32_t>(dev->calib[ofs + 1]) << 8) |
           (static_cast<uint32_t>(dev->calib[ofs + 2]) << 16) |
           (static_cast<uint32_t>(dev->calib[ofs + 3]) << 24);
}
inline void set_block_u32(RQ57_Dev_t *dev, unsigned ofs, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) dev->calib[ofs + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The distance between two 16-bit values (zk_abs_sub), inline for the sample path.
inline uint16_t abs_diff(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a >= b ? a - b : b - a); }

// ---- conversions without undefined behaviour ----------------------------
// Truncate toward zero; NaN gives 0, values beyond the range saturate.
template <class Int, class Float>
inline Int trunc_sat(Float v) {
    if (!(v == v)) return 0;
    if (v <= static_cast<Float>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (v >= static_cast<Float>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

// Raw phase distance to millimetres; 65300 when no frequency is known.
inline uint16_t raw_to_mm(uint32_t raw, uint8_t freq_mhz) {
    if (freq_mhz == 0) return static_cast<uint16_t>(RQ57_DIST_NO_TARGET);
    return static_cast<uint16_t>(raw * 5u / freq_mhz);
}

}  // namespace rq57

namespace rq57 {
template <class... P>
constexpr bool any_null(const P *...p) {
    return ((p == nullptr) || ...);
}
}  // namespace rq57

// The record operations' guard: a null record returns this with no bus traffic.
#define RQ57_REQUIRE_DEV(dev, ret) \
    do {                           \
        if ((dev) == nullptr) return ret; \
    } while (0)

// The same for every pointer an operation reads from or stores into: when
// any is null the operation returns `ret` at once, touching nothing.
#define RQ57_REQUIRE_PTRS(ret, ...)                   \
    do {                                              \
        if (rq57::any_null(__VA_ARGS__)) return ret; \
    } while (0)

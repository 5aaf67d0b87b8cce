// bus_tap.cpp - the wrapping callbacks. C callbacks carry no user pointer, so
// the innermost tap is held here.
#include "bus_tap.h"

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"

namespace rq57tool {
namespace {
BusTap *g_tap = nullptr;
}

BusTap::BusTap(std::function<void(const BusEvent &)> observer)
    : observer_(std::move(observer)),
      prev_write_(i2c_write_byte_lib),
      prev_read_(i2c_read_byte_lib),
      prev_tap_(g_tap) {
    g_tap = this;
    i2c_write_byte_lib = tap_write;
    i2c_read_byte_lib = tap_read;
}

BusTap::~BusTap() {
    g_tap = prev_tap_;
    i2c_write_byte_lib = prev_write_;
    i2c_read_byte_lib = prev_read_;
}

int BusTap::tap_write(uint8_t addr, uint8_t reg, uint8_t value) {
    BusTap *t = g_tap;
    // An empty slot counts as a failed access, as the core itself treats it.
    const int s = t->prev_write_ ? t->prev_write_(addr, reg, value) : -1;
    t->observer_(BusEvent{true, reg, value, s});
    return s;
}

int BusTap::tap_read(uint8_t addr, uint8_t reg, uint8_t *value) {
    BusTap *t = g_tap;
    const int s = t->prev_read_ ? t->prev_read_(addr, reg, value) : -1;
    t->observer_(BusEvent{false, reg, *value, s});
    return s;
}

bool TofWriteTracker::feed(const BusEvent &e, uint8_t *tof_reg, uint8_t *value) {
    if (!e.write) return false;
    if (e.reg == RQ57_REG_TOF_WRITE_ADDR) {
        pending_reg_ = e.value;
        return false;
    }
    if (e.reg == RQ57_REG_TOF_WRITE_DATA && pending_reg_ >= 0) {
        *tof_reg = static_cast<uint8_t>(pending_reg_);
        *value = e.value;
        pending_reg_ = -1;
        return true;
    }
    return false;
}

}  // namespace rq57tool

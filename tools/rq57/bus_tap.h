// bus_tap.h - watching the core's bus traffic without changing it.
//
// The core's calibrations are single blocking calls; the only way to see how
// far one has come is the traffic it sends. A BusTap wraps the installed
// read and write callbacks for its lifetime: every access goes on to the
// callback that was installed before, unchanged, and is then reported.
#pragma once

#include <cstdint>
#include <functional>

namespace rq57tool {

struct BusEvent {
    bool write;     // false: a read
    uint8_t reg;    // direct register
    uint8_t value;  // written or delivered
    int status;     // what the callback returned
};

class BusTap {
public:
    explicit BusTap(std::function<void(const BusEvent &)> observer);
    ~BusTap();  // puts the wrapped callbacks back
    BusTap(const BusTap &) = delete;
    BusTap &operator=(const BusTap &) = delete;

private:
    std::function<void(const BusEvent &)> observer_;
    int (*prev_write_)(uint8_t, uint8_t, uint8_t);
    int (*prev_read_)(uint8_t, uint8_t, uint8_t *);
    BusTap *prev_tap_;

    static int tap_write(uint8_t addr, uint8_t reg, uint8_t value);
    static int tap_read(uint8_t addr, uint8_t reg, uint8_t *value);
};

// Follows the TOF mailbox in a stream of direct accesses: reports each TOF
// register write (address written to 0x4F, then the value to 0x50).
class TofWriteTracker {
public:
    // Returns true and fills tof_reg/value when `e` completes a TOF write.
    bool feed(const BusEvent &e, uint8_t *tof_reg, uint8_t *value);

private:
    int pending_reg_ = -1;
};

}  // namespace rq57tool

// scripted_bus.h - a scripted I2C bus for the core's tests.
//
// It installs itself into the core's four callbacks for its lifetime and
// records every access and wait. Reads return, in this order of priority: the
// next scripted value queued for that register, otherwise the register's
// current content. Writes store. An optional mailbox model answers TOF and
// OTP reads from `tof` and `otp` so that multi-step operations run.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rq57/rq57.h"

namespace rq57test {

struct Access {
    enum Kind { Read, Write, WaitMs, Wait10us } kind;
    uint8_t addr = 0;   // slave address (reads/writes)
    uint8_t reg = 0;    // register (reads/writes)
    uint8_t value = 0;  // value written or delivered
    uint32_t count = 0; // wait count
    int status = 0;     // what the callback returned
};

class ScriptedBus {
public:
    ScriptedBus();
    ~ScriptedBus();
    ScriptedBus(const ScriptedBus &) = delete;
    ScriptedBus &operator=(const ScriptedBus &) = delete;

    std::array<uint8_t, 256> regs{};  // direct registers
    std::array<uint8_t, 256> tof{};   // TOF registers (mailbox model)
    std::array<uint8_t, 256> otp{};   // OTP bytes (mailbox model)

    // Mailbox model: a write of 0x4F then 0x50 stores into tof[]; a write of
    // 0x51 puts tof[t] into 0x52 and `tof_status` into 0x53; a write of 0x01
    // puts otp[a] into 0x52 and `otp_status` into 0x53. Off by default.
    bool mailbox = false;
    uint8_t tof_status = 1;
    uint8_t otp_status = 0;

    // Successive reads of reg deliver these values first.
    void script(uint8_t reg, std::vector<uint8_t> values);
    // The access with this index (0-based, reads and writes only) fails.
    void fail_access(size_t index, int status = -9);
    // Every access from this index on fails.
    void fail_from(size_t index, int status = -9);
    // Every read / write of reg fails.
    void fail_reg(uint8_t reg, int status = -9);
    // The n-th access (0-based, reads and writes) to direct register reg fails.
    void fail_nth(uint8_t reg, size_t n, int status = -9);
    // The next access to reg fails (for hooks: "the data read of this request").
    void fail_next(uint8_t reg, int status = -9);
    // Every write of this value to reg fails ("the OTP address write of byte 7").
    void fail_write(uint8_t reg, uint8_t value, int status = -9);
    // Called after every write with (reg, value).
    std::function<void(uint8_t, uint8_t)> on_write;
    // Called before every read of a register; may change regs[reg].
    std::function<void(uint8_t)> on_read;

    std::vector<Access> trace;
    size_t accesses() const;  // reads and writes so far
    uint64_t waited_us() const; // sum of all waits
    // The trace as text, one entry per line: "R 55 3c -> 01", "W 55 3e 01",
    // "ms 5", "10us 1".
    std::vector<std::string> lines() const;
    // TOF writes decoded from 0x4F/0x50 pairs: (tof register, value).
    std::vector<std::pair<uint8_t, uint8_t>> tof_writes() const;
    // Direct writes only (reg, value), mailbox writes included.
    std::vector<std::pair<uint8_t, uint8_t>> writes() const;
    // The values written to direct register reg, in order.
    std::vector<uint8_t> writes_to(uint8_t reg) const;
    // The values written to TOF register reg through the mailbox, in order.
    std::vector<uint8_t> tof_writes_to(uint8_t reg) const;
    // The value of the first TOF write to reg after the first request to
    // read TOF reg (the write-back of a read-modify-write); none if there is
    // no such write.
    std::optional<uint8_t> tof_write_after_read(uint8_t reg) const;
    void clear_trace() { trace.clear(); }

    static ScriptedBus *current;

private:
    int read(uint8_t addr, uint8_t reg, uint8_t *value);
    int write(uint8_t addr, uint8_t reg, uint8_t value);
    int injected_failure(uint8_t reg);
    static int cb_write(uint8_t addr, uint8_t reg, uint8_t value);
    static int cb_read(uint8_t addr, uint8_t reg, uint8_t *value);
    static void cb_ms(uint32_t count);
    static void cb_10us(uint32_t count);

    std::map<uint8_t, std::deque<uint8_t>> scripted_;
    std::map<size_t, int> fail_at_;
    std::map<uint8_t, int> fail_reg_;
    std::map<std::pair<uint8_t, size_t>, int> fail_nth_;
    std::map<uint8_t, int> fail_next_;
    std::map<std::pair<uint8_t, uint8_t>, int> fail_write_;
    std::array<size_t, 256> reg_accesses_{};
    size_t fail_from_ = SIZE_MAX;
    int fail_from_status_ = 0;
    size_t access_index_ = 0;
    uint8_t tof_write_addr_ = 0;
};

// A zeroed device record at the default address, with freq_mhz set.
RQ57_Dev_t make_dev(uint8_t freq_mhz = 24);

// A scripted sensor whose mailbox answers at the first poll, and its record.
struct ScriptedSensor {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    ScriptedSensor() { bus.mailbox = true; }
};

}  // namespace rq57test

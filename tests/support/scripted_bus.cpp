/*
 * Stands in for the I2C bus below the core: the constructor registers four static callbacks, and
 * these forward to the live instance through `current`. A read or write first passes
 * injected_failure(), which numbers it and picks its status, then works on `regs` and is appended
 * to `trace`; waits are only recorded and take no time. The query methods decode `trace`
 * afterwards, so clear_trace() empties their answers but leaves registers, queues, failure rules
 * and access counters as they were. Keep one instance alive at a time, because a second takes over
 * `current` and the end of either clears it.
 */
#include "scripted_bus.h"

#include <cstdio>

#include "rq57/rq57_regs.h"

namespace rq57test {

ScriptedBus *ScriptedBus::current = nullptr;

ScriptedBus::ScriptedBus() {
    // Set before the callbacks go in, because they dereference `current` without a null check.
    current = this;
    SetUserApiToRQ57Lib({cb_write, cb_read, cb_ms, cb_10us});
}

ScriptedBus::~ScriptedBus() {
    SetUserApiToRQ57Lib({nullptr, nullptr, nullptr, nullptr});
    current = nullptr;
}

void ScriptedBus::script(uint8_t reg, std::vector<uint8_t> values) {
    auto &q = scripted_[reg];
    // Appends, so script(r, {1, 2}) followed by script(r, {3}) delivers 1, 2, 3.
    q.insert(q.end(), values.begin(), values.end());
}

void ScriptedBus::fail_access(size_t index, int status) { fail_at_[index] = status; }

void ScriptedBus::fail_from(size_t index, int status) {
    fail_from_ = index;
    fail_from_status_ = status;
}

void ScriptedBus::fail_reg(uint8_t reg, int status) { fail_reg_[reg] = status; }

void ScriptedBus::fail_nth(uint8_t reg, size_t n, int status) { fail_nth_[{reg, n}] = status; }

void ScriptedBus::fail_next(uint8_t reg, int status) { fail_next_[reg] = status; }

void ScriptedBus::fail_write(uint8_t reg, uint8_t value, int status) { fail_write_[{reg, value}] = status; }

// Both counters advance before any rule is looked at, so failed accesses use up an index too. The
// first matching rule wins, even with status 0: fail_next(reg, 0) lets one access through an
// active fail_reg(reg).
int ScriptedBus::injected_failure(uint8_t reg) {
    size_t i = access_index_++;
    size_t n = reg_accesses_[reg]++;
    if (auto it = fail_next_.find(reg); it != fail_next_.end()) {
        int st = it->second;
        // One-shot: erased once used, while the other rules stay for the life of the object.
        fail_next_.erase(it);
        return st;
    }
    if (auto it = fail_nth_.find({reg, n}); it != fail_nth_.end()) return it->second;
    if (auto it = fail_at_.find(i); it != fail_at_.end()) return it->second;
    if (i >= fail_from_) return fail_from_status_;
    if (auto it = fail_reg_.find(reg); it != fail_reg_.end()) return it->second;
    return 0;
}

int ScriptedBus::read(uint8_t addr, uint8_t reg, uint8_t *value) {
    int st = injected_failure(reg);
    Access a{Access::Read, addr, reg, 0, 0, st};
    // A failed read leaves *value untouched, skips the hook and consumes no scripted value; it is
    // traced with value 0.
    if (st == 0) {
        // Runs before the lookup, so the hook can still change what this read delivers. The status
        // is already settled, so a fail_next() made here hits a later access.
        if (on_read) on_read(reg);
        auto it = scripted_.find(reg);
        if (it != scripted_.end() && !it->second.empty()) {
            a.value = it->second.front();
            it->second.pop_front();
        } else {
            a.value = regs[reg];
        }
        *value = a.value;
    }
    trace.push_back(a);
    return st;
}

int ScriptedBus::write(uint8_t addr, uint8_t reg, uint8_t value) {
    int st = injected_failure(reg);
    // Consulted only when no other rule has failed this write, so an earlier status is kept.
    if (auto it = fail_write_.find({reg, value}); st == 0 && it != fail_write_.end()) st = it->second;
    // Traced before the status test: a failed write appears in `trace` and in the queries built on
    // it, but changes no register.
    trace.push_back({Access::Write, addr, reg, value, 0, st});
    if (st != 0) return st;
    regs[reg] = value;
    if (mailbox) {
        switch (reg) {
        case RQ57_REG_TOF_WRITE_ADDR: tof_write_addr_ = value; break;
        case RQ57_REG_TOF_WRITE_DATA: tof[tof_write_addr_] = value; break;
        case RQ57_REG_TOF_READ_ADDR:
            // The answer goes into `regs`, where the core's next read finds it unless scripted
            // values are queued for that register.
            regs[RQ57_REG_READ_DATA] = tof[value];
            regs[RQ57_REG_READ_STATUS] = tof_status;
            break;
        case RQ57_REG_OTP_ADDR:
            regs[RQ57_REG_READ_DATA] = otp[value];
            regs[RQ57_REG_READ_STATUS] = otp_status;
            break;
        default: break;
        }
    }
    // Called after the mailbox has answered, so a hook can replace the data or status just stored.
    if (on_write) on_write(reg, value);
    return 0;
}

size_t ScriptedBus::accesses() const { return access_index_; }

uint64_t ScriptedBus::waited_us() const {
    uint64_t us = 0;
    for (const auto &a : trace) {
        // The 64-bit factor keeps long waits from wrapping at 32 bits. Waits of 5 ms and 3 x 10 us
        // sum to 5030.
        if (a.kind == Access::WaitMs) us += 1000ull * a.count;
        if (a.kind == Access::Wait10us) us += 10ull * a.count;
    }
    return us;
}

std::vector<std::string> ScriptedBus::lines() const {
    std::vector<std::string> out;
    char buf[64];
    for (const auto &a : trace) {
        switch (a.kind) {
        case Access::Read:
            std::snprintf(buf, sizeof buf, "R %02x %02x -> %02x", a.addr, a.reg, a.value);
            break;
        case Access::Write: std::snprintf(buf, sizeof buf, "W %02x %02x %02x", a.addr, a.reg, a.value); break;
        case Access::WaitMs: std::snprintf(buf, sizeof buf, "ms %u", a.count); break;
        case Access::Wait10us: std::snprintf(buf, sizeof buf, "10us %u", a.count); break;
        }
        out.emplace_back(buf);
    }
    return out;
}

std::vector<std::pair<uint8_t, uint8_t>> ScriptedBus::tof_writes() const {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    // An int, so that -1 can mean "no address yet" while 0 remains a valid TOF register.
    int addr = -1;
    for (const auto &a : trace) {
        if (a.kind != Access::Write) continue;
        if (a.reg == RQ57_REG_TOF_WRITE_ADDR) addr = a.value;
        else if (a.reg == RQ57_REG_TOF_WRITE_DATA && addr >= 0) {
            out.emplace_back(static_cast<uint8_t>(addr), a.value);
            // Each data write uses up its address; another one without a new address write is not
            // listed.
            addr = -1;
        }
    }
    return out;
}

std::vector<std::pair<uint8_t, uint8_t>> ScriptedBus::writes() const {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const auto &a : trace)
        if (a.kind == Access::Write) out.emplace_back(a.reg, a.value);
    return out;
}

std::vector<uint8_t> ScriptedBus::writes_to(uint8_t reg) const {
    std::vector<uint8_t> out;
    for (const auto &a : trace)
        if (a.kind == Access::Write && a.reg == reg) out.push_back(a.value);
    return out;
}

std::vector<uint8_t> ScriptedBus::tof_writes_to(uint8_t reg) const {
    std::vector<uint8_t> out;
    for (const auto &[r, v] : tof_writes())
        if (r == reg) out.push_back(v);
    return out;
}

// Scans for the read request, then for a data write whose latest address is reg. The request stays
// remembered, so writes to other TOF registers in between do not matter.
std::optional<uint8_t> ScriptedBus::tof_write_after_read(uint8_t reg) const {
    bool requested = false;
    int addr = -1;
    for (const auto &a : trace) {
        if (a.kind != Access::Write) continue;
        if (a.reg == RQ57_REG_TOF_READ_ADDR && a.value == reg) requested = true;
        else if (a.reg == RQ57_REG_TOF_WRITE_ADDR) addr = a.value;
        else if (a.reg == RQ57_REG_TOF_WRITE_DATA) {
            if (requested && addr == reg) return a.value;
            addr = -1;
        }
    }
    return std::nullopt;
}

int ScriptedBus::cb_write(uint8_t addr, uint8_t reg, uint8_t value) { return current->write(addr, reg, value); }
int ScriptedBus::cb_read(uint8_t addr, uint8_t reg, uint8_t *value) { return current->read(addr, reg, value); }
// Waits bypass injected_failure(), so they never shift the indexes used by fail_access() or
// fail_nth().
void ScriptedBus::cb_ms(uint32_t count) { current->trace.push_back({Access::WaitMs, 0, 0, 0, count, 0}); }
void ScriptedBus::cb_10us(uint32_t count) { current->trace.push_back({Access::Wait10us, 0, 0, 0, count, 0}); }

RQ57_Dev_t make_dev(uint8_t freq_mhz) {
    RQ57_Dev_t d{};
    d.i2c_addr = RQ57_DEFAULT_I2C_ADDR;
    d.freq_mhz = freq_mhz;
    return d;
}

}  // namespace rq57test

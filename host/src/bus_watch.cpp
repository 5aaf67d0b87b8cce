// bus_watch.cpp - the host's callbacks around the ones it was given: every
// access goes on unchanged; a failed one is counted with its status, and an
// observer may look at each. The watch also remembers what the host meant the
// ranging core's registers to hold (the last value sent to each through the
// mailbox), and, once asked to stop, fails every access and skips every wait
// so that a long core operation returns at once. C callbacks carry no user
// pointer, so the state is the process's, like the core's.
#include <cerrno>
#include <cstdint>

#include "rq57/rq57_regs.h"
#include "watch.h"

namespace rq57host {

Watch watch;

namespace {

bool stopping() { return stopping(watch); }

// With no observer, no stop flag and no read made ahead, an access is the
// inner call and, when it fails, the failure count: nothing else looks at it.
// One test for the three, as every access asks.
bool unobserved() {
    return (reinterpret_cast<uintptr_t>(watch.observer) | reinterpret_cast<uintptr_t>(watch.stop) |
            watch.ahead_reads) == 0;
}

void count_failure(int status) {
    if (watch.first_error == 0) watch.first_error = status;
    ++watch.failures;
}

// What the host meant, whether or not the chip took it.
void note_mailbox(uint8_t reg, uint8_t value) {
    if (reg == RQ57_REG_TOF_WRITE_ADDR) {
        watch.tof_addr = value;
        watch.tof_addr_known = true;
    } else if (reg == RQ57_REG_TOF_WRITE_DATA && watch.tof_addr_known) {
        watch.tof_sent[watch.tof_addr] = value;
        watch.tof_known[watch.tof_addr] = true;
    }
}

void note(bool write, uint8_t addr, uint8_t reg, uint8_t value, int status) {
    if (status != 0) count_failure(status);
    if (write) note_mailbox(reg, value);
    if (watch.observer != nullptr) watch.observer(BusEvent{write, addr, reg, value, status}, watch.context);
}

// A callback that is not there counts as a failed access, as in the core.
int absent_write(uint8_t, uint8_t, uint8_t) { return -1; }
int absent_read(uint8_t, uint8_t, uint8_t *) { return -1; }

// The long way: the stop flag, a read made ahead, then the access, its notes
// and the observer.
__attribute__((noinline)) int observed_write(uint8_t addr, uint8_t reg, uint8_t value) {
    if (stopping()) {
        ++watch.stopped_accesses;
        return kStoppedStatus;
    }
    const int s = watch.inner.write_byte(addr, reg, value);
    note(true, addr, reg, value, s);
    return s;
}

__attribute__((noinline)) int observed_read(uint8_t addr, uint8_t reg, uint8_t *value) {
    if (stopping()) {
        ++watch.stopped_accesses;
        return kStoppedStatus;
    }
    int s;
    if (watch.ahead_reads != 0 && reg == watch.ahead->reg) {
        // Read ahead: the core gets what the read gave, as it would have then.
        --watch.ahead_reads;
        *value = watch.ahead->value;
        s = (watch.ahead++)->status;
    } else {
        s = watch.inner.read_byte(addr, reg, value);
    }
    note(false, addr, reg, s == 0 ? *value : 0, s);
    return s;
}

int watched_write(uint8_t addr, uint8_t reg, uint8_t value) {
    if (!unobserved()) return observed_write(addr, reg, value);
    note_mailbox(reg, value);
    const int s = watch.inner.write_byte(addr, reg, value);
    if (__builtin_expect(s != 0, 0)) count_failure(s);
    return s;
}

int watched_read(uint8_t addr, uint8_t reg, uint8_t *value) {
    if (!unobserved()) return observed_read(addr, reg, value);
    const int s = watch.inner.read_byte(addr, reg, value);
    if (__builtin_expect(s != 0, 0)) count_failure(s);
    return s;
}

void watched_wait_ms(uint32_t n) {
    if (watch.ahead_waits != 0) {
        --watch.ahead_waits;  // spent already, while the poll was made ahead
        return;
    }
    if (!stopping() && watch.inner.wait_ms != nullptr) watch.inner.wait_ms(n);
}

// A port's accesses, reached through `inner` (C callbacks carry no context).
int port_write(uint8_t addr, uint8_t reg, uint8_t value) {
    return watch.port.write_byte(watch.port.context, addr, reg, value);
}
int port_read(uint8_t addr, uint8_t reg, uint8_t *value) {
    return watch.port.read_byte(watch.port.context, addr, reg, value);
}
void port_wait_ms(uint32_t n) { watch.port.wait_us(watch.port.context, uint64_t{n} * 1000u); }
void port_wait_10us(uint32_t n) { watch.port.wait_us(watch.port.context, uint64_t{n} * 10u); }

void watched_wait_10us(uint32_t n) {
    if (!stopping() && watch.inner.wait_10us != nullptr) watch.inner.wait_10us(n);
}

}  // namespace

void bind(const RQ57_Func_Ptr_t &callbacks) {
    watch.inner = callbacks;
    if (watch.inner.write_byte == nullptr) watch.inner.write_byte = absent_write;
    if (watch.inner.read_byte == nullptr) watch.inner.read_byte = absent_read;
    watch.failures = 0;
    watch.first_error = 0;
    watch.tof_addr_known = false;
    for (bool &k : watch.tof_known) k = false;
    SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{watched_write, watched_read, watched_wait_ms, watched_wait_10us});
}

void bind_port(const Port &port) {
    watch.port = port;
    bind(RQ57_Func_Ptr_t{port_write, port_read, port_wait_ms, port_wait_10us});
}

bool stopping(const Watch &w) { return w.stop != nullptr && *w.stop != 0 && w.stop_held == 0; }

void bind_installed() {
    if (i2c_read_byte_lib == watched_read) return;
    bind(RQ57_Func_Ptr_t{i2c_write_byte_lib, i2c_read_byte_lib, Delay1msLib, Delay10usLib});
}

ObserverScope::ObserverScope(BusObserver observer, void *context)
    : previous_observer(watch.observer), previous_context(watch.context) {
    watch.observer = observer;
    watch.context = context;
}

ObserverScope::~ObserverScope() {
    watch.observer = previous_observer;
    watch.context = previous_context;
}

StopScope::StopScope(const volatile int *flag) : previous(watch.stop) {
    if (flag != nullptr) watch.stop = flag;
}

StopScope::~StopScope() { watch.stop = previous; }

bool stop_requested() { return watch.stop != nullptr && *watch.stop != 0; }

StopHold::StopHold() { ++watch.stop_held; }
StopHold::~StopHold() { --watch.stop_held; }

uint32_t failed_accesses() { return watch.failures; }

bool is_fatal_bus_error(int status) { return status == ENOTTY || status == EBADF; }

int first_error_since(const BusMark &mark) { return failures_since(mark) != 0 ? watch.first_error : 0; }
uint32_t stopped_total() { return watch.stopped_accesses; }

bool tof_sent(uint8_t reg, uint8_t *value) {
    if (!watch.tof_known[reg]) return false;
    *value = watch.tof_sent[reg];
    return true;
}

}  // namespace rq57host

// bus_watch.cpp - the host's callbacks around the ones it was given: every
// access goes on unchanged; a failed one is counted with its status, and an
// observer may look at each. C callbacks carry no user pointer, so the state
// is the process's, like the core's.
#include <cerrno>

#include "watch.h"

namespace rq57host {
namespace {

struct Watch {
    RQ57_Func_Ptr_t inner{};
    uint32_t failures = 0;
    int first_error = 0;  // since the last mark
    BusObserver observer = nullptr;
    void *context = nullptr;
} watch;

void note(bool write, uint8_t addr, uint8_t reg, uint8_t value, int status) {
    if (status != 0) {
        if (watch.first_error == 0) watch.first_error = status;
        ++watch.failures;
    }
    if (watch.observer != nullptr) watch.observer(BusEvent{write, addr, reg, value, status}, watch.context);
}

int watched_write(uint8_t addr, uint8_t reg, uint8_t value) {
    // A callback that is not there counts as a failed access, as in the core.
    const int s = watch.inner.write_byte != nullptr ? watch.inner.write_byte(addr, reg, value) : -1;
    note(true, addr, reg, value, s);
    return s;
}

int watched_read(uint8_t addr, uint8_t reg, uint8_t *value) {
    const int s = watch.inner.read_byte != nullptr ? watch.inner.read_byte(addr, reg, value) : -1;
    note(false, addr, reg, s == 0 ? *value : 0, s);
    return s;
}

}  // namespace

void bind(const RQ57_Func_Ptr_t &callbacks) {
    watch.inner = callbacks;
    watch.failures = 0;
    watch.first_error = 0;
    // The waits need no watching: they go straight to the core.
    SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{watched_write, watched_read, callbacks.wait_ms, callbacks.wait_10us});
}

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

uint32_t failed_accesses() { return watch.failures; }

bool is_fatal_bus_error(int status) { return status == ENOTTY || status == EBADF; }

BusMark mark_bus() {
    watch.first_error = 0;
    return BusMark{watch.failures};
}

uint32_t failures_since(const BusMark &mark) { return watch.failures - mark.failures; }
int first_error_since(const BusMark &mark) { return failures_since(mark) != 0 ? watch.first_error : 0; }

}  // namespace rq57host

// address.cpp - moving a sensor to another I2C address, checked on the bus
// before and after.
#include <cerrno>

#include "rq57host/sensor.h"
#include "watch.h"

namespace rq57host {
namespace {

// A bus that cannot tell whether a device answers fails the move with its errno.
int unclear(Account &a, int probe) {
    record(a, Step::Address, Cause::BusError, -1, mark_bus());
    a.bus_errno = -probe;
    return -1;
}

}  // namespace

// The probes go through the port, outside the watch: an address where nothing
// answers is what the move looks for, not a failed access of the sensor.
int Sensor::change_address(uint8_t to, Account &account, bool force) {
    return with([&](RQ57_Dev_t &dev) {
        account = Account{};
        if (to > kMaxAddr || (is_reserved_addr(to) && !force)) {
            record(account, Step::Arguments, Cause::BadArgument, -1, mark_bus(), to);
            return -1;
        }
        const uint8_t from = addr_;
        if (to == from) return 0;
        const Port &port = watch.port;
        const int before = port.probe(port.context, to);
        if (before < 0) return unclear(account, before);
        if (before == 1) {
            record(account, Step::Address, Cause::AddressTaken, -1, mark_bus(), to);
            return -1;
        }
        dev.i2c_addr = from;
        const bool sent = run_step(account, Step::Address, [&] { return RQ57_SetSlaveAddr(&dev, to); });
        const int at_new = port.probe(port.context, to);
        const int at_old = port.probe(port.context, from);
        if (at_new < 0 || at_old < 0) return unclear(account, at_new < 0 ? at_new : at_old);
        if (at_new == 1 && at_old == 0) {
            // Moved, also when the write's acknowledgement was lost on the way
            // (the failed access still puts the chip in doubt).
            const uint32_t failed = account.failed_accesses;
            account = Account{};
            account.failed_accesses = failed;
            addr_ = to;
            return 0;
        }
        dev.i2c_addr = from;
        if (sent) record(account, Step::Address, Cause::NotMoved, -1, mark_bus(), address_detail(to, at_old, at_new));
        return -1;
    });
}

}  // namespace rq57host

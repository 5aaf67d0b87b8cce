// bus.h - the emulated I2C adapters: the virtual RQ57s of each node, their shared
// virtual clock, and the session that lets several processes drive the same
// sensors.
//
// Every function here needs world_lock() held. A request brackets its model
// traffic with a Txn: in a session it first catches up with what the other
// processes did (they append to one journal file under an exclusive lock), and
// in real-clock mode it first lets the model's time reach the real monotonic
// clock.
#pragma once

#include <linux/i2c.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "config.h"

namespace rq57i2c {

// What the adapter offers: plain I2C and the SMBus transfers the kernel emulates
// over it. No 10-bit addresses, no protocol mangling, no length-prefixed reads.
constexpr unsigned long kFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

// The kernel's limit on one read() or write() and on one I2C_RDWR message.
constexpr size_t kMaxMessageLength = 8192;

// A message as the adapter sees it: the kernel's copy of the caller's buffer.
struct Msg {
    uint16_t addr;
    uint16_t flags;
    std::vector<uint8_t> buf;
};

std::mutex &world_lock();

// Reads the environment at the first call; stops the process on a bad value.
const Config &config();
bool configured();

// One line "t=<virtual us> ..." in the trace file, if any.
__attribute__((format(printf, 1, 2))) void trace(const char *fmt, ...);
uint64_t virtual_us();

class Txn {
public:
    Txn();
    ~Txn();
    Txn(const Txn &) = delete;
    Txn &operator=(const Txn &) = delete;
};

// Makes the node's sensors if it has none yet: 0, ENOENT if the node is not
// emulated, or the errno RQ57_SIM_OPEN_ERRNO makes every open fail with.
int open_node(long bus);

// A fault campaign inside one process: the sensors of `bus` as they stand are
// kept; rewind puts them back (registers, its clock, frames in flight; the
// process's clock goes on) and makes the request `fail_in` from then on fail
// (none when negative), in place of RQ57_SIM_IOCTL_FAIL's list. False when
// the node has no sensor (or no checkpoint).
bool checkpoint(long bus);
bool rewind(long bus, long fail_in);
// The sensors of `bus` lose power and power on again (at their power-on
// addresses, booting anew), for every process of the session. False when the
// node was never opened.
bool power_cycle(long bus);

// The next request (I2C_RDWR, I2C_SMBUS, read, write) of the process, to `addr`
// on node `bus` (its first message's address): 0, or the errno it fails with
// before the bus, by RQ57_SIM_IOCTL_FAIL (counted in the process) or by the
// fail_request of a sensor answering at `addr` (counting the requests addressed
// to it in the session).
int request_fault(long bus, uint16_t addr, rq57sim::Request kind);

// The adapter: runs the messages as one combined transfer, stopping at the
// first that fails. 0, or the errno of the failure (ENXIO: no acknowledge).
// With virtual time, the transfer's time on a 400 kHz bus passes.
int transfer(long bus, std::vector<Msg> &msgs);

// An SMBus transfer as the kernel emulates it over I2C messages, with PEC when
// `pec`. `data` is the kernel's copy; 0 or an errno.
int smbus_transfer(long bus, uint16_t addr, bool pec, uint8_t read_write, uint8_t command, uint32_t size,
                   i2c_smbus_data *data);

// How far virtual time may run in a session (about 51 days): a journal that
// goes further is refused, and a longer sleep is a real one.
constexpr uint64_t kMaxSessionUs = uint64_t{1} << 42;

// Virtual time passes for every sensor; false, and nothing passes, when that
// would take the session beyond kMaxSessionUs.
bool advance(uint64_t us);

// Writes RQ57_SIM_DUMP, if set and a sensor exists; at exit.
void write_dump();

}  // namespace rq57i2c

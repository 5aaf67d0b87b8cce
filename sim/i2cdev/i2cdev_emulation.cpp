// i2cdev_emulation.cpp - librq57sim_i2cdev.so: /dev/i2c-N over the virtual RQ57.
//
// Preloaded (LD_PRELOAD) into any program - the bridge's tests, a Java VM,
// i2c-tools, Python's smbus - it stands in for the kernel's i2c-dev driver on
// an adapter with plain I2C and the SMBus transfers the kernel emulates over it:
//   open/open64/openat/openat64 (and the fortified __open*_2) of "/dev/i2c-N",
//     N written as the kernel names nodes ("/dev/i2c-01" is no node), opens
//     node N if RQ57_SIM_BUS lists it, else fails with ENOENT (files.cpp);
//   ioctl: I2C_FUNCS, I2C_SLAVE, I2C_SLAVE_FORCE, I2C_TENBIT (only 0: no
//     10-bit addresses), I2C_PEC, I2C_RETRIES, I2C_TIMEOUT, I2C_RDWR and
//     I2C_SMBUS with the kernel's checks and errors; anything else ENOTTY;
//   read()/write(): raw bytes to the I2C_SLAVE address, at most 8192; pread,
//     pwrite, readv, writev, preadv, pwritev alike, the offset ignored; lseek
//     ESPIPE; each request takes its time on a 400 kHz bus (requests.cpp);
//   stat/lstat/fstat/fstatat/statx/access/faccessat: a character device 89:N
//     (node_stat.cpp); opendir/fdopendir/readdir of /dev list it (listing.cpp);
//   opendir/readdir of /sys/class/i2c-dev, /sys/class/i2c-adapter and
//     /sys/bus/i2c/devices list "i2c-N" (listing.cpp), and open/fopen of its
//     "name" there reads "rq57 virtual I2C adapter" (adapters.cpp);
//   dup/dup2/dup3/fcntl(F_DUPFD*) share the open file, as in the kernel;
//     close, close_range, closefrom forget it;
//   time: usleep, nanosleep, clock_nanosleep, sleep, and select/pselect/poll/
//     ppoll without descriptors become virtual time: every sensor advances,
//     nothing sleeps. The clocks (clock_gettime, gettimeofday, time) run that
//     much ahead (virtual_time.cpp). A sleep that would take the session past
//     about 51 days of virtual time is a real one.
// Everything else passes through to the next definition (dlsym RTLD_NEXT).
//
// Environment, read once at the first /dev/i2c- open or stat, or virtual sleep; a bad
// value, or an RQ57_SIM_* name that is none of these, stops the process with a
// message naming the variable (exit status 2):
//   RQ57_SIM             scene, "KEY=VALUE,..." as the sim reads it (faults
//                        included, e.g. "fault=never_boot", "fail_read=0x22@4",
//                        "fail_request=smbus@2+"), or several sensors' scenes
//                        separated by ';', each with its own power-on address
//                        and faults: "addr=0x55,distance=800;addr=0x56", and
//                        placed on their nodes by bus=N in every entry:
//                        "bus=1,addr=0x55;bus=3,addr=0x55,fault=gray_never"
//   RQ57_SIM_BUS         node numbers that exist, comma separated (default: the
//                        nodes RQ57_SIM places sensors on, else "1"); a node
//                        RQ57_SIM places no sensor on is an empty bus, and when
//                        no entry names a bus every node has all the sensors;
//                        a node's sensors are made at its first open
//   RQ57_SIM_CLOCK       "virtual" (default) or "real": the sensors run on the
//                        real monotonic clock and every sleep is real
//   RQ57_SIM_SESSION     a file through which all processes of a session share
//                        the sensors and their clock (rq57 sim makes one); each
//                        appends what it does and catches up before each request
//   RQ57_SIM_TRACE       file to append one line per event to (empty: none):
//                          t=<us> open /dev/i2c-1 fd=7
//                          t=<us> open /dev/i2c-3 errno=2
//                          t=<us> rdwr fd=7 msgs=2 [55 0000 1 20] [55 0001 1 01] -> 2
//                          t=<us> rdwr fd=7 msgs=1 [55 0000 2 3e01] -> errno=6
//                          t=<us> smbus fd=7 read byte_data 55 20 -> 01
//                          t=<us> read fd=7 55 2 -> 0102
//                          t=<us> write fd=7 55 3e01 -> 2
//                          t=<us> ioctl fd=7 slave 55 -> 0
//                          t=<us> usleep 1000        (also nanosleep, clock_nanosleep,
//                                                     sleep, select, poll: microseconds)
//                          t=<us> dup fd=7 -> 9
//                          t=<us> close fd=7
//                        message = [addr flags len bytes]; read bytes are those
//                        delivered (none when the request failed)
//   RQ57_SIM_IOCTL_FAIL  requests (I2C_RDWR, I2C_SMBUS, read, write) that fail
//                        before reaching the bus: "all", "from=N", or
//                        "N[:N...]" (0-based count of requests in the process;
//                        the scene's fail_request counts in the session)
//   RQ57_SIM_IOCTL_ERRNO errno of those failures (default EIO)
//   RQ57_SIM_OPEN_ERRNO  errno with which every open of a node fails (13: the
//                        permission a user outside the node's group meets)
//   RQ57_SIM_DUMP        file written at exit (empty: none): "node N", then
//                        "direct RR VV" and "tof RR VV" for all 256 registers;
//                        on a node of several sensors, each one's registers
//                        after a line "sensor AA" (its address now)
//
// A fault campaign inside one process (a test program with the emulation
// preloaded) finds two functions with dlsym(RTLD_DEFAULT, ...):
//   int rq57sim_i2cdev_checkpoint(long bus)   keeps node bus's sensors as they are
//   int rq57sim_i2cdev_rewind(long bus, long fail_in)   puts them back and fails
//                        the request fail_in from then on (none when negative)
// and a test of what lasts until the sensors lose power finds a third:
//   int rq57sim_i2cdev_power_cycle(long bus)  node bus's sensors power on again,
//                        at their power-on addresses (in the whole session)
// Each returns 0, or -1 when the node was never opened (no checkpoint).
//
// Bus semantics (one 8-bit register pointer in each sensor, as the RQ57 has): a
// write message sets the pointer from its first byte and writes the rest to
// successive registers; a read message reads successive registers from the
// pointer. A message goes to the sensors answering at its address when its
// address phase runs: a sensor moved through direct 0x02 answers at its new
// address only, until the session ends (its power). An address phase nobody
// acknowledges fails with ENXIO; a failed model access fails the request with
// that sensor's fail code as errno. Two sensors at one address both take the
// bytes written, and a read gets the AND of what they drive. As in the kernel,
// a failed request delivers no read bytes.
#include <pthread.h>

#include <mutex>

#include "bus.h"
#include "interpose.h"
#include "user_memory.h"
#include "virtual_time.h"

namespace rq57i2c {
namespace {

// The dump is written when the process ends; the sensors are left alive.
__attribute__((destructor)) void at_exit() {
    std::lock_guard<std::mutex> hold(world_lock());
    write_dump();
}

__attribute__((constructor)) void at_load() {
    time_at_load();
    // No other thread is inside the emulation while a process forks, so the child's
    // world is whole. The child runs on in the thread that forked: its main thread now.
    pthread_atfork([] { world_lock().lock(); }, [] { world_lock().unlock(); },
                   [] {
                       world_lock().unlock();
                       time_after_fork();
                       forget_copy_pipe();
                   });
}

}  // namespace
}  // namespace rq57i2c

EMU_EXPORT int rq57sim_i2cdev_checkpoint(long bus) {
    std::lock_guard<std::mutex> hold(rq57i2c::world_lock());
    return rq57i2c::checkpoint(bus) ? 0 : -1;
}

EMU_EXPORT int rq57sim_i2cdev_rewind(long bus, long fail_in) {
    std::lock_guard<std::mutex> hold(rq57i2c::world_lock());
    return rq57i2c::rewind(bus, fail_in) ? 0 : -1;
}

EMU_EXPORT int rq57sim_i2cdev_power_cycle(long bus) {
    std::lock_guard<std::mutex> hold(rq57i2c::world_lock());
    const rq57i2c::Txn txn;
    return rq57i2c::power_cycle(bus) ? 0 : -1;
}

// i2cdev_emulation.cpp - librq57sim_i2cdev.so: /dev/i2c-N over the virtual RQ57.
//
// Preloaded (LD_PRELOAD) into any program - the bridge's tests, a Java VM,
// i2c-tools, Python's smbus - it stands in for the kernel's i2c-dev driver on
// an adapter with plain I2C and the SMBus transfers the kernel emulates over it:
//   open/open64/openat/openat64 (and the fortified __open*_2) of "/dev/i2c-N",
//     N written as the kernel names nodes ("/dev/i2c-01" is no node), opens
//     node N if RQ57_SIM_BUS lists it, else fails with ENOENT. The descriptor
//     is a real one on a memfd of its own, so numbers never clash and a close
//     the library does not see is noticed (the number then names another file);
//   ioctl: I2C_FUNCS, I2C_SLAVE, I2C_SLAVE_FORCE, I2C_TENBIT (only 0: no
//     10-bit addresses), I2C_PEC, I2C_RETRIES, I2C_TIMEOUT, I2C_RDWR and
//     I2C_SMBUS with the kernel's checks and errors; anything else ENOTTY;
//   read()/write(): raw bytes to the I2C_SLAVE address, at most 8192;
//   dup/dup2/dup3/fcntl(F_DUPFD*) share the open file, as in the kernel;
//     close, close_range, closefrom forget it;
//   time: usleep, nanosleep, clock_nanosleep, sleep, and select/pselect/poll/
//     ppoll without descriptors become virtual time: every sensor advances,
//     nothing sleeps. The clocks (clock_gettime, gettimeofday, time) run that
//     much ahead; a sleep until a deadline lasts from the clock value the
//     thread last read. Sleeps and clocks are virtual in the main thread and in
//     any thread that has used an emulated node; usleep is virtual in every
//     thread. In a Java VM (the program `java`) only usleep is: the VM's threads,
//     the one running the natives included, keep the real sleeps and clocks.
// Everything else passes through to the next definition (dlsym RTLD_NEXT).
//
// Environment, read once at the first /dev/i2c- open or virtual sleep; a bad
// value, or an RQ57_SIM_* name that is none of these, stops the process with a
// message naming the variable (exit status 2):
//   RQ57_SIM             scene, "KEY=VALUE,..." as the sim reads it (faults
//                        included, e.g. "fault=never_boot")
//   RQ57_SIM_BUS         node numbers that exist, comma separated (default "1");
//                        each has its own sensor, made at its first open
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
//                        "N[:N...]" (0-based count of requests in the process)
//   RQ57_SIM_IOCTL_ERRNO errno of those failures (default EIO)
//   RQ57_SIM_DUMP        file written at exit (empty: none): "node N", then
//                        "direct RR VV" and "tof RR VV" for all 256 registers
//
// Bus semantics (one 8-bit register pointer in the sensor, as the RQ57 has): a
// write message sets the pointer from its first byte and writes the rest to
// successive registers; a read message reads successive registers from the
// pointer. An address phase the sensor does not acknowledge fails with ENXIO;
// a failed model access fails the request with the scene's fail code as errno.
// As in the kernel, a failed request delivers no read bytes.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bus.h"

#define EMU_EXPORT extern "C" __attribute__((visibility("default")))

namespace rq57i2c {
namespace {

constexpr std::string_view kNodePrefix = "/dev/i2c-";
constexpr int kMaxFd = 65536;

// ---- the next definitions ---------------------------------------------------------
template <class Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
#define REAL(name, ...)                                 \
    using name##_fn = __VA_ARGS__;                      \
    name##_fn real_##name() {                           \
        static name##_fn f = next<name##_fn>(#name);    \
        return f;                                       \
    }
using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
REAL(open, OpenFn)
REAL(open64, OpenFn)
REAL(openat, OpenatFn)
REAL(openat64, OpenatFn)
REAL(close, int (*)(int))
REAL(ioctl, int (*)(int, unsigned long, ...))
REAL(read, ssize_t (*)(int, void *, size_t))
REAL(write, ssize_t (*)(int, const void *, size_t))
REAL(dup, int (*)(int))
REAL(dup2, int (*)(int, int))
REAL(dup3, int (*)(int, int, int))
REAL(fcntl, int (*)(int, int, ...))
REAL(fcntl64, int (*)(int, int, ...))
REAL(close_range, int (*)(unsigned, unsigned, int))
REAL(closefrom, void (*)(int))
REAL(usleep, int (*)(useconds_t))
REAL(nanosleep, int (*)(const timespec *, timespec *))
REAL(clock_nanosleep, int (*)(clockid_t, int, const timespec *, timespec *))
REAL(sleep, unsigned (*)(unsigned))
REAL(select, int (*)(int, fd_set *, fd_set *, fd_set *, timeval *))
REAL(pselect, int (*)(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *))
REAL(poll, int (*)(pollfd *, nfds_t, int))
REAL(ppoll, int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *))
REAL(clock_gettime, int (*)(clockid_t, timespec *))
REAL(gettimeofday, int (*)(timeval *, void *))
REAL(time, time_t (*)(time_t *))

int fail(int err) {
    errno = err;
    return -1;
}

// ---- the caller's memory, as copy_from_user/copy_to_user see it ------------------------
// A pointer the process cannot read or write gives EFAULT instead of a crash. The
// kernel checks it: process_vm_readv/writev on ourselves, or, where those calls do not
// exist (user-mode emulators), a pass through a pipe of our own. Needs world_lock().
int pipe_fds[2] = {-1, -1};  // a child of fork() makes its own

bool through_pipe(void *to, const void *from, size_t n) {
    if (pipe_fds[0] < 0 && pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    for (size_t done = 0; done < n;) {
        const size_t chunk = std::min<size_t>(n - done, 4096);  // within the pipe's buffer
        const ssize_t put = real_write()(pipe_fds[1], static_cast<const char *>(from) + done, chunk);
        if (put <= 0) return false;
        const ssize_t got = real_read()(pipe_fds[0], static_cast<char *>(to) + done, static_cast<size_t>(put));
        if (got != put) {  // a destination the process cannot write: empty the pipe for the next copy
            char drain[4096];
            real_read()(pipe_fds[0], drain, static_cast<size_t>(put - std::max<ssize_t>(got, 0)));
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

bool copy_user(void *to, const void *from, size_t n, bool from_user) {
    if (n == 0) return true;
    if ((from_user ? from : to) == nullptr) return false;
    const int saved = errno;
    iovec local{from_user ? to : const_cast<void *>(from), n}, remote{from_user ? const_cast<void *>(from) : to, n};
    const ssize_t moved = from_user ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                                    : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    const bool ok = moved == static_cast<ssize_t>(n) ||
                    (moved < 0 && (errno == ENOSYS || errno == EPERM) && through_pipe(to, from, n));
    errno = saved;
    return ok;
}

bool copy_in(void *to, const void *from, size_t n) { return copy_user(to, from, n, true); }
bool copy_out(void *to, const void *from, size_t n) { return copy_user(to, from, n, false); }

// ---- virtual time ---------------------------------------------------------------------
// How far the virtual clocks run ahead of the real ones: the virtual sleeps so far.
std::atomic<int64_t> g_ahead_ns{0};

// A Java VM's threads, the one that runs the natives included, sleep and read the
// clocks for the VM's own ends: there only usleep (the transport's sleep) is virtual.
// Known at load from the program's name; nothing here may lock or allocate, since
// the clocks are read from deep inside runtimes (a sanitizer's allocator, under its lock).
bool g_java_vm = false;

// -1 not known yet, 0 real, 1 virtual, 2 real for good (a Java VM's thread).
__attribute__((tls_model("initial-exec"))) thread_local int t_virtual = -1;
// The clock values this thread last saw, by clock id: where a deadline was counted from.
constexpr int kClocks = 16;
__attribute__((tls_model("initial-exec"))) thread_local int64_t t_seen_ns[kClocks];

bool virtual_thread() {
    if (t_virtual < 0) t_virtual = g_java_vm ? 2 : ::syscall(SYS_gettid) == ::getpid() ? 1 : 0;
    return t_virtual == 1;
}

// The thread uses an emulated node: its sleeps and clocks turn virtual.
void bus_thread() {
    if (t_virtual != 1 && t_virtual != 2) t_virtual = g_java_vm ? 2 : 1;
}

bool ticking(clockid_t c) {
    return c == CLOCK_REALTIME || c == CLOCK_MONOTONIC || c == CLOCK_MONOTONIC_RAW || c == CLOCK_BOOTTIME ||
           c == CLOCK_REALTIME_COARSE || c == CLOCK_MONOTONIC_COARSE || c == CLOCK_TAI;
}

int64_t ns_of(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
bool valid(const timespec &t) { return t.tv_nsec >= 0 && t.tv_nsec < 1000000000; }

// A sleep of `ns`: virtual unless the clock is real. False: the caller sleeps for real.
bool sleep_virtually(uint64_t ns, const char *how) {
    std::lock_guard<std::mutex> hold(world_lock());
    if (config().real_clock) return false;
    const uint64_t us = ns / 1000u + (ns % 1000u != 0);
    Txn txn;
    trace("%s %llu", how, static_cast<unsigned long long>(us));
    advance(us);
    g_ahead_ns.fetch_add(static_cast<int64_t>(us * 1000u), std::memory_order_relaxed);
    return true;
}

int64_t clock_ahead_ns() { return virtual_thread() ? g_ahead_ns.load(std::memory_order_relaxed) : 0; }

// The virtual clock of `c` in this thread.
int clock_now(clockid_t c, timespec *ts) {
    const int r = real_clock_gettime()(c, ts);
    if (r != 0 || !ticking(c) || !virtual_thread()) return r;
    const int64_t ns = ns_of(*ts) + g_ahead_ns.load(std::memory_order_relaxed);
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    if (c >= 0 && c < kClocks) t_seen_ns[c] = ns;
    return 0;
}

// How long a sleep until `deadline` on clock `c` lasts: counted from the clock value
// the thread last saw, as the client counted its deadline, so that the real time the
// client spent in between does not shorten the sensor's time.
int64_t until(clockid_t c, int64_t deadline) {
    if (c >= 0 && c < kClocks && t_seen_ns[c] != 0) return deadline - t_seen_ns[c];
    timespec now{};
    clock_now(c, &now);
    return deadline - ns_of(now);
}

// ---- open files -----------------------------------------------------------------------
// One per open of a node: what dup'ed descriptors share, as the kernel's i2c_client.
struct OpenFile {
    long bus;
    uint16_t addr = 0;
    bool pec = false;
};

struct Files {
    std::map<ino_t, OpenFile> by_inode;
    std::map<int, ino_t> inode_of;  // descriptor -> its memfd
};

Files &files() {
    static Files *f = new Files;
    return *f;
}
std::atomic<bool> g_marked[kMaxFd];

bool marked(int fd) { return fd >= 0 && fd < kMaxFd && g_marked[fd].load(std::memory_order_acquire); }

// Needs world_lock().
void forget(int fd) {
    Files &f = files();
    auto it = f.inode_of.find(fd);
    if (it == f.inode_of.end()) return;
    const ino_t ino = it->second;
    f.inode_of.erase(it);
    g_marked[fd].store(false, std::memory_order_release);
    for (const auto &[other, i] : f.inode_of)
        if (i == ino) return;
    f.by_inode.erase(ino);
}

// The open file behind `fd`, or null when the descriptor no longer names our
// memfd (closed behind our back, then reused). Needs world_lock().
OpenFile *lookup(int fd) {
    Files &f = files();
    auto it = f.inode_of.find(fd);
    if (it == f.inode_of.end()) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_ino != it->second) {
        forget(fd);
        return nullptr;
    }
    auto file = f.by_inode.find(it->second);
    return file == f.by_inode.end() ? nullptr : &file->second;
}

// `copy` now names the same open file as `fd`. Needs world_lock().
void share(int fd, int copy) {
    if (copy < 0 || copy >= kMaxFd || lookup(fd) == nullptr) return;
    files().inode_of[copy] = files().inode_of[fd];
    g_marked[copy].store(true, std::memory_order_release);
    trace("dup fd=%d -> %d", fd, copy);
}

bool is_node_path(const char *path) {
    return path != nullptr && std::strncmp(path, kNodePrefix.data(), kNodePrefix.size()) == 0;
}

int open_path(const char *path, int flags) {
    std::lock_guard<std::mutex> hold(world_lock());
    Txn txn;
    long bus = 0;
    if (!parse_canonical_int(path + kNodePrefix.size(), bus) || !open_node(bus)) {
        trace("open %s errno=%d", path, ENOENT);
        return fail(ENOENT);
    }
    const int fd = static_cast<int>(::syscall(SYS_memfd_create, "rq57sim-i2c", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0u));
    if (fd < 0) return -1;
    struct stat st{};
    if (fd >= kMaxFd || ::fstat(fd, &st) != 0) {
        real_close()(fd);
        return fail(EMFILE);
    }
    forget(fd);  // a number we knew, closed where we could not see it
    files().by_inode[st.st_ino] = OpenFile{bus};
    files().inode_of[fd] = st.st_ino;
    g_marked[fd].store(true, std::memory_order_release);
    trace("open %s fd=%d", path, fd);
    return fd;
}

// ---- requests -------------------------------------------------------------------------
void append_bytes(std::string &out, const uint8_t *buf, size_t len) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        out += hex[buf[i] >> 4];
        out += hex[buf[i] & 15];
    }
}

std::string outcome(int err, const std::string &ok) { return err == 0 ? ok : "errno=" + std::to_string(err); }

// The number of messages, or -errno.
long rdwr(int fd, OpenFile &file, const void *arg) {
    i2c_rdwr_ioctl_data request{};
    if (!copy_in(&request, arg, sizeof request)) return -EFAULT;
    if (request.msgs == nullptr || request.nmsgs == 0 || request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        trace("rdwr fd=%d msgs=%u -> errno=%d", fd, request.nmsgs, EINVAL);
        return -EINVAL;
    }
    std::vector<i2c_msg> user(request.nmsgs);
    if (!copy_in(user.data(), request.msgs, user.size() * sizeof(i2c_msg))) return -EFAULT;
    std::vector<Msg> msgs;
    for (const i2c_msg &u : user) {
        if (u.len > kMaxMessageLength) return -EINVAL;
        Msg m{u.addr, u.flags, std::vector<uint8_t>(u.len)};
        if (!copy_in(m.buf.data(), u.buf, u.len)) return -EFAULT;
        // A length-prefixed read needs room for the longest block; the adapter refuses it after.
        if ((u.flags & I2C_M_RECV_LEN) &&
            (!(u.flags & I2C_M_RD) || u.len < 1 || m.buf[0] < 1 || u.len < m.buf[0] + I2C_SMBUS_BLOCK_MAX))
            return -EINVAL;
        msgs.push_back(std::move(m));
    }
    int err = request_fault();
    if (err == 0) err = transfer(file.bus, msgs);
    std::string line;
    for (const Msg &m : msgs) {
        char head[32];
        std::snprintf(head, sizeof head, " [%02x %04x %zu ", m.addr, m.flags, m.buf.size());
        line += head;
        if (!(m.flags & I2C_M_RD) || err == 0) append_bytes(line, m.buf.data(), m.buf.size());
        line += "]";
    }
    trace("rdwr fd=%d msgs=%u%s -> %s", fd, request.nmsgs, line.c_str(),
          outcome(err, std::to_string(request.nmsgs)).c_str());
    if (err != 0) return -err;
    for (size_t i = 0; i < msgs.size(); ++i)
        if ((msgs[i].flags & I2C_M_RD) && !copy_out(user[i].buf, msgs[i].buf.data(), msgs[i].buf.size()))
            return -EFAULT;
    return static_cast<long>(request.nmsgs);
}

const char *smbus_size_name(uint32_t size) {
    static const char *const names[] = {"quick",      "byte",           "byte_data",       "word_data", "proc_call",
                                        "block_data", "i2c_block_broken", "block_proc_call", "i2c_block_data"};
    return size < std::size(names) ? names[size] : "?";
}

int smbus(int fd, OpenFile &file, const void *arg) {
    i2c_smbus_ioctl_data request{};
    if (!copy_in(&request, arg, sizeof request)) return EFAULT;
    uint32_t size = request.size;
    if (size > I2C_SMBUS_I2C_BLOCK_DATA) return EINVAL;
    if (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE) return EINVAL;
    const bool reads = request.read_write == I2C_SMBUS_READ;
    i2c_smbus_data data{};
    size_t data_size = 0;
    const bool no_data = size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !reads);
    if (!no_data) {
        if (request.data == nullptr) return EINVAL;
        data_size = size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA               ? sizeof data.byte
                    : size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL ? sizeof data.word
                                                                                 : sizeof data.block;
        const bool takes_input = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                                 size == I2C_SMBUS_I2C_BLOCK_DATA || !reads;
        if (takes_input && !copy_in(&data, request.data, data_size)) return EFAULT;
        if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {  // the old I2C block calls, in the new convention
            size = I2C_SMBUS_I2C_BLOCK_DATA;
            if (reads) data.block[0] = I2C_SMBUS_BLOCK_MAX;
        }
    }
    int err = request_fault();
    if (err == 0)
        err = smbus_transfer(file.bus, file.addr, file.pec, request.read_write, request.command, size,
                             no_data ? nullptr : &data);
    std::string value;
    const bool answers = reads || size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL;
    if (size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA)
        append_bytes(value, &data.byte, 1);
    else if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL)
        append_bytes(value, std::array<uint8_t, 2>{uint8_t(data.word >> 8), uint8_t(data.word)}.data(), 2);
    else if (!no_data)
        append_bytes(value, data.block + 1, std::min<size_t>(data.block[0], I2C_SMBUS_BLOCK_MAX));
    const std::string sent = answers || value.empty() ? "" : " " + value;
    trace("smbus fd=%d %s %s %02x %02x%s -> %s", fd, reads ? "read" : "write", smbus_size_name(request.size),
          file.addr, request.command, sent.c_str(), outcome(err, answers ? value : "0").c_str());
    if (err != 0) return err;
    if (answers && !copy_out(request.data, &data, data_size)) return EFAULT;
    return 0;
}

// read()/write(): one message of raw bytes at the I2C_SLAVE address.
ssize_t raw_transfer(int fd, OpenFile &file, void *buf, size_t count, bool reads) {
    count = std::min(count, kMaxMessageLength);
    std::vector<Msg> msgs{Msg{file.addr, static_cast<uint16_t>(reads ? I2C_M_RD : 0), std::vector<uint8_t>(count)}};
    if (!reads && !copy_in(msgs[0].buf.data(), buf, count)) return fail(EFAULT);
    int err = request_fault();
    if (err == 0) err = transfer(file.bus, msgs);
    std::string bytes;
    if (!reads || err == 0) append_bytes(bytes, msgs[0].buf.data(), count);
    if (reads)
        trace("read fd=%d %02x %zu -> %s", fd, file.addr, count, outcome(err, bytes).c_str());
    else
        trace("write fd=%d %02x %s -> %s", fd, file.addr, bytes.c_str(), outcome(err, std::to_string(count)).c_str());
    if (err != 0) return fail(err);
    if (reads && !copy_out(buf, msgs[0].buf.data(), count)) return fail(EFAULT);
    return static_cast<ssize_t>(count);
}

// The answer of i2c-dev to `request`: a result >= 0, or -errno.
long node_ioctl(int fd, OpenFile &file, unsigned long request, unsigned long arg) {
    const char *name = nullptr;
    long result = 0;
    switch (request) {
    case I2C_RETRIES:
        name = "retries";
        break;
    case I2C_TIMEOUT:
        name = "timeout";
        if (arg > INT_MAX) result = -EINVAL;
        break;
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        name = request == I2C_SLAVE ? "slave" : "slave_force";
        if (arg > 0x7F)
            result = -EINVAL;  // 7-bit addresses only
        else
            file.addr = static_cast<uint16_t>(arg);
        break;
    case I2C_TENBIT:
        name = "tenbit";
        if (arg != 0) result = -EOPNOTSUPP;  // the adapter has no 10-bit addressing
        break;
    case I2C_PEC:
        name = "pec";
        file.pec = arg != 0;
        break;
    case I2C_FUNCS: {
        name = "funcs";
        const unsigned long funcs = kFunctionality;
        if (!copy_out(reinterpret_cast<void *>(arg), &funcs, sizeof funcs)) result = -EFAULT;
        break;
    }
    case I2C_RDWR:
        return rdwr(fd, file, reinterpret_cast<const void *>(arg));
    case I2C_SMBUS:
        return -smbus(fd, file, reinterpret_cast<const void *>(arg));
    default:
        return -ENOTTY;
    }
    trace("ioctl fd=%d %s %lx -> %s", fd, name, arg, outcome(result < 0 ? static_cast<int>(-result) : 0, "0").c_str());
    return result;
}

// The mode argument exists only where open(2) needs one.
int mode_arg(int flags, va_list ap) {
    const bool needs_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return needs_mode ? va_arg(ap, int) : 0;
}

int fcntl_with(int (*real)(int, int, ...), int fd, int cmd, void *arg) {
    const int r = real(fd, cmd, arg);
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && marked(fd)) {
        std::lock_guard<std::mutex> hold(world_lock());
        share(fd, r);
    }
    return r;
}

void forget_range(unsigned first, unsigned last) {
    std::lock_guard<std::mutex> hold(world_lock());
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(kMaxFd); ++fd)
        if (marked(static_cast<int>(fd))) {
            forget(static_cast<int>(fd));
            trace("close fd=%u", fd);
        }
}

// The dump is written when the process ends; the sensors are left alive.
__attribute__((destructor)) void at_exit() {
    std::lock_guard<std::mutex> hold(world_lock());
    write_dump();
}

__attribute__((constructor)) void at_load() {
    // Resolved now: the clocks may first be read where dlsym cannot run.
    real_clock_gettime();
    real_gettimeofday();
    real_time();
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        const std::string_view path(exe, static_cast<size_t>(n));
        g_java_vm = path.substr(path.rfind('/') + 1) == "java";
    }
    // No other thread is inside the emulation while a process forks, so the child's
    // world is whole. The child runs on in the thread that forked: its main thread now.
    pthread_atfork([] { world_lock().lock(); }, [] { world_lock().unlock(); },
                   [] {
                       world_lock().unlock();
                       t_virtual = -1;
                       for (int &fd : pipe_fds) {
                           if (fd >= 0) real_close()(fd);
                           fd = -1;
                       }
                   });
}

}  // namespace
}  // namespace rq57i2c

using namespace rq57i2c;

// ---- the interposed functions -----------------------------------------------------

#define OPEN_BODY(real, ...)                                          \
    if (is_node_path(path)) return bus_thread(), open_path(path, flags); \
    va_list ap;                                                       \
    va_start(ap, flags);                                              \
    const int mode = mode_arg(flags, ap);                             \
    va_end(ap);                                                       \
    return real()(__VA_ARGS__, flags, mode);

EMU_EXPORT int open(const char *path, int flags, ...) { OPEN_BODY(real_open, path) }
EMU_EXPORT int open64(const char *path, int flags, ...) { OPEN_BODY(real_open64, path) }
EMU_EXPORT int openat(int dirfd, const char *path, int flags, ...) { OPEN_BODY(real_openat, dirfd, path) }
EMU_EXPORT int openat64(int dirfd, const char *path, int flags, ...) { OPEN_BODY(real_openat64, dirfd, path) }

// _FORTIFY_SOURCE builds call these when the flags are not known at compile time.
EMU_EXPORT int __open_2(const char *path, int flags) { return open(path, flags); }
EMU_EXPORT int __open64_2(const char *path, int flags) { return open64(path, flags); }
EMU_EXPORT int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
EMU_EXPORT int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

EMU_EXPORT int close(int fd) {
    if (marked(fd)) {
        std::lock_guard<std::mutex> hold(world_lock());
        forget(fd);
        trace("close fd=%d", fd);
    }
    return real_close()(fd);
}

EMU_EXPORT int close_range(unsigned first, unsigned last, int flags) {
    const int r = real_close_range() ? real_close_range()(first, last, flags)
                                     : static_cast<int>(::syscall(SYS_close_range, first, last, flags));
    if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC)) forget_range(first, last);
    return r;
}

EMU_EXPORT void closefrom(int lowfd) {
    if (real_closefrom())
        real_closefrom()(lowfd);
    else
        ::syscall(SYS_close_range, static_cast<unsigned>(lowfd), ~0u, 0);
    if (lowfd >= 0) forget_range(static_cast<unsigned>(lowfd), ~0u);
}

EMU_EXPORT int dup(int fd) {
    const int r = real_dup()(fd);
    if (r >= 0 && marked(fd)) {
        std::lock_guard<std::mutex> hold(world_lock());
        share(fd, r);
    }
    return r;
}

EMU_EXPORT int dup3(int fd, int copy, int flags) {
    const int r = real_dup3()(fd, copy, flags);
    if (r >= 0 && (marked(fd) || marked(copy))) {
        std::lock_guard<std::mutex> hold(world_lock());
        forget(copy);  // dup3 closed what `copy` named
        share(fd, copy);
    }
    return r;
}

EMU_EXPORT int dup2(int fd, int copy) {
    const int r = real_dup2()(fd, copy);
    if (r >= 0 && fd != copy && (marked(fd) || marked(copy))) {
        std::lock_guard<std::mutex> hold(world_lock());
        forget(copy);
        share(fd, copy);
    }
    return r;
}

EMU_EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_with(real_fcntl(), fd, cmd, arg);
}

EMU_EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_with(real_fcntl64() ? real_fcntl64() : real_fcntl(), fd, cmd, arg);
}

EMU_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (marked(fd)) {
        bus_thread();
        std::unique_lock<std::mutex> hold(world_lock());
        if (OpenFile *file = lookup(fd)) {
            Txn txn;
            const long r = node_ioctl(fd, *file, request, reinterpret_cast<unsigned long>(arg));
            return r < 0 ? fail(static_cast<int>(-r)) : static_cast<int>(r);
        }
    }
    return real_ioctl()(fd, request, arg);
}

EMU_EXPORT ssize_t read(int fd, void *buf, size_t count) {
    if (marked(fd)) {
        bus_thread();
        std::unique_lock<std::mutex> hold(world_lock());
        if (OpenFile *file = lookup(fd)) {
            Txn txn;
            return raw_transfer(fd, *file, buf, count, true);
        }
    }
    return real_read()(fd, buf, count);
}

EMU_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
    if (count > buflen) abort();  // what the fortified read does: the buffer is too small
    return read(fd, buf, count);
}

EMU_EXPORT ssize_t write(int fd, const void *buf, size_t count) {
    if (marked(fd)) {
        bus_thread();
        std::unique_lock<std::mutex> hold(world_lock());
        if (OpenFile *file = lookup(fd)) {
            Txn txn;
            return raw_transfer(fd, *file, const_cast<void *>(buf), count, false);
        }
    }
    return real_write()(fd, buf, count);
}

// ---- time ---------------------------------------------------------------------------

EMU_EXPORT int usleep(useconds_t us) {
    if (sleep_virtually(uint64_t{us} * 1000u, "usleep")) return 0;
    return real_usleep()(us);
}

EMU_EXPORT int nanosleep(const timespec *req, timespec *rem) {
    if (req != nullptr && valid(*req) && req->tv_sec >= 0 && virtual_thread() &&
        sleep_virtually(static_cast<uint64_t>(ns_of(*req)), "nanosleep")) {
        if (rem != nullptr) *rem = timespec{0, 0};
        return 0;
    }
    return real_nanosleep()(req, rem);
}

EMU_EXPORT int clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem) {
    if (req != nullptr && valid(*req) && ticking(clock) && virtual_thread()) {
        const int64_t ns = flags & TIMER_ABSTIME ? until(clock, ns_of(*req)) : ns_of(*req);
        if (sleep_virtually(ns > 0 ? static_cast<uint64_t>(ns) : 0u, "clock_nanosleep")) return 0;
    }
    return real_clock_nanosleep()(clock, flags, req, rem);
}

EMU_EXPORT unsigned sleep(unsigned seconds) {
    if (virtual_thread() && sleep_virtually(uint64_t{seconds} * 1000000000u, "sleep")) return 0;
    return real_sleep()(seconds);
}

EMU_EXPORT int select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *timeout) {
    const bool only_waits = nfds == 0 || (r == nullptr && w == nullptr && e == nullptr);
    if (only_waits && timeout != nullptr && timeout->tv_sec >= 0 && timeout->tv_usec >= 0 &&
        timeout->tv_usec < 1000000 && virtual_thread() &&
        sleep_virtually(static_cast<uint64_t>(timeout->tv_sec) * 1000000000u + static_cast<uint64_t>(timeout->tv_usec) * 1000u,
                        "select")) {
        *timeout = timeval{0, 0};
        return 0;
    }
    return real_select()(nfds, r, w, e, timeout);
}

EMU_EXPORT int pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, const timespec *timeout, const sigset_t *mask) {
    const bool only_waits = nfds == 0 || (r == nullptr && w == nullptr && e == nullptr);
    if (only_waits && timeout != nullptr && valid(*timeout) && timeout->tv_sec >= 0 && virtual_thread() &&
        sleep_virtually(static_cast<uint64_t>(ns_of(*timeout)), "select"))
        return 0;
    return real_pselect()(nfds, r, w, e, timeout, mask);
}

EMU_EXPORT int poll(pollfd *fds, nfds_t nfds, int timeout_ms) {
    if (nfds == 0 && timeout_ms >= 0 && virtual_thread() && sleep_virtually(uint64_t(timeout_ms) * 1000000u, "poll"))
        return 0;
    return real_poll()(fds, nfds, timeout_ms);
}

EMU_EXPORT int ppoll(pollfd *fds, nfds_t nfds, const timespec *timeout, const sigset_t *mask) {
    if (nfds == 0 && timeout != nullptr && valid(*timeout) && timeout->tv_sec >= 0 && virtual_thread() &&
        sleep_virtually(static_cast<uint64_t>(ns_of(*timeout)), "poll"))
        return 0;
    return real_ppoll()(fds, nfds, timeout, mask);
}

EMU_EXPORT int clock_gettime(clockid_t clock, timespec *ts) { return clock_now(clock, ts); }

EMU_EXPORT int gettimeofday(timeval *tv, void *tz) {
    const int r = real_gettimeofday()(tv, tz);
    const int64_t ahead = clock_ahead_ns();
    if (r == 0 && ahead != 0) {  // tv is never null: glibc declares it so
        const int64_t us = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec + ahead / 1000;
        tv->tv_sec = static_cast<time_t>(us / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    return r;
}

EMU_EXPORT time_t time(time_t *out) {
    time_t t = real_time()(nullptr);
    if (t != static_cast<time_t>(-1)) t += static_cast<time_t>(clock_ahead_ns() / 1000000000);
    if (out != nullptr) *out = t;
    return t;
}

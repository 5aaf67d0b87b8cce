// i2cdev_emulation.cpp - librq57sim_i2cdev.so: /dev/i2c-N over the virtual RQ57.
//
// Preloaded (LD_PRELOAD) into a test process or a Java VM, it stands in for the
// kernel's i2c-dev driver so that the bridge's real transport runs against the
// model:
//   open/open64/openat/openat64 (and glibc's fortified __open*_2) of a path
//     starting with "/dev/i2c-" never reach the kernel: a node listed in
//     RQ57_SIM_BUS opens (its descriptor is a real one, reserved on /dev/null,
//     so numbers never clash), any other fails with ENOENT;
//   ioctl(I2C_RDWR) on such a descriptor runs its messages on the node's model;
//   close of such a descriptor forgets it;
//   usleep becomes virtual time: every model advances, nothing sleeps. The Java
//     VM never calls usleep (its threads use nanosleep and condition waits),
//     so only the transport's sleeps turn virtual.
// Everything else passes through to the next definition (dlsym RTLD_NEXT).
//
// Environment, read once at the first /dev/i2c- open or usleep:
//   RQ57_SIM             scene, "KEY=VALUE,..." as the sim reads it (faults
//                        included, e.g. "fault=never_boot"); a bad scene stops
//                        the process with a message naming the key
//   RQ57_SIM_BUS         node numbers that exist, comma separated (default "1");
//                        each has its own sensor, made at its first open
//   RQ57_SIM_TRACE       file to append one line per event to:
//                          t=<us> open /dev/i2c-1 fd=7
//                          t=<us> open /dev/i2c-3 errno=2
//                          t=<us> rdwr fd=7 msgs=2 [55 0000 1 20] [55 0001 1 01] -> 2
//                          t=<us> rdwr fd=7 msgs=1 [55 0000 2 3e01] -> errno=6
//                          t=<us> usleep 1000
//                          t=<us> close fd=7
//                        message = [addr flags len bytes]; read bytes are those
//                        delivered (none when the request failed)
//   RQ57_SIM_IOCTL_FAIL  I2C_RDWR requests that fail before reaching the
//                        model: "all", "from=N", or "N[:N...]" (0-based count
//                        of requests in the process)
//   RQ57_SIM_IOCTL_ERRNO errno of those failures (default EIO)
//   RQ57_SIM_DUMP        file written at exit: "node N", then "direct RR VV" and
//                        "tof RR VV" for all 256 registers of each node's model
//
// Request semantics (one 8-bit register pointer per descriptor, as the RQ57
// has): a write message sets the pointer from its first byte and writes the
// rest to successive registers; a read message reads successive registers
// from the pointer. A message to an address the sensor does not answer at
// fails with ENXIO without reaching it; a failed model access fails the
// request with the scene's fail code as errno.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "rq57sim/sim.h"

#define EMU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::string_view kNodePrefix = "/dev/i2c-";
constexpr int kMaxFd = 4096;
constexpr uint32_t kMaxMsgs = I2C_RDWR_IOCTL_MAX_MSGS;  // the kernel's limit

// ---- the next definitions ---------------------------------------------------------
template <class Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

OpenFn real_open() { static OpenFn f = next<OpenFn>("open"); return f; }
OpenFn real_open64() { static OpenFn f = next<OpenFn>("open64"); return f; }
OpenatFn real_openat() { static OpenatFn f = next<OpenatFn>("openat"); return f; }
OpenatFn real_openat64() { static OpenatFn f = next<OpenatFn>("openat64"); return f; }
CloseFn real_close() { static CloseFn f = next<CloseFn>("close"); return f; }
IoctlFn real_ioctl() { static IoctlFn f = next<IoctlFn>("ioctl"); return f; }

// ---- configuration ----------------------------------------------------------------
struct IoctlFaults {
    bool all = false;
    uint64_t from = UINT64_MAX;
    std::set<uint64_t> at;
    int err = EIO;
    bool fails(uint64_t index) const { return all || index >= from || at.count(index) != 0; }
};

struct Config {
    rq57sim::Scene scene;
    std::set<long> buses;
    std::string trace_path;
    std::string dump_path;
    IoctlFaults ioctl_faults;
};

[[noreturn]] void refuse(const char *var, const std::string &why) {
    std::fprintf(stderr, "rq57sim_i2cdev: %s: %s\n", var, why.c_str());
    std::_Exit(2);
}

bool parse_long(std::string_view text, long &out) {
    if (text.empty()) return false;
    std::string s(text);
    char *end = nullptr;
    errno = 0;
    out = std::strtol(s.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

// Splits on any of `seps` and hands each non-empty piece to `each`.
template <class Each>
void split(std::string_view text, std::string_view seps, Each each) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of(seps, pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) each(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

Config read_config() {
    Config c;
    if (const char *s = std::getenv("RQ57_SIM")) {
        std::string error;
        if (!rq57sim::parse_scene(s, c.scene, error)) refuse("RQ57_SIM", error);
    }
    const char *buses = std::getenv("RQ57_SIM_BUS");
    split(buses ? buses : "1", ",", [&](std::string_view n) {
        long bus = 0;
        if (!parse_long(n, bus)) refuse("RQ57_SIM_BUS", "not a node number: " + std::string(n));
        c.buses.insert(bus);
    });
    if (const char *t = std::getenv("RQ57_SIM_TRACE")) c.trace_path = t;
    if (const char *d = std::getenv("RQ57_SIM_DUMP")) c.dump_path = d;
    if (const char *f = std::getenv("RQ57_SIM_IOCTL_FAIL")) {
        std::string_view which(f);
        long n = 0;
        if (which == "all") {
            c.ioctl_faults.all = true;
        } else if (which.substr(0, 5) == "from=" && parse_long(which.substr(5), n) && n >= 0) {
            c.ioctl_faults.from = static_cast<uint64_t>(n);
        } else {
            split(which, ":", [&](std::string_view i) {
                if (!parse_long(i, n) || n < 0) refuse("RQ57_SIM_IOCTL_FAIL", "bad request index: " + std::string(i));
                c.ioctl_faults.at.insert(static_cast<uint64_t>(n));
            });
        }
    }
    if (const char *e = std::getenv("RQ57_SIM_IOCTL_ERRNO")) {
        long n = 0;
        if (!parse_long(e, n) || n <= 0 || n > 4095) refuse("RQ57_SIM_IOCTL_ERRNO", "not an errno: " + std::string(e));
        c.ioctl_faults.err = static_cast<int>(n);
    }
    return c;
}

// ---- the emulated bus -------------------------------------------------------------
struct Node {
    rq57sim::Sensor *sensor;  // lives until the process ends
};

struct OpenFile {
    long bus;
    uint8_t pointer = 0;  // the sensor's register pointer as this file left it
};

struct Emulation {
    std::mutex lock;
    bool configured = false;
    Config config;
    std::map<long, Node> nodes;
    std::map<int, OpenFile> files;
    uint64_t virtual_us = 0;
    uint64_t requests = 0;
    FILE *trace = nullptr;
};

Emulation &emu() {
    static Emulation *e = new Emulation;  // never destroyed: VM threads may still call in at exit
    return *e;
}

std::atomic<bool> emulated_fd[kMaxFd];

bool is_emulated(int fd) { return fd >= 0 && fd < kMaxFd && emulated_fd[fd].load(std::memory_order_acquire); }

// Both need emu().lock held.
void configure(Emulation &e) {
    if (e.configured) return;
    e.configured = true;
    e.config = read_config();
    if (!e.config.trace_path.empty()) {
        e.trace = std::fopen(e.config.trace_path.c_str(), "ae");
        if (e.trace == nullptr) refuse("RQ57_SIM_TRACE", std::strerror(errno));
        setvbuf(e.trace, nullptr, _IOLBF, 0);
    }
}

__attribute__((format(printf, 2, 3))) void trace(Emulation &e, const char *fmt, ...) {
    if (e.trace == nullptr) return;
    std::fprintf(e.trace, "t=%llu ", static_cast<unsigned long long>(e.virtual_us));
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(e.trace, fmt, ap);
    va_end(ap);
    std::fputc('\n', e.trace);
}

bool is_node_path(const char *path) {
    return path != nullptr && std::strncmp(path, kNodePrefix.data(), kNodePrefix.size()) == 0;
}

int fail(int err) {
    errno = err;
    return -1;
}

// Opens a /dev/i2c- path on the emulated bus.
int open_node(const char *path, int flags) {
    Emulation &e = emu();
    std::lock_guard<std::mutex> hold(e.lock);
    configure(e);
    long bus = 0;
    if (!parse_long(path + kNodePrefix.size(), bus) || e.config.buses.count(bus) == 0) {
        trace(e, "open %s errno=%d", path, ENOENT);
        return fail(ENOENT);
    }
    int fd = real_open()("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) return -1;
    if (fd >= kMaxFd) {
        real_close()(fd);
        return fail(EMFILE);
    }
    Node &node = e.nodes[bus];
    if (node.sensor == nullptr) {
        node.sensor = new rq57sim::Sensor(e.config.scene);
        node.sensor->set_tracing(false);  // our own trace; the model's would grow without bound
    }
    e.files[fd] = OpenFile{bus};
    emulated_fd[fd].store(true, std::memory_order_release);
    trace(e, "open %s fd=%d", path, fd);
    return fd;
}

void append_bytes(std::string &out, const uint8_t *buf, uint16_t len) {
    char hex[3];
    for (uint16_t i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", buf[i]);
        out += hex;
    }
}

// Runs the messages on the sensor, stopping at the first failure; 0 or an errno.
int run_messages(rq57sim::Sensor &sensor, OpenFile &file, i2c_msg *msgs, uint32_t count) {
    for (uint32_t m = 0; m < count; ++m) {
        i2c_msg &msg = msgs[m];
        if ((msg.flags & ~I2C_M_RD) != 0 || msg.addr > 0x7F) return EINVAL;
        if (msg.len > 0 && msg.buf == nullptr) return EFAULT;
        if (msg.addr != sensor.addr()) return ENXIO;  // nobody acknowledges
        for (uint16_t i = 0; i < msg.len; ++i) {
            int status = 0;
            if (msg.flags & I2C_M_RD) {
                uint8_t v = 0;
                status = sensor.read(static_cast<uint8_t>(msg.addr), file.pointer, &v);
                if (status == 0) msg.buf[i] = v;
                ++file.pointer;
            } else if (i == 0) {
                file.pointer = msg.buf[0];
            } else {
                status = sensor.write(static_cast<uint8_t>(msg.addr), file.pointer, msg.buf[i]);
                ++file.pointer;
            }
            if (status != 0) return status > 0 && status < 4096 ? status : EIO;
        }
    }
    return 0;
}

int rdwr(int fd, i2c_rdwr_ioctl_data *request) {
    Emulation &e = emu();
    std::lock_guard<std::mutex> hold(e.lock);
    auto it = e.files.find(fd);
    if (it == e.files.end()) return fail(EBADF);
    if (request == nullptr) return fail(EFAULT);
    if (request->nmsgs > kMaxMsgs || (request->nmsgs > 0 && request->msgs == nullptr)) return fail(EINVAL);

    const uint64_t index = e.requests++;
    int err = e.config.ioctl_faults.fails(index)
                  ? e.config.ioctl_faults.err
                  : run_messages(*e.nodes[it->second.bus].sensor, it->second, request->msgs, request->nmsgs);
    if (e.trace != nullptr) {
        std::string line;
        for (uint32_t m = 0; m < request->nmsgs; ++m) {
            const i2c_msg &msg = request->msgs[m];
            char head[32];
            std::snprintf(head, sizeof head, " [%02x %04x %u ", msg.addr, msg.flags, msg.len);
            line += head;
            if (!(msg.flags & I2C_M_RD) || err == 0) append_bytes(line, msg.buf, msg.len);
            line += "]";
        }
        if (err == 0)
            trace(e, "rdwr fd=%d msgs=%u%s -> %u", fd, request->nmsgs, line.c_str(), request->nmsgs);
        else
            trace(e, "rdwr fd=%d msgs=%u%s -> errno=%d", fd, request->nmsgs, line.c_str(), err);
    }
    if (err != 0) return fail(err);
    return static_cast<int>(request->nmsgs);
}

int close_node(int fd) {
    Emulation &e = emu();
    std::lock_guard<std::mutex> hold(e.lock);
    emulated_fd[fd].store(false, std::memory_order_release);
    e.files.erase(fd);
    trace(e, "close fd=%d", fd);
    return real_close()(fd);
}

// The mode argument exists only where open(2) needs one.
int mode_arg(int flags, va_list ap) {
    const bool needs_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return needs_mode ? va_arg(ap, int) : 0;
}

// The dump is written when the process ends; the sensors are left alive.
__attribute__((destructor)) void write_dump() {
    Emulation &e = emu();
    std::lock_guard<std::mutex> hold(e.lock);
    if (e.trace != nullptr) std::fflush(e.trace);
    if (e.config.dump_path.empty() || e.nodes.empty()) return;
    FILE *out = std::fopen(e.config.dump_path.c_str(), "we");
    if (out == nullptr) return;
    for (const auto &[bus, node] : e.nodes) {
        std::fprintf(out, "node %ld\n", bus);
        for (int r = 0; r < 256; ++r) std::fprintf(out, "direct %02x %02x\n", r, node.sensor->direct(static_cast<uint8_t>(r)));
        for (int r = 0; r < 256; ++r) std::fprintf(out, "tof %02x %02x\n", r, node.sensor->tof(static_cast<uint8_t>(r)));
    }
    std::fclose(out);
}

}  // namespace

// ---- the interposed functions -----------------------------------------------------

EMU_EXPORT int open(const char *path, int flags, ...) {
    if (is_node_path(path)) return open_node(path, flags);
    va_list ap;
    va_start(ap, flags);
    const int mode = mode_arg(flags, ap);
    va_end(ap);
    return real_open()(path, flags, mode);
}

EMU_EXPORT int open64(const char *path, int flags, ...) {
    if (is_node_path(path)) return open_node(path, flags);
    va_list ap;
    va_start(ap, flags);
    const int mode = mode_arg(flags, ap);
    va_end(ap);
    return real_open64()(path, flags, mode);
}

EMU_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    if (is_node_path(path)) return open_node(path, flags);
    va_list ap;
    va_start(ap, flags);
    const int mode = mode_arg(flags, ap);
    va_end(ap);
    return real_openat()(dirfd, path, flags, mode);
}

EMU_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    if (is_node_path(path)) return open_node(path, flags);
    va_list ap;
    va_start(ap, flags);
    const int mode = mode_arg(flags, ap);
    va_end(ap);
    return real_openat64()(dirfd, path, flags, mode);
}

// _FORTIFY_SOURCE builds call these when the flags are not known at compile time.
EMU_EXPORT int __open_2(const char *path, int flags) { return open(path, flags); }
EMU_EXPORT int __open64_2(const char *path, int flags) { return open64(path, flags); }
EMU_EXPORT int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
EMU_EXPORT int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

EMU_EXPORT int close(int fd) {
    if (is_emulated(fd)) return close_node(fd);
    return real_close()(fd);
}

EMU_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!is_emulated(fd)) return real_ioctl()(fd, request, arg);
    if (request == I2C_RDWR) return rdwr(fd, static_cast<i2c_rdwr_ioctl_data *>(arg));
    return fail(ENOTTY);  // the transport asks for nothing else
}

EMU_EXPORT int usleep(useconds_t us) {
    Emulation &e = emu();
    std::lock_guard<std::mutex> hold(e.lock);
    configure(e);
    trace(e, "usleep %u", static_cast<unsigned>(us));
    e.virtual_us += us;
    for (auto &[bus, node] : e.nodes) node.sensor->advance_us(us);
    return 0;
}

// virtual_time.cpp - the interposed sleeps and clocks.
//
// Sleeps and clocks are virtual in the main thread and in any thread that has used
// an emulated node; usleep is virtual in every thread. In a Java VM (the program
// `java`) only usleep is: the VM's threads, the one running the natives included,
// keep the real sleeps and clocks. A sleep until a deadline lasts from the clock
// value the thread last read.
#include "virtual_time.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "bus.h"
#include "interpose.h"

namespace rq57i2c {
namespace {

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
    if (!advance(us)) return false;  // beyond the session's bound: as good as forever
    trace("%s %llu", how, static_cast<unsigned long long>(us));
    clocks_forward(us);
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

}  // namespace

void bus_thread() {
    if (t_virtual != 1 && t_virtual != 2) t_virtual = g_java_vm ? 2 : 1;
}

void time_at_load() {
    real_clock_gettime();
    real_gettimeofday();
    real_time();
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        const std::string_view path(exe, static_cast<size_t>(n));
        g_java_vm = path.substr(path.rfind('/') + 1) == "java";
    }
}

void time_after_fork() { t_virtual = -1; }

void clocks_forward(uint64_t us) { g_ahead_ns.fetch_add(static_cast<int64_t>(us * 1000u), std::memory_order_relaxed); }

}  // namespace rq57i2c

using namespace rq57i2c;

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
    if (r == 0 && ahead != 0 && opaque(tv) != nullptr) {  // null: the caller asks only for the time zone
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

// bridge_path_bench.cpp - the bridge's sample path in C++: what RQ57Ranging
// runs apart from JNI and its log line, the host layer's take_sample (sample,
// crosstalk, auto-exposure, millimetres), over the bridge's real transport
// and the i2c-dev emulation with virtual sleeps, after the bridge's own init
// native. Run with LD_PRELOAD=librq57sim_i2cdev.so and the same RQ57_SIM as
// the JVM harness: the JVM's ranging() minus this is the cost of the native
// call, the class and field lookups, the object and the log line.
//
// RQ57_BENCH_WARMUP and RQ57_BENCH_CALLS (default 2000 and 20000) must match
// the JVM harness's, so that both drive the sensor through the same samples.
//
// The emulation runs this thread's clocks ahead by every virtual sleep, so the
// sample path is timed on the kernel's own monotonic clock (counter
// wall_us_per_call); the JVM's threads keep the real clocks.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <jni.h>  // before rq57sdk.h: it declares the natives then

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "rq57/rq57sdk.h"
#include "rq57host/host.h"

namespace {

int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

const int kWarmup = env_int("RQ57_BENCH_WARMUP", 2000);
const int kCalls = env_int("RQ57_BENCH_CALLS", 20000);

// The natives' one device record, on the callbacks the init native installed.
uint16_t bridge_sample() { return rq57host::take_sample(g_rq57_dev).dist; }

// The kernel's monotonic clock, past the emulation's.
double real_us() {
    timespec ts{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_BridgeSamplePath(benchmark::State &state) {
    if (RQ57Init(nullptr, nullptr, 1, 1) != 0) {
        state.SkipWithError("init failed: is the i2c-dev emulation preloaded?");
        return;
    }
    for (int i = 0; i < kWarmup; ++i) benchmark::DoNotOptimize(bridge_sample());
    const double t0 = real_us();
    for (auto _ : state) benchmark::DoNotOptimize(bridge_sample());
    state.counters["wall_us_per_call"] = (real_us() - t0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BridgeSamplePath)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

// The information line every native writes on entry.
void BM_AndroidLogEntryLine(benchmark::State &state) {
    for (auto _ : state) __android_log_print(ANDROID_LOG_INFO, "RQ57", "RQ57Ranging");
}
BENCHMARK(BM_AndroidLogEntryLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

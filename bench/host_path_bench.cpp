// host_path_bench.cpp - the host's own computing on the ranging path, with no
// bus time: crosstalk correction, auto-exposure, the host layer's whole sample
// and the core's reading on a bus that answers at once, the math helpers beside libm, polyfit of 16
// points and the temperature conversion. Every benchmark reports the heap
// allocations it made per iteration.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstring>

#include "alloc_counter.h"
#include "instant_bus.h"
#include "internal.h"
#include "rq57/rq57.h"
#include "rq57host/host.h"

namespace {

using rq57bench::allocations;

using rq57bench::settle_auto_exposure;

constexpr uint16_t kDist = rq57bench::kHotDist;
constexpr uint16_t kAmp = rq57bench::kHotAmp;
constexpr uint16_t kAeTarget = 1500;
constexpr uint16_t kAeTolerance = 700;

RQ57_Dev_t make_device() { return rq57bench::make_hot_path_device(); }

void report_allocations(benchmark::State &state, uint64_t before) {
    state.counters["allocs_per_iter"] = benchmark::Counter(static_cast<double>(allocations() - before),
                                                           benchmark::Counter::kAvgIterations);
}

// Distances around 800 mm (within the auto-exposure hysteresis), read from
// memory each time so the compiler cannot carry one call's result into the next.
constexpr size_t kDists = 8;
constexpr std::array<uint16_t, kDists> kDistTable = {3836, 3838, 3840, 3842, 3844, 3841, 3839, 3837};

void BM_XTalk_Main(benchmark::State &state) {
    RQ57_Dev_t dev = make_device();
    const uint64_t before = allocations();
    size_t i = 0;
    for (auto _ : state) {
        uint16_t d = kDistTable[i], a = kAmp;
        XTalk_Main(&dev, &d, &a);
        benchmark::DoNotOptimize(d);
        i = (i + 1) & (kDists - 1);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_XTalk_Main);

// Runs `call` on a device whose auto-exposure has settled on the hot path's
// sample (the probe finished), with the gray counter at `gray_count` before
// each call: 0 keeps the capture from coming due (one store), 30 makes it due.
template <class Call>
void on_settled_device(benchmark::State &state, uint16_t gray_count, Call call) {
    RQ57_Dev_t dev = make_device();
    settle_auto_exposure(dev);
    const uint64_t before = allocations();
    for (auto _ : state) {
        rq57::module_state.ae.gray_count = gray_count;
        call(dev);
    }
    report_allocations(state, before);
}

// Steady state: no gray capture due, nothing to apply.
void BM_AE_MainFunc_Steady(benchmark::State &state) {
    on_settled_device(state, 0, [](RQ57_Dev_t &dev) {
        benchmark::DoNotOptimize(AE_MainFunc(&dev, kDist, kAmp, kAeTarget, kAeTolerance));
    });
}
BENCHMARK(BM_AE_MainFunc_Steady);

// The host's computing per sample: the sample as the bridge serves it
// (rq57host::take_sample: the reading, crosstalk correction, auto-exposure,
// millimetres), the host's watch in front of the instant bus. The corrected
// distance stays within the auto-exposure hysteresis of the settled one.
void BM_HostPerSample(benchmark::State &state) {
    rq57host::bind_installed();
    on_settled_device(state, 0, [](RQ57_Dev_t &dev) { benchmark::DoNotOptimize(rq57host::take_sample(dev)); });
}
BENCHMARK(BM_HostPerSample);

// The same decision with the gray capture due (one in 31), on the instant bus.
void BM_AE_MainFunc_GrayDue(benchmark::State &state) {
    on_settled_device(state, 30, [](RQ57_Dev_t &dev) {
        benchmark::DoNotOptimize(AE_MainFunc(&dev, kDist, kAmp, kAeTarget, kAeTolerance));
    });
}
BENCHMARK(BM_AE_MainFunc_GrayDue);

void BM_GetRangingData_InstantBus(benchmark::State &state) {
    RQ57_Dev_t dev = make_device();
    if (state.range(0) == 0) dev.range_mode = RQ57_RANGE_MODE_BIT1;  // single-shot
    const uint64_t before = allocations();
    for (auto _ : state) {
        RQ57_RangingData_t s;
        benchmark::DoNotOptimize(RQ57_GetRangingData(&dev, &s));
        benchmark::DoNotOptimize(s);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_GetRangingData_InstantBus)->ArgName("continuous")->Arg(1)->Arg(0);

// ---- math helpers beside libm, on the same inputs in the same run --------

constexpr size_t kInputs = 256;  // a power of two: the index wraps with a mask

struct Inputs {
    std::array<double, kInputs> x{}, y{};
    Inputs() {
        // |x| <= 10: the range the helpers are accurate in.
        for (size_t i = 0; i < kInputs; ++i) {
            x[i] = -10.0 + 20.0 * static_cast<double>(i) / kInputs;
            y[i] = 7.0 * std::sin(static_cast<double>(i) * 0.37);
        }
    }
};
const Inputs g_in;

template <double (*F)(double)>
void BM_Unary(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(F(g_in.x[i]));
        i = (i + 1) & (kInputs - 1);
    }
}

template <double (*F)(double, double)>
void BM_Binary(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(F(g_in.y[i], g_in.x[i]));
        i = (i + 1) & (kInputs - 1);
    }
}

double libm_sin(double x) { return std::sin(x); }
double libm_cos(double x) { return std::cos(x); }
double libm_atan2(double y, double x) { return std::atan2(y, x); }

BENCHMARK(BM_Binary<ZK_atan2>)->Name("BM_ZK_atan2");
BENCHMARK(BM_Binary<libm_atan2>)->Name("BM_libm_atan2");
BENCHMARK(BM_Unary<ZK_sin>)->Name("BM_ZK_sin");
BENCHMARK(BM_Unary<libm_sin>)->Name("BM_libm_sin");
BENCHMARK(BM_Unary<ZK_cos>)->Name("BM_ZK_cos");
BENCHMARK(BM_Unary<libm_cos>)->Name("BM_libm_cos");

// ---- the fit and the temperature ------------------------------------------

void BM_polyfit16(benchmark::State &state) {
    std::array<float, 16> x{}, y{};
    for (unsigned i = 0; i < 16; ++i) {
        x[i] = static_cast<float>(i);
        y[i] = 700.0f + 48.0f * static_cast<float>(i) + static_cast<float>((i * 7u) % 5u);
    }
    const uint32_t degree = static_cast<uint32_t>(state.range(0));
    const uint64_t before = allocations();
    for (auto _ : state) {
        float coef[6] = {};
        benchmark::DoNotOptimize(polyfit(x.data(), y.data(), 16, degree, coef));
        benchmark::DoNotOptimize(coef);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_polyfit16)->ArgName("degree")->Arg(1)->Arg(3);

// RQ57_temperature on the instant bus: its eight mailbox accesses through the
// callbacks plus the double-precision conversion.
void BM_RQ57_temperature_InstantBus(benchmark::State &state) {
    RQ57_Dev_t dev = make_device();
    const uint64_t before = allocations();
    for (auto _ : state) {
        uint16_t t = 0;
        benchmark::DoNotOptimize(RQ57_temperature(&dev, &t));
        benchmark::DoNotOptimize(t);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_RQ57_temperature_InstantBus);

}  // namespace

BENCHMARK_MAIN();

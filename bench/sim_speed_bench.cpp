// sim_speed_bench.cpp - how fast the virtual RQ57 runs: sensor seconds
// simulated per wall second, for a full DRNU calibration and for a ranging
// stream as the bridge serves it. Argument: the model's trace on (1, as the
// tests run it) or off (0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "sim_world.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `work` on a fresh, brought-up world per iteration and times only the
// work, in wall time and in the sensor's virtual time.
template <class Work>
void run_timed(benchmark::State &state, const char *scene, bool continuous, Work work) {
    double virtual_s = 0.0, wall_s = 0.0;
    for (auto _ : state) {
        auto w = std::make_unique<rq57bench::World>(scene, continuous, true);
        w->sensor.set_tracing(state.range(0) != 0);
        const uint64_t v0 = w->sensor.now_us();
        const auto t0 = Clock::now();
        work(*w);
        const auto t1 = Clock::now();
        const double wall = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(wall);
        wall_s += wall;
        virtual_s += static_cast<double>(w->sensor.now_us() - v0) / 1e6;
    }
    state.counters["sensor_s"] = benchmark::Counter(virtual_s, benchmark::Counter::kAvgIterations);
    state.counters["sensor_s_per_wall_s"] = virtual_s / wall_s;
}

void BM_SimDrnuCalibration(benchmark::State &state) {
    int status = 0;
    run_timed(state, "distance=150", true, [&status](rq57bench::World &w) { status |= RQ57_Calibration(&w.dev); });
    state.counters["status"] = status;  // 0: every run calibrated
}
BENCHMARK(BM_SimDrnuCalibration)->ArgName("trace")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kStreamSamples = 1000;

void BM_SimRangingStream(benchmark::State &state) {
    run_timed(state, "distance=800", true, [](rq57bench::World &w) {
        for (int i = 0; i < kStreamSamples; ++i) (void)w.sample();
    });
}
BENCHMARK(BM_SimRangingStream)->ArgName("trace")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// hotpath_count.cpp - runs each hot-path operation a fixed number of times on
// the instant bus, each in its own function, so that callgrind can count
// their instructions (bench/callgrind.sh collects inside these functions only).
//
//   rq57_hotpath_count [calls]     default 1000
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instant_bus.h"
#include "internal.h"
#include "rq57/rq57.h"
#include "rq57host/host.h"

namespace {

// Times single driver operations by giving each its own wrapper around one shared device record.
// main builds that record once, then each pass of the loop calls the wrappers in a fixed order
// with fresh angle inputs. Auto-exposure keeps state in rq57::module_state between calls, so
// settle() runs before each exposure wrapper and again after the last one, which gives every pass
// the same starting point.
constexpr uint16_t kDist = rq57bench::kHotDist;
constexpr uint16_t kAmp = rq57bench::kHotAmp;
// The volatile store makes each result observable, so the compiler cannot drop the computation
// that produced it.
volatile double g_sink;

RQ57_Dev_t g_dev;

void settle() { rq57bench::settle_auto_exposure(g_dev); }

}  // namespace

// Not static, not inlined: callgrind toggles collection on their names.
extern "C" {
__attribute__((noinline)) void count_xtalk_main() {
    // XTalk_Main takes pointers, so each call gets fresh copies and starts from the same sample.
    uint16_t d = kDist, a = kAmp;
    XTalk_Main(&g_dev, &d, &a);
    g_sink = d;
}
__attribute__((noinline)) void count_ae_steady() { g_sink = AE_MainFunc(&g_dev, kDist, kAmp, 1500, 700); }
// Same call as count_ae_steady; only the gray_count that main sets beforehand makes it take the
// other path.
__attribute__((noinline)) void count_ae_gray_due() { g_sink = AE_MainFunc(&g_dev, kDist, kAmp, 1500, 700); }
__attribute__((noinline)) void count_take_sample() { g_sink = rq57host::take_sample(g_dev).dist; }
__attribute__((noinline)) void count_get_ranging_data() {
    RQ57_RangingData_t s;
    g_sink = RQ57_GetRangingData(&g_dev, &s) + s.dist;
}
__attribute__((noinline)) void count_zk_atan2(double y, double x) { g_sink = ZK_atan2(y, x); }
__attribute__((noinline)) void count_libm_atan2(double y, double x) { g_sink = std::atan2(y, x); }
__attribute__((noinline)) void count_zk_sin(double x) { g_sink = ZK_sin(x); }
__attribute__((noinline)) void count_libm_sin(double x) { g_sink = std::sin(x); }
__attribute__((noinline)) void count_zk_cos(double x) { g_sink = ZK_cos(x); }
__attribute__((noinline)) void count_libm_cos(double x) { g_sink = std::cos(x); }
__attribute__((noinline)) void count_polyfit16(const float *x, const float *y) {
    float coef[2] = {};
    g_sink = polyfit(x, y, 16, 1, coef) + coef[1];
}
__attribute__((noinline)) void count_temperature() {
    uint16_t t = 0;
    g_sink = RQ57_temperature(&g_dev, &t) + t;
}
}

int main(int argc, char **argv) {
    // atoi turns non-numeric text into 0, in which case the loop is skipped and calls=0 is
    // printed.
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    g_dev = rq57bench::make_hot_path_device();
    rq57host::bind_installed();  // the host's watch in front, as the bridge has it

    float fx[16], fy[16];
    for (int i = 0; i < 16; ++i) {
        fx[i] = static_cast<float>(i);
        fy[i] = 700.0f + 48.0f * static_cast<float>(i);
    }
    for (int i = 0; i < calls; ++i) {
        // x climbs from -10 in steps of 0.078125 and wraps every 256 calls: i = 128 gives 0, i =
        // 255 gives 9.921875.
        const double x = -10.0 + 20.0 * (i % 256) / 256.0, y = 7.0 * std::sin(i * 0.37);
        count_xtalk_main();
        settle();
        count_ae_steady();
        settle();
        // Has to follow settle(), which sets the counter back to 0.
        rq57::module_state.ae.gray_count = 30;
        count_ae_gray_due();
        settle();
        count_take_sample();
        count_get_ranging_data();
        count_zk_atan2(y, x);
        count_libm_atan2(y, x);
        count_zk_sin(x);
        count_libm_sin(x);
        count_zk_cos(x);
        count_libm_cos(x);
        count_polyfit16(fx, fy);
        count_temperature();
    }
    std::printf("calls=%d\n", calls);
    return 0;
}

// fuzz_numeric: the numeric inputs of auto-exposure and of the crosstalk
// arithmetic - every 16-bit input, the exposure ceiling, the module state,
// any frequency code including none - and the math helpers they sit beside.
// No input may trip UBSan; a decision is 0 or 1 and proposes nothing without
// a frequency; the correction keeps the amplitude, leaves a sample alone
// without a frequency, and without crosstalk only re-quantises the distance.
#include <cmath>

#include "fuzz_world.h"

namespace {

// Brings up a simulated sensor, overwrites the device record and the auto-exposure memory with
// drawn values, then runs one decision on its own and one through AE_MainFunc. The scene comes
// from the input too, so the accesses made during a decision vary with it.
void fuzz_auto_exposure(FuzzedDataProvider &in) {
    rq57sim::Scene scene;
    scene.distance_mm = in.ConsumeIntegralInRange<int>(1, 6000);
    scene.gray_never = in.ConsumeBool();
    scene.buf_never = in.ConsumeBool();
    rq57fuzz::World world(scene);
    rq57sim::CoreBinding &bus = world.binding;
    RQ57_Dev_t dev;
    rq57host::Account account;
    rq57fuzz::bring_up(dev, in.ConsumeBool() ? 1 : 0, account);

    // Drawn after bring-up, so that the decision sees these values and not the ones bring-up left
    // in the record.
    dev.freq_mhz = in.ConsumeIntegral<uint8_t>();
    dev.max_exp_us = in.ConsumeIntegral<uint32_t>();
    dev.low_sample_mode = in.ConsumeIntegralInRange<uint8_t>(0, 1);
    dev.exp3d_us = in.ConsumeIntegral<uint16_t>();
    rq57::module_state.ae.gray_count = in.ConsumeIntegral<uint16_t>();
    rq57::module_state.ae.gray = in.ConsumeIntegral<uint16_t>();
    rq57::module_state.ae.last_mm = in.ConsumeIntegral<uint16_t>();
    // The flag and the probe counter are drawn only from the values their declarations allow, 0..1
    // and 0..4; the 16-bit fields around them take any value.
    rq57::module_state.ae.cut_flag = in.ConsumeIntegralInRange<uint8_t>(0, 1);
    rq57::module_state.ae.step = in.ConsumeIntegralInRange<uint8_t>(0, 4);
    rq57::module_state.ae.last_dist = in.ConsumeIntegral<uint16_t>();
    rq57::module_state.ae.saved_amp = in.ConsumeIntegral<uint16_t>();
    rq57::module_state.ae.saved_exp = in.ConsumeIntegral<uint16_t>();

    const uint16_t d = in.ConsumeIntegral<uint16_t>(), a = in.ConsumeIntegral<uint16_t>();
    const uint16_t t = in.ConsumeIntegral<uint16_t>(), w = in.ConsumeIntegral<uint16_t>();
    const uint16_t e = in.ConsumeIntegral<uint16_t>();
    uint16_t proposal = 2000;
    bus.watch(rq57fuzz::bound_us(3, 0, 0), rq57fuzz::bound_accesses(3, 0, 100));  // gray, sample
    // Copied before the call, so the check below uses the frequency the decision started with.
    const uint8_t freq = dev.freq_mhz;
    const int r = AE_algo_func(&dev, d, a, t, w, e, &proposal);
    RQ57_FUZZ_CHECK(r == 0 || r == 1, "decision %d", r);
    RQ57_FUZZ_CHECK(freq != 0 || r == 0, "a decision without a frequency proposed %u", proposal);
    bus.watch(rq57fuzz::bound_us(4, 0, 0), rq57fuzz::bound_accesses(4, 0, 100));  // + its 3D exposure
    // Starts from whatever the call above left in module_state.ae, so it is a second decision in a
    // row and not a repeat of the first.
    AE_MainFunc(&dev, d, a, t, w);
}

// Needs no simulated sensor: a zeroed record with a frequency, an exposure and a crosstalk value
// is all the arithmetic gets.
void fuzz_crosstalk(FuzzedDataProvider &in) {
    RQ57_Dev_t dev{};
    dev.freq_mhz = in.ConsumeIntegral<uint8_t>();
    dev.exp3d_us = in.ConsumeIntegral<uint16_t>();
    // Zero is drawn on purpose for about half the inputs; a random 32-bit value would hardly ever
    // reach the check without crosstalk below.
    const uint32_t xt = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
    rq57::set_block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL, xt);
    const uint16_t d = in.ConsumeIntegral<uint16_t>(), a = in.ConsumeIntegral<uint16_t>();
    RQ57_RangingData_t s{d, a};
    XTalk_Correction(&dev, &s);
    RQ57_FUZZ_CHECK(s.amp == a, "the correction changed the amplitude");
    const uint8_t f = dev.freq_mhz;
    if (f == 0) RQ57_FUZZ_CHECK(s.dist == d, "no frequency, yet %u became %u", d, s.dist);
    // At the sensor's four frequencies a distance within one period is whole
    // millimetres that fit the 16 bits the correction keeps.
    const bool sensor_freq = f == 12 || f == 18 || f == 24 || f == 36;
    if (sensor_freq && xt == 0 && a > 0 && d < RQ57_PHASE_PERIOD) {
        // The distance goes to whole millimetres and back, rounding down both times; one
        // millimetre less is accepted as well. With d = 1000 at 12 MHz, mm is 416, q is 998 and
        // lower is 996. At mm = 0 there is no lower step, so lower equals q.
        const uint32_t mm = d * 5u / f;
        const uint32_t q = mm * f / 5u, lower = mm > 0 ? (mm - 1) * f / 5u : q;
        RQ57_FUZZ_CHECK(s.dist == q || s.dist == lower, "without crosstalk %u at %u MHz became %u (expected %u or %u)",
                        d, f, s.dist, q, lower);
    }
    // Fresh copies of the drawn pair, since s already holds a corrected distance.
    uint16_t md = d, ma = a;
    XTalk_Main(&dev, &md, &ma);
    if (d > 65299) RQ57_FUZZ_CHECK(md == d && ma == a, "a sentinel was corrected");
    RQ57_GetXtAmpVal(&dev);

    double phase = in.ConsumeFloatingPoint<double>();
    (void)XTalk_Phase2Dist(phase);
    (void)XTalk_Dist2Phase(in.ConsumeIntegral<uint16_t>());
}

// Mostly looks for undefined behaviour, so many results are dropped; the sort, the maximum and the
// return codes are checked. The drawn doubles are finite, never NaN or infinity.
void fuzz_math(FuzzedDataProvider &in) {
    const double x = in.ConsumeFloatingPoint<double>(), y = in.ConsumeFloatingPoint<double>();
    (void)ZK_fabs(x);
    (void)ZK_atan(x);
    (void)ZK_atan2(y, x);
    (void)ZK_sin(x);
    (void)ZK_cos(x);
    // Six coefficients cover the highest degree drawn below, 5.
    const double coef[6] = {x, y, 1.0, -2.0, 0.5, 3.0};
    (void)ZK_eval_poly(x, coef, in.ConsumeIntegralInRange<int>(0, 5));
    (void)power(in.ConsumeIntegral<int32_t>(), in.ConsumeIntegralInRange<uint32_t>(0, 64));
    (void)zk_abs_sub(in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint16_t>());

    uint16_t values[64];
    const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, 64);
    for (uint32_t i = 0; i < n; ++i) values[i] = in.ConsumeIntegral<uint16_t>();
    uint16_t max = 0;
    // Taken before the sort, which reorders the array in place; afterwards the last element must
    // equal it. An empty array has no maximum, but it still goes to BubbleSort, which must accept
    // a count of 0.
    if (n > 0) find_max_val(values, n, &max);
    BubbleSort(values, n);
    for (uint32_t i = 1; i < n; ++i) RQ57_FUZZ_CHECK(values[i - 1] <= values[i], "not sorted at %u", i);
    if (n > 0) RQ57_FUZZ_CHECK(values[n - 1] == max, "largest %u, sorted last %u", max, values[n - 1]);

    float fx[50], fy[50], c[6] = {};
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 50);
    for (uint32_t i = 0; i < count; ++i) {
        fx[i] = in.ConsumeFloatingPoint<float>();
        fy[i] = in.ConsumeFloatingPoint<float>();
    }
    const int fit = polyfit(fx, fy, count, in.ConsumeIntegralInRange<uint32_t>(0, 7), c);
    RQ57_FUZZ_CHECK(fit == 0 || fit == -1, "fit %d", fit);
    // Room for the largest count a uint8_t can hold, so no drawn entry count overruns the table.
    uint16_t table[255];
    const uint8_t entries = in.ConsumeIntegral<uint8_t>();
    for (unsigned i = 0; i < entries; ++i) table[i] = in.ConsumeIntegral<uint16_t>();
    const int renew = RQ57_RenewDRNU(table, entries);
    RQ57_FUZZ_CHECK(renew == 0 || renew == -1, "renew %d", renew);
    if (entries > 50) RQ57_FUZZ_CHECK(renew == -1 && rq57::module_state.drnu.drnu_steplsb == 0, "more than 50 entries");
}

}  // namespace

// The module state outlives a single input because the fuzzer runs many in one process; the reset
// comes first so that a finding depends on its own bytes alone. The first draw then picks one of
// the three groups.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    rq57fuzz::reset_core_state();
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: fuzz_auto_exposure(in); break;
    case 1: fuzz_crosstalk(in); break;
    default: fuzz_math(in); break;
    }
    return 0;
}

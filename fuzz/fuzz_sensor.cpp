// fuzz_sensor: the bytes script the virtual RQ57 - its scene, latencies,
// register contents and faults - and choose a flow: bring-up, a ranging
// stream as the bridge serves it, or one of the calibrations. Every flow must
// end within the virtual time its bounded waits allow, without a sanitizer
// report, and leave the calibration block's bytes that the flow does not own
// as they were.
#include "fuzz_world.h"

namespace {

using rq57fuzz::Bus;
using rq57fuzz::bound_accesses;
using rq57fuzz::bound_us;

rq57sim::Scene scripted_scene(FuzzedDataProvider &in) {
    rq57sim::Scene s;
    static const unsigned freqs[] = {12, 18, 24, 36};
    s.distance_mm = in.ConsumeIntegralInRange<int>(1, 6000);
    s.speed_mm_s = in.ConsumeIntegralInRange<int>(-500, 500);
    s.reflectivity = in.ConsumeIntegralInRange<int>(1, 100) / 100.0;
    s.ambient_klux = in.ConsumeIntegralInRange<int>(0, 300) / 10.0;
    s.xtalk = in.ConsumeIntegralInRange<int>(0, 500);
    s.temperature_c = in.ConsumeIntegralInRange<int>(-30, 100);
    s.drift_c_s = in.ConsumeIntegralInRange<int>(-50, 50) / 10.0;
    s.freq_mhz = freqs[in.ConsumeIntegralInRange<int>(0, 3)];
    s.seed = in.ConsumeIntegral<uint32_t>();
    s.dist_noise = in.ConsumeIntegralInRange<int>(0, 400) / 4.0;
    s.amp_noise = in.ConsumeIntegralInRange<int>(0, 30) / 100.0;
    s.chip_error = in.ConsumeIntegralInRange<int>(0, 40) / 10.0;
    s.dim_pixels = in.ConsumeIntegral<uint16_t>();
    s.dim_level = in.ConsumeIntegralInRange<int>(0, 100) / 100.0;
    s.boot_us = in.ConsumeIntegralInRange<uint64_t>(0, 20000);
    s.mailbox_us = in.ConsumeIntegralInRange<uint64_t>(0, 250000);
    s.otp_us = in.ConsumeIntegralInRange<uint64_t>(0, 2500000);
    // One bit per fault of the sim's table; most inputs run without the stuck ones.
    const uint32_t faults = in.ConsumeIntegral<uint32_t>();
    const uint8_t armed = in.ConsumeIntegral<uint8_t>();
    unsigned bit = 0;
    for (const rq57sim::Fault &f : rq57sim::fault_table()) {
        const bool on = (faults >> (bit++ % 32)) & 1u;
        s.*(f.flag) = on && (f.kind == rq57sim::Fault::Stuck ? armed >= 0xC0 : (armed & 0x01) != 0);
    }
    if (in.ConsumeBool()) s.fail_rate = in.ConsumeIntegralInRange<int>(0, 50) / 100.0;
    s.fail_code = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(1, 255) : -in.ConsumeIntegralInRange<int>(1, 255);
    for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0; --n)
        s.fail_at.push_back(in.ConsumeIntegralInRange<uint64_t>(0, 20000));
    if (in.ConsumeBool()) s.drop_us = in.ConsumeIntegralInRange<int64_t>(0, 40000000);
    return s;
}

// The ranging request of the bridge: sample, crosstalk, auto-exposure.
void bridge_sample(RQ57_Dev_t &dev) {
    RQ57_RangingData_t d{};
    RQ57_GetRangingData(&dev, &d);
    XTalk_Main(&dev, &d.dist, &d.amp);
    if (RQ57_GetAeStatus(&dev) == 1) AE_MainFunc(&dev, d.dist, d.amp, 1500, 700);
}

void check_unchanged(const uint8_t *before, const RQ57_Dev_t &dev, unsigned first, unsigned last, const char *flow) {
    for (unsigned i = first; i <= last; ++i)
        RQ57_FUZZ_CHECK(before[i] == dev.calib[i], "%s changed block byte %u", flow, i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    rq57fuzz::reset_core_state();
    rq57sim::Sensor sensor(scripted_scene(in));
    sensor.set_tracing(false);
    const unsigned flow = in.ConsumeIntegralInRange<unsigned>(0, 6);
    const uint8_t mode = in.ConsumeBool() ? 1 : 0;
    sensor.advance_us(10000);

    // Register contents the host finds: writes before bring-up, as a previous
    // owner of the bus may have left them.
    for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
        const uint8_t reg = in.ConsumeIntegral<uint8_t>();
        sensor.write(sensor.addr(), reg, in.ConsumeIntegral<uint8_t>());
    }

    // Bring-up: twelve OTP bytes, three TOF reads, one exposure handshake.
    Bus bus(sensor, bound_us(13, 3, 1000000), bound_accesses(13, 3, 2000));
    RQ57_Dev_t dev;
    rq57fuzz::bring_up(dev, mode);
    // The reserved bytes and the crosstalk value travel with the block.
    for (unsigned i = 38; i < RQ57_CALIB_BLOCK_SIZE; ++i) dev.calib[i] = in.ConsumeIntegral<uint8_t>();
    uint8_t before[RQ57_CALIB_BLOCK_SIZE];
    std::memcpy(before, dev.calib, sizeof before);

    switch (flow) {
    case 0:
        break;
    case 1: {
        const int n = in.ConsumeIntegralInRange<int>(1, 40);
        for (int i = 0; i < n; ++i) {
            bus.restart(bound_us(5, 0, 10000), bound_accesses(5, 0, 200));  // sample + auto-exposure
            bridge_sample(dev);
        }
        check_unchanged(before, dev, 0, RQ57_CALIB_BLOCK_SIZE - 1, "ranging");
        break;
    }
    case 2:
        bus.restart(bound_us(13, 0, 100000), bound_accesses(13, 0, 1000));
        XTalk_Calibration(&dev);
        check_unchanged(before, dev, 0, RQ57_CALIB_OFS_XT_AMP_VAL - 1, "crosstalk calibration");
        check_unchanged(before, dev, RQ57_CALIB_OFS_XT_AMP_VAL + 4, RQ57_CALIB_BLOCK_SIZE - 1, "crosstalk calibration");
        break;
    case 3:
        bus.restart(bound_us(4, 0, 0), bound_accesses(4, 0, 500));
        RQ57_FindBadPixel(&dev);
        check_unchanged(before, dev, 0, RQ57_CALIB_BLOCK_SIZE - 1, "bad-pixel detection");
        break;
    case 4:
        // Two auto-exposure runs, four DCS phases, at most ten sweeps.
        bus.restart(bound_us(2 * 99 * 5 + 4 + 10 * 16 * 32, 10 * 16 + 2, 10ull * 16 * (21 + 32 * 5) * 1000 + 200000),
                    bound_accesses(2 * 99 * 5 + 4 + 10 * 16 * 32, 10 * 16 + 2, 20000));
        RQ57_Calibration(&dev);
        check_unchanged(before, dev, 54, 55, "DRNU calibration");
        check_unchanged(before, dev, 60, RQ57_CALIB_BLOCK_SIZE - 1, "DRNU calibration");
        break;
    case 5:
        bus.restart(bound_us(15 * 5 + 300, 0, 100000), bound_accesses(15 * 5 + 300, 0, 5000));
        RQ57_SteplsbCalibration(&dev);
        check_unchanged(before, dev, 2, RQ57_CALIB_OFS_CT_DIST - 1, "step-LSB calibration");
        check_unchanged(before, dev, RQ57_CALIB_OFS_CT_AMP + 2, RQ57_CALIB_BLOCK_SIZE - 1, "step-LSB calibration");
        break;
    default: {
        bus.restart(bound_us(2, 6, 100000), bound_accesses(2, 6, 500));
        uint16_t t = 0, g = 0;
        RQ57_temperature(&dev, &t);
        RQ57_GetGrayData(&dev, &g);
        RQ57_set_vcsel(&dev);
        RQ57_SleepModePreSetup(&dev);
        RQ57_WakeupSetup(&dev);
        break;
    }
    }
    return 0;
}

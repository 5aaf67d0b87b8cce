// fuzz_sensor: the bytes script the virtual RQ57 - its scene, latencies,
// register contents and faults - and choose a flow of the host layer:
// bring-up, a ranging stream as the bridge serves it, or one of the
// calibrations. Every flow must end within the virtual time its bounded waits
// allow, without a sanitizer report; no failed access may pass unreported
// (a failed bring-up, sample or calibration; never a distance from a failed
// reading, never a frequency other than the chip's); a calibration that
// failed leaves the block as it was, and one that succeeded leaves the bytes
// it does not own as they were.
#include "fuzz_world.h"

namespace {

using rq57fuzz::bound_accesses;
using rq57fuzz::bound_us;
using rq57fuzz::put_back_accesses;
using rq57fuzz::put_back_us;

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

// Whether the scene makes the sensor's contents lie (every access succeeds,
// the values are wrong): then no flow can tell.
bool contents_lie(const rq57sim::Scene &s) {
    for (const rq57sim::Fault &f : rq57sim::fault_table())
        if (f.kind == rq57sim::Fault::Contents && s.*(f.flag)) return true;
    return false;
}

// One ranging request through the host: a failed access is never hidden, a
// failed sample carries no distance and no amplitude.
void checked_sample(RQ57_Dev_t &dev) {
    const uint32_t failures = rq57host::failed_accesses();
    const bool put_back_due = rq57host::sensor_in_doubt();
    const rq57host::Sample s = rq57host::take_sample(dev);
    // A put-back whose attempt failed and that went through when tried again
    // has read back what it wrote: the failures of its attempts are the only
    // ones a good sample may follow, and then the sensor is no longer in doubt.
    const bool mended = put_back_due && !rq57host::sensor_in_doubt();
    if (rq57host::failed_accesses() != failures && !mended)
        RQ57_FUZZ_CHECK(!s.account.ok(), "a failed access in a sample went unreported");
    if (s.status == rq57host::SampleStatus::Failed)
        RQ57_FUZZ_CHECK(s.dist == RQ57_DIST_NO_TARGET && s.amp == 0, "a failed sample carries %u mm, amplitude %u",
                        s.dist, s.amp);
    else
        RQ57_FUZZ_CHECK(s.account.ok() || s.account.step == rq57host::Step::AutoExposure,
                        "a sample with a failed reading is status %d", static_cast<int>(s.status));
}

// A calibration through the host: a failed access fails it, and a failed one
// leaves the block as it was.
int checked_calibration(RQ57_Dev_t &dev, rq57host::CalibKind kind, const uint8_t *before) {
    const uint32_t failures = rq57host::failed_accesses();
    rq57host::Account account;
    const int status = rq57host::calibrate(dev, kind, {}, account);
    if (rq57host::failed_accesses() != failures) RQ57_FUZZ_CHECK(status != 0, "a failed access in a calibration gave 0");
    if (status != 0)
        RQ57_FUZZ_CHECK(std::memcmp(before, dev.calib, RQ57_CALIB_BLOCK_SIZE) == 0,
                        "a failed %s calibration (%d) changed the block", rq57host::calib_name(kind), status);
    return status;
}

// Failed accesses as the host sees them, but for boot-probe reads: a booting
// sensor may not answer yet, and the probe reads again.
struct FailuresBeyondProbe {
    uint64_t n = 0;
    rq57host::ObserverScope scope{&FailuresBeyondProbe::seen, this};
    static void seen(const rq57host::BusEvent &e, void *self) {
        if (e.status != 0 && (e.write || e.reg != RQ57_REG_BOOT_STATUS)) ++static_cast<FailuresBeyondProbe *>(self)->n;
    }
};

void check_unchanged(const uint8_t *before, const RQ57_Dev_t &dev, unsigned first, unsigned last, const char *flow) {
    for (unsigned i = first; i <= last; ++i)
        RQ57_FUZZ_CHECK(before[i] == dev.calib[i], "%s changed block byte %u", flow, i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    rq57fuzz::World w(scripted_scene(in));
    rq57sim::Sensor &sensor = w.sensor;
    rq57sim::CoreBinding &bus = w.binding;
    const unsigned flow = in.ConsumeIntegralInRange<unsigned>(0, 6);
    const uint8_t mode = in.ConsumeBool() ? 1 : 0;

    // Register contents the host finds: writes before bring-up, as a previous
    // owner of the bus may have left them.
    for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
        const uint8_t reg = in.ConsumeIntegral<uint8_t>();
        sensor.write(sensor.addr(), reg, in.ConsumeIntegral<uint8_t>());
    }

    bus.watch(rq57fuzz::bring_up_us(), rq57fuzz::bring_up_accesses());
    RQ57_Dev_t dev;
    rq57host::Account account;
    int up = -1;
    {
        FailuresBeyondProbe failed;
        up = rq57fuzz::bring_up(dev, mode, account);
        if (failed.n != 0) RQ57_FUZZ_CHECK(up != 0, "bring-up with a failed access gave 0");
    }
    if (up == 0 && !contents_lie(sensor.scene()))
        RQ57_FUZZ_CHECK(dev.freq_mhz == sensor.scene().freq_mhz, "bring-up found %u MHz on a %u MHz chip",
                        dev.freq_mhz, sensor.scene().freq_mhz);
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
            // A sample and its auto-exposure, after a put-back when the last one failed.
            bus.watch(bound_us(5, 0, 10000) + put_back_us(), bound_accesses(5, 0, 200) + put_back_accesses());
            checked_sample(dev);
        }
        check_unchanged(before, dev, 0, RQ57_CALIB_BLOCK_SIZE - 1, "ranging");
        break;
    }
    // The calibrations: the core's run, then on failure the host's restore
    // (the block, 3D mode, sample mode, exposure, range mode, a new start).
    case 2:
        bus.watch(bound_us(13, 0, 110000) + put_back_us(), bound_accesses(13, 0, 1300) + put_back_accesses());
        checked_calibration(dev, rq57host::CalibKind::Xtalk, before);
        check_unchanged(before, dev, 0, RQ57_CALIB_OFS_XT_AMP_VAL - 1, "crosstalk calibration");
        check_unchanged(before, dev, RQ57_CALIB_OFS_XT_AMP_VAL + 4, RQ57_CALIB_BLOCK_SIZE - 1, "crosstalk calibration");
        break;
    case 3:
        bus.watch(bound_us(4, 0, 0), bound_accesses(4, 0, 500));
        RQ57_FindBadPixel(&dev);
        check_unchanged(before, dev, 0, RQ57_CALIB_BLOCK_SIZE - 1, "bad-pixel detection");
        break;
    case 4:
        // Two auto-exposure runs, four DCS phases, at most ten sweeps.
        bus.watch(bound_us(2 * 99 * 5 + 4 + 10 * 16 * 32, 10 * 16 + 2, 10ull * 16 * (21 + 32 * 5) * 1000 + 210000) +
                      put_back_us(),
                  bound_accesses(2 * 99 * 5 + 4 + 10 * 16 * 32, 10 * 16 + 2, 20300) + put_back_accesses());
        checked_calibration(dev, rq57host::CalibKind::Drnu, before);
        check_unchanged(before, dev, 54, 55, "DRNU calibration");
        check_unchanged(before, dev, 60, RQ57_CALIB_BLOCK_SIZE - 1, "DRNU calibration");
        break;
    case 5:
        bus.watch(bound_us(15 * 5 + 300, 0, 110000) + put_back_us(), bound_accesses(15 * 5 + 300, 0, 5300) + put_back_accesses());
        checked_calibration(dev, rq57host::CalibKind::Steplsb, before);
        check_unchanged(before, dev, 2, RQ57_CALIB_OFS_CT_DIST - 1, "step-LSB calibration");
        check_unchanged(before, dev, RQ57_CALIB_OFS_CT_AMP + 2, RQ57_CALIB_BLOCK_SIZE - 1, "step-LSB calibration");
        break;
    default: {
        // Two flag loops (the buffer and the gray value); seven mailbox reads
        // (six temperature code bytes, the VCSEL read-modify-write).
        bus.watch(bound_us(2, 7, 100000), bound_accesses(2, 7, 500));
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

// The measurement engine: frame timing in single-shot and continuous mode, the
// buffer-valid handshake, sentinels, gray capture and DCS frames with their packing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57sim/sim.h"
#include "sim_scene.h"

using namespace rq57sim;

namespace {

constexpr uint8_t kAddr = 0x55;

using rq57test::scene_of;

// Shared fixture: it owns a sensor built from a scene text and lets 5000 us of simulated time pass
// before a test touches a register. GrayCaptureFollowsAmbientLight builds its own Sensor, so it
// repeats that step by hand.
struct Bench {
    explicit Bench(const char *text = "") : sensor(scene_of(text)) { sensor.advance_us(5000); }
    uint8_t rd(uint8_t reg) {
        uint8_t v = 0;
        EXPECT_EQ(sensor.read(kAddr, reg, &v), 0);
        return v;
    }
    // ASSERT_EQ needs a void function and on failure returns only from this helper, so the calling
    // test runs on with the failure recorded. rd returns a value and therefore uses EXPECT_EQ.
    void wr(uint8_t reg, uint8_t v) { ASSERT_EQ(sensor.write(kAddr, reg, v), 0); }
    bool ready(uint8_t bit) { return rd(RQ57_REG_MEAS_STATUS) & bit; }
    // Low byte first: 0xDC followed by 0xFF gives 65500.
    uint16_t rd16(uint8_t reg) { return static_cast<uint16_t>(rd(reg) | (rd(reg + 1) << 8)); }
    // The address goes first because the data write carries no address of its own.
    void tof_write(uint8_t t, uint8_t v) {
        wr(RQ57_REG_TOF_WRITE_ADDR, t);
        wr(RQ57_REG_TOF_WRITE_DATA, v);
    }
    Sensor sensor;
};

// Noise-free amplitude of a target (the sim's signal model) at exposure e us.
double amplitude(double mm, double r, double e) {
    const double m = mm / 1000.0;
    return 6.2 * e * r / (m * m + 0.125);
}

// Power-on exposure is 100 us: one frame is k (4 x 100 + 10000) + 3000 us.
constexpr uint64_t kFrameK1 = 13400;
// Four sub-measurements: 4 x 10400 + 3000 = 44600 us; the 3000 us is added once, not per
// sub-measurement.
constexpr uint64_t kFrameK4 = 44600;

}  // namespace

TEST(SimMeasurement, SingleShotFrameEndsAfterFrameTimeAndStops) {
    Bench b;
    b.wr(RQ57_REG_MEAS_CTRL, RQ57_MEAS_RUN);
    // Checking 1 us before the end and again at the end pins the frame to exactly 13400 us after
    // the start write.
    b.sensor.advance_us(kFrameK1 - 1);
    EXPECT_FALSE(b.ready(RQ57_MEAS_BUF_VALID));
    b.sensor.advance_us(1);
    EXPECT_TRUE(b.ready(RQ57_MEAS_BUF_VALID));
    EXPECT_EQ(b.rd(RQ57_REG_MEAS_CTRL) & RQ57_MEAS_RUN, 0);  // the chip ends single-shot
    b.wr(RQ57_REG_MEAS_STATUS, 0);                            // host clears the flag
    // The flag was cleared first, so a set flag after ten more frame times could only come from a
    // frame that should not have run.
    b.sensor.advance_us(10 * kFrameK1);
    EXPECT_FALSE(b.ready(RQ57_MEAS_BUF_VALID));
}

TEST(SimMeasurement, ContinuousFramesFollowEachOther) {
    struct Case {
        uint8_t range_mode;
        uint64_t frame_us;
    };
    for (const Case c : {Case{RQ57_RANGE_CONTINUOUS, kFrameK1},
                         Case{RQ57_RANGE_CONTINUOUS | RQ57_RANGE_MODE_BIT1, kFrameK4}}) {
        Bench b;
        b.wr(RQ57_REG_RANGE_MODE, c.range_mode);
        b.wr(RQ57_REG_MEAS_CTRL, RQ57_MEAS_RUN);
        // Each frame is timed from the end of the one before, so the checks hold only while
        // register accesses take no simulated time. Clearing the flag at the end of each pass
        // keeps the next EXPECT_FALSE from seeing the old frame.
        for (int frame = 0; frame < 3; ++frame) {
            b.sensor.advance_us(c.frame_us - 1);
            EXPECT_FALSE(b.ready(RQ57_MEAS_BUF_VALID)) << frame;
            b.sensor.advance_us(1);
            EXPECT_TRUE(b.ready(RQ57_MEAS_BUF_VALID)) << frame;
            b.wr(RQ57_REG_MEAS_STATUS, 0);
        }
        EXPECT_EQ(b.rd(RQ57_REG_MEAS_CTRL) & RQ57_MEAS_RUN, RQ57_MEAS_RUN);
        b.wr(RQ57_REG_MEAS_CTRL, 0);  // stop
        b.sensor.advance_us(5 * c.frame_us);
        EXPECT_FALSE(b.ready(RQ57_MEAS_BUF_VALID));
    }
}

TEST(SimMeasurement, FrameTimeFollowsExposureAndSampleMode) {
    // 1000 us at 24 MHz = 24000 periods = 0x005DC0.
    Bench b;
    // The 24-bit count is split low byte first: C0, 5D, 00.
    b.tof_write(RQ57_TOF_EXP3D_0, 0xC0);
    b.tof_write(RQ57_TOF_EXP3D_1, 0x5D);
    b.tof_write(RQ57_TOF_EXP3D_2, 0x00);
    b.tof_write(RQ57_TOF_SAMPLE_0D, 0x18);  // sample mode 1 integrates twice as long
    b.wr(RQ57_REG_MEAS_CTRL, RQ57_MEAS_RUN);
    // Sample mode 1 turns 1000 us into 2000 us, so one frame is 8000 + 10000 + 3000 = 21000 us.
    const uint64_t frame = 4 * 2000 + 10000 + 3000;
    b.sensor.advance_us(frame - 1);
    EXPECT_FALSE(b.ready(RQ57_MEAS_BUF_VALID));
    b.sensor.advance_us(1);
    EXPECT_TRUE(b.ready(RQ57_MEAS_BUF_VALID));
}

TEST(SimMeasurement, SentinelsForSaturationWeakSignalAnd2dMode) {
    struct Case {
        const char *scene;
        bool mode_2d;
        uint16_t dist;
    };
    // In the third scene the model gives 6.2 x 100 x 0.5 / (0.64 + 0.125), about 405, the same as
    // the valid sample below, so its sentinel comes from 2D mode and not from a weak signal.
    const Case cases[] = {
        {"distance=100,reflectivity=1,amp_noise=0", false, 65500},     // 4400 at 100 us
        {"distance=2000,reflectivity=0.05,amp_noise=0", false, 65300},  // 10 at 100 us
        {"distance=800,reflectivity=0.5,amp_noise=0", true, 65300},
    };
    for (const Case &c : cases) {
        Bench b(c.scene);
        if (c.mode_2d) {
            b.tof_write(RQ57_TOF_MODE_SEL0, 0);
            b.tof_write(RQ57_TOF_MODE_SEL1, 1);
        }
        b.wr(RQ57_REG_MEAS_CTRL, RQ57_MEAS_RUN);
        b.sensor.advance_us(kFrameK1);
        EXPECT_EQ(b.rd16(RQ57_REG_DIST), c.dist) << c.scene;
    }
    // A valid sample: 800 mm at 24 MHz is 3840 raw units (ideal chip, no noise).
    Bench ok("distance=800,chip_error=0,dist_noise=0,temperature=25");
    ok.wr(RQ57_REG_MEAS_CTRL, RQ57_MEAS_RUN);
    ok.sensor.advance_us(kFrameK1);
    EXPECT_EQ(ok.rd16(RQ57_REG_DIST), 3840);
    // The scene text does not set amp_noise, hence the tolerance of 10 around about 405.
    EXPECT_NEAR(ok.rd16(RQ57_REG_AMP), amplitude(800, 0.5, 100), 10.0);
}

TEST(SimMeasurement, BufferFlagThatNeverRisesTimesOutInTheCore) {
    Bench b("fault=buf_never");
    // The binding takes the bench's sensor, so it is declared after the bench and destroyed before
    // it.
    CoreBinding bind(b.sensor);
    RQ57_Dev_t dev{};
    dev.i2c_addr = kAddr;
    RQ57_RangingData_t d{};
    // Masking checks this one error bit and lets others be set beside it.
    EXPECT_EQ(RQ57_GetRangingData(&dev, &d) & RQ57_ERR_NO_SAMPLE, RQ57_ERR_NO_SAMPLE);
}

TEST(SimMeasurement, GrayCaptureFollowsAmbientLight) {
    for (double klux : {0.0, 2.0, 13.0}) {
        Scene s = scene_of("");
        s.ambient_klux = klux;
        Sensor sensor(s);
        sensor.advance_us(5000);
        CoreBinding bind(sensor);
        RQ57_Dev_t dev{};
        dev.i2c_addr = kAddr;
        dev.freq_mhz = 24;
        uint16_t gray = 0;
        EXPECT_EQ(RQ57_GetGrayData(&dev, &gray), 0);
        // Adding 0.5 before floor rounds to nearest: 0, 2 and 13 klux give 64, 364 and 2014.
        EXPECT_EQ(gray, static_cast<uint16_t>(std::floor(64 + 150 * klux + 0.5)));
        EXPECT_EQ(sensor.tof(RQ57_TOF_MODE_SEL0), 1);  // back in 3D
    }
    Bench never("fault=gray_never");
    never.wr(RQ57_REG_MEAS_CTRL, RQ57_MEAS_GRAY);
    never.sensor.advance_us(10'000'000);
    EXPECT_FALSE(never.ready(RQ57_MEAS_GRAY));
}

TEST(SimMeasurement, DcsPackingRoundTrips) {
    std::array<uint16_t, 16> px{};
    // The mask keeps values within 12 bits; without it p = 15 would give 7650, which cannot
    // survive packing. Pixels 0 and 5 are then set to the two extremes.
    for (unsigned p = 0; p < 16; ++p) px[p] = static_cast<uint16_t>((p * 0x1F3u + 0xA5u * (p & 1)) & 0xFFF);
    px[0] = 0xFFF;
    px[5] = 0;
    EXPECT_EQ(unpack_dcs(pack_dcs(px)), px);
    // Pixel 4g + 1's high nibble sits in the high nibble of b4.
    std::array<uint16_t, 16> one{};
    one[1] = 0xA00;
    const auto bytes = pack_dcs(one);
    EXPECT_EQ(bytes[4], 0xA0);
}

TEST(SimMeasurement, DcsFrameGivesPixelAmplitudesAndDimPixels) {
    // Four phases, each announced and acknowledged; the core's unpacking and the
    // amplitude formula see the sample amplitude, dimmed where the scene says so.
    Bench b("distance=150,reflectivity=0.1,amp_noise=0,dim_pixels=0x0081,dim_level=0.5");
    CoreBinding bind(b.sensor);
    RQ57_Dev_t dev{};
    dev.i2c_addr = kAddr;
    std::array<uint8_t, 96> raw{};
    std::array<uint16_t, 64> samples{};
    // Four phases of 16 pixels at 12 bits make 4 x 24 = 96 raw bytes and 64 samples, with pixel p
    // of phase n at samples[16 * n + p]. ASSERT stops here because the amplitudes below mean
    // nothing after a failed read.
    ASSERT_EQ(Read_DCS(&dev, raw.data(), samples.data()), 0);
    EXPECT_EQ(b.rd(RQ57_REG_MEAS_CTRL) & RQ57_MEAS_DCS, 0);  // frame complete
    const double amp = amplitude(150, 0.1, 100);  // no clipping
    for (unsigned p = 0; p < 16; ++p) {
        // Subtracting opposite phases cancels their common offset and doubles the signal, which is
        // why the root is halved. The cast to double comes first so that a negative difference
        // keeps its sign.
        const double d20 = double(samples[32 + p]) - samples[p];
        const double d31 = double(samples[48 + p]) - samples[16 + p];
        const double a = std::sqrt(d20 * d20 + d31 * d31) / 2.0;
        // Bits 0 and 7 of dim_pixels 0x0081; at dim_level 0.5 these read about 210 instead of 420.
        const bool dim = p == 0 || p == 7;
        EXPECT_NEAR(a, dim ? amp / 2 : amp, 2.0) << p;
    }
    ASSERT_EQ(RQ57_FindBadPixel(&dev), 0);
    // The search has to report exactly the dimmed pixels, one bit per pixel.
    EXPECT_EQ(b.rd16(RQ57_REG_TOF_BAD), 0x0081);

    Bench never("fault=dcs_never");
    never.wr(RQ57_REG_MEAS_CTRL, RQ57_MEAS_DCS);
    never.sensor.advance_us(10'000'000);
    EXPECT_FALSE(never.ready(RQ57_MEAS_DCS));
}

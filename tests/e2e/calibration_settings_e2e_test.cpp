// The whole factory flow on six chips, in the order an application runs it: bring-up,
// DRNU calibration at the box length, crosstalk calibration and step-LSB calibration
// at 0.8 m, the block read out; then, on a fresh sensor in a fresh process, the block
// handed back in and ranging from 100 to 2000 mm.
//
// The core's module state lives as long as the process, so each stage runs in a child
// forked from a test process that never touches the core itself: every stage starts
// like a new run of the application. Children report through a pipe; the test
// process asserts.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bridge_flow.h"

using namespace rq57sim;
using namespace rq57e2e;

namespace {

// Runs f() in a forked child and hands back what it returned (a plain struct).
template <class Result, class F>
Result in_fresh_process(F f) {
    int fd[2];
    if (pipe(fd) != 0) {
        ADD_FAILURE() << "pipe";
        return Result{};
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        const Result r = f();
        const ssize_t n = write(fd[1], &r, sizeof r);
        std::fflush(stdout);
        _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fd[1]);
    Result r{};
    size_t got = 0;
    while (got < sizeof r) {
        const ssize_t n = read(fd[0], reinterpret_cast<char *>(&r) + got, sizeof r - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd[0]);
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the child process failed";
    EXPECT_EQ(got, sizeof r) << "the child process reported nothing";
    return r;
}

uint16_t le16(const uint8_t *bytes, unsigned ofs) { return static_cast<uint16_t>(bytes[ofs] | (bytes[ofs + 1] << 8)); }

// A 16-bit direct register as the chip holds it (low byte at reg).
uint16_t chip16(const Sensor &s, uint8_t reg) {
    return static_cast<uint16_t>(s.direct(reg) | (s.direct(static_cast<uint8_t>(reg + 1)) << 8));
}

constexpr double kTargetsMm[] = {100,  200,  300,  400,  500,  600,  700,  800,  900,  1000,
                                 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000};
constexpr double kBoxMm = 150.0, kXtalkMm = 800.0, kStepMm = 800.0;
constexpr double kXtalkReflectivity = 0.012;  // dark enough not to saturate at 12000 us

struct Setting {
    const char *name;
    const char *scene;
};

const Setting kSettings[] = {
    {"default", ""},
    {"seed7_dim", "seed=7,dim_pixels=0x0081"},
    {"error1_5_glass", "chip_error=1.5,seed=11,dim_pixels=0x8000,xtalk=35"},
    {"error2_18MHz", "chip_error=2,freq=18,seed=3"},
    {"12MHz_dim", "freq=12,seed=5,dim_pixels=0x0420"},
    {"36MHz_warm", "freq=36,temperature=55,chip_error=0.5,seed=13,dim_pixels=0x0002,xtalk=20"},
};

struct Uncalibrated {
    int init;
    double error_mm;
};

struct Calibrated {
    int init, drnu, xtalk, steplsb, check;
    uint16_t mask;
    uint8_t block[RQ57_CALIB_BLOCK_SIZE];
};

struct Restored {
    int init, restore;
    uint16_t chip_steplsb, chip_tofbad;
    double error_mm;
};

class CalibrationSettings : public testing::TestWithParam<Setting> {};

TEST_P(CalibrationSettings, FactoryFlowThenRestoreRangesWithinAFewMillimetres) {
    const Setting &set = GetParam();
    const Scene scene = scene_of(set.scene);
    const uint8_t freq = static_cast<uint8_t>(scene.freq_mhz);

    // The chip as it comes, its on-chip correction off.
    const Uncalibrated u = in_fresh_process<Uncalibrated>([&] {
        Sensor s(scene);
        CoreBinding bind(s);
        RQ57_Dev_t dev;
        Uncalibrated r{bridge_init(dev, 1), 0};
        r.init |= RQ57_DrnuOff(&dev);
        r.error_mm = mean_abs_error_mm(s, dev, kTargetsMm);
        return r;
    });

    const Calibrated c = in_fresh_process<Calibrated>([&] {
        Sensor s(scene);
        CoreBinding bind(s);
        RQ57_Dev_t dev;
        Calibrated r{};
        r.init = bridge_init(dev, 1);
        s.scene().distance_mm = kBoxMm;
        r.drnu = RQ57_Calibration(&dev);
        r.check = RQ57_CheckDrnuData(&dev);
        s.scene().distance_mm = kXtalkMm;
        s.scene().reflectivity = kXtalkReflectivity;
        r.xtalk = XTalk_Calibration(&dev);
        s.scene().distance_mm = kStepMm;
        s.scene().reflectivity = scene.reflectivity;
        r.steplsb = RQ57_SteplsbCalibration(&dev);
        r.mask = block16(dev, RQ57_CALIB_OFS_TOFBAD);
        std::memcpy(r.block, dev.calib, sizeof r.block);
        return r;
    });

    // The next start: a fresh sensor, the stored block handed back in.
    const Restored f = in_fresh_process<Restored>([&] {
        Sensor s(scene);
        CoreBinding bind(s);
        RQ57_Dev_t dev;
        Restored r{};
        r.init = bridge_init(dev, 1);
        r.restore = bridge_set_calib(dev, c.block, sizeof c.block);
        r.chip_steplsb = chip16(s, RQ57_REG_STEPLSB);
        r.chip_tofbad = chip16(s, RQ57_REG_TOF_BAD);
        r.error_mm = mean_abs_error_mm(s, dev, kTargetsMm);
        return r;
    });

    uint32_t xt = 0;
    std::memcpy(&xt, c.block + RQ57_CALIB_OFS_XT_AMP_VAL, 4);
    std::printf("setting %-15s | %2u MHz | mask %04x (dim %04x) | check %d | steplsb %d (Steplsb %u) | xt_amp_val %5u "
                "| mean abs error uncalibrated %6.2f mm, calibrated %5.2f mm\n",
                set.name, freq, c.mask, scene.dim_pixels, c.check, c.steplsb, le16(c.block, RQ57_CALIB_OFS_STEPLSB), xt, u.error_mm,
                f.error_mm);

    EXPECT_EQ(u.init, 0);
    EXPECT_EQ(c.init, 0);
    EXPECT_EQ(c.drnu, 0);
    EXPECT_EQ(c.check, 0);
    EXPECT_EQ(c.xtalk, 0);
    EXPECT_EQ(c.steplsb, 0);
    EXPECT_EQ(c.mask, scene.dim_pixels);
    EXPECT_EQ(f.init, 0);
    EXPECT_EQ(f.restore, 0);
    EXPECT_EQ(f.chip_steplsb, le16(c.block, RQ57_CALIB_OFS_STEPLSB));
    EXPECT_EQ(f.chip_tofbad, c.mask);
    EXPECT_GE(u.error_mm, 20.0);
    EXPECT_LE(f.error_mm, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Chips, CalibrationSettings, testing::ValuesIn(kSettings),
                         [](const testing::TestParamInfo<Setting> &info) { return std::string(info.param.name); });

}  // namespace

// calib_test.cpp - calibrations through the tool: progress and results, a
// first look at the target, arguments refused before any bus traffic,
// crosstalk that measured nothing, and the block files they save.
#include <gtest/gtest.h>

#include <cstdint>

#include "tool_runner.h"

using namespace clitest;

namespace {

uint16_t u16(const std::string &b, size_t ofs) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[ofs]) | (static_cast<uint8_t>(b[ofs + 1]) << 8));
}
uint32_t u32(const std::string &b, size_t ofs) { return u16(b, ofs) | (uint32_t{u16(b, ofs + 2)} << 16); }

// "Steplsb 1819 -> 1822" from the result line.
std::pair<long, long> steplsb_change(const std::string &out) {
    const auto at = out.find("Steplsb ");
    const auto arrow = out.find(" -> ", at);
    if (at == std::string::npos || arrow == std::string::npos) return {-1, -1};
    return {std::stol(out.substr(at + 8)), std::stol(out.substr(arrow + 4))};
}

// A DLL sweep began: step 0 in TOF 0x89, which bring-up (step 1) and ranging
// never write.
bool trace_has_dll_sweep(const std::string &trace) { return dll_step_write(trace, 0) != std::string::npos; }

}  // namespace

TEST(Calibrate, DrnuSavesACheckedBlockAndShowsProgressAsPlainLines) {
    TempDir dir;
    const std::string cal = dir.file("drnu.bin");
    const Result r = run_tool({"--sim", "distance=150", "calibrate", "drnu", "--save", cal});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "DRNU calibration: success")) << r.out;
    // Not a terminal: one line per stage, every step of the sweep, no bar.
    for (int step = 1; step <= 16; ++step)
        EXPECT_TRUE(contains(r.err, "drnu: sweep step " + std::to_string(step) + "/16\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "\r"));

    const std::string block = read_file(cal);
    ASSERT_EQ(block.size(), 96u);
    EXPECT_EQ(u16(block, 8), 30u) << "AmpTh";
    EXPECT_EQ(u16(block, 10), 720u) << "box of 150 mm at 24 MHz";
    EXPECT_EQ(u16(block, 12), 24u * 78u) << "TempCoe";
    for (size_t i = 0; i < 15; ++i) EXPECT_LT(u16(block, 18 + 2 * i), u16(block, 20 + 2 * i)) << "drnu " << i;
    EXPECT_NEAR(u16(block, 0), (u16(block, 48) - u16(block, 18)) / 15.0, 20.0) << "Steplsb is the sweep's slope";

    // The block decodes field by field, without a sensor.
    const Result show = run_tool({"calib", "show", cal});
    ASSERT_EQ(show.exit_code, 0) << show.err;
    EXPECT_TRUE(contains(show.out, "Steplsb           0  " + std::to_string(u16(block, 0)))) << show.out;
    EXPECT_TRUE(contains(show.out, "calib_box_len    10  720")) << show.out;
    EXPECT_TRUE(contains(show.out, "drnu[15]         48  " + std::to_string(u16(block, 48)))) << show.out;
    EXPECT_TRUE(contains(show.out, "xt_amp_val       56  0")) << show.out;
}

TEST(Calibrate, BoxLengthOptionReachesTheBlock) {
    TempDir dir;
    const Result r =
        run_tool({"--sim", "distance=200", "calibrate", "drnu", "--box-mm", "200", "--save", dir.file("b.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(u16(read_file(dir.file("b.bin")), 10), 24u * 200u * 2u / 10u);
}

TEST(Calibrate, CoreFailureIsExplainedInWordsAndSavesNothing) {
    TempDir dir;
    const std::string cal = dir.file("never.bin");
    // A far, dark target the first look still finds, but whose amplitude no
    // exposure brings to the DRNU calibration's target.
    const Result r = run_tool({"--sim", "distance=1500,reflectivity=0.05", "calibrate", "drnu", "--box-mm", "1500",
                               "--save", cal});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "rq57: DRNU calibration failed: ")) << r.err;
    EXPECT_TRUE(contains(r.err, cal + " was not written")) << r.err;
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Calibrate, XtalkMeasuresTheCoverGlassWithADarkTarget) {
    TempDir dir;
    const std::string cal = dir.file("xt.bin");
    const Result r = run_tool({"--sim", "distance=800,reflectivity=0.01,xtalk=60", "calibrate", "xtalk", "--save", cal});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The cover glass pulls the dark target's reading short; the check
    // measures where it stands all the same.
    EXPECT_TRUE(contains(r.err, "xtalk: set-up: the target reads 79")) << r.err;
    EXPECT_TRUE(contains(r.err, ": passed")) << r.err;
    EXPECT_TRUE(contains(r.err, "xtalk: sample 12/12")) << r.err;
    EXPECT_NEAR(u32(read_file(cal), 56) / 100.0, 60.0, 6.0) << "xt_amp_val is the crosstalk x 100";
}

// A crosstalk value made of samples without a distance means nothing: the
// calibration fails and nothing is saved.
TEST(Calibrate, XtalkWithSamplesWithoutADistanceFails) {
    const struct { const char *scene, *count; } cases[] = {
        {"distance=800,xtalk=60", "10 of the samples counted had no distance"},  // saturates at 12000 us
        {"distance=800,reflectivity=0.04,xtalk=60", "of the samples counted had no distance"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const Result r = run_tool({"--sim", c.scene, "calibrate", "xtalk", "--no-check", "--save", dir.file("xt.bin")});
        EXPECT_EQ(r.exit_code, 1) << c.scene;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(contains(r.err, "rq57: crosstalk calibration failed: ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.count)) << r.err;
        EXPECT_TRUE(dir.entries().empty()) << c.scene;
    }
}

TEST(Calibrate, SteplsbTunesAgainstTheTargetDistanceGiven) {
    const Result right = run_tool({"--sim", "distance=1000", "calibrate", "steplsb", "--target-mm", "1000"});
    ASSERT_EQ(right.exit_code, 0) << right.err;
    EXPECT_TRUE(contains(right.out, "step-LSB calibration: success; Steplsb ")) << right.out;
    EXPECT_TRUE(contains(right.err, "steplsb: done"));
    const auto [before, after] = steplsb_change(right.out);
    EXPECT_NEAR(after, before, 20);
}

// A first measurement before the calibration: a target far from where the
// calibration expects it is refused before the chip's settings are touched,
// on the virtual sensor and on the real transport alike.
TEST(Calibrate, TargetFarFromTheExpectedDistanceIsRefused) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        Env env;
        const char *message;
    } cases[] = {
        {"drnu at 800 mm", {"calibrate", "drnu"}, {},
         "DRNU calibration refused: the target reads 79"},
        {"steplsb told 1445", {"calibrate", "steplsb", "--target-mm", "1445"}, {},
         "step-LSB calibration refused: the target reads 79"},
        {"steplsb told 600 at 1000", {"--sim", "distance=1000", "calibrate", "steplsb", "--target-mm", "600"}, {},
         "step-LSB calibration refused: the target reads 99"},
        {"drnu on i2c-dev", {"--bus", "1", "calibrate", "drnu"}, emulation("distance=800"),
         "DRNU calibration refused: the target reads 79"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        auto args = c.args;
        args.push_back("--save");
        args.push_back(dir.file("cal.bin"));
        const std::string trace = dir.file("trace");
        if (c.env.empty()) args.insert(args.begin(), {"--trace", trace});
        const Result r = run_tool(args, c.env);
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind(std::string("rq57: ") + c.message, 0), 0u) << c.name << "\n" << r.err;
        EXPECT_EQ(dir.entries(), c.env.empty() ? std::vector<std::string>{"trace"} : std::vector<std::string>{})
            << "nothing saved";
        if (c.env.empty()) {
            EXPECT_FALSE(trace_has_dll_sweep(read_file(trace))) << "no calibration began";
        }
    }
}

// Distances no RQ57 can measure are refused before any bus traffic; one the
// sensor's own frequency cannot reach is refused before the calibration.
TEST(Calibrate, DistancesTheSensorCannotMeasureAreRefused) {
    const struct { std::vector<std::string> args; const char *message; } before_bus[] = {
        {{"calibrate", "drnu", "--box-mm", "0"}, "rq57: --box-mm: 0 mm is outside what the sensor can measure"},
        {{"calibrate", "drnu", "--box-mm", "19"}, "rq57: --box-mm: 19 mm is outside"},
        {{"calibrate", "steplsb", "--target-mm", "14453"}, "rq57: --target-mm: 14453 mm is outside"},
        {{"calibrate", "steplsb", "--target-mm", "12500"}, "rq57: --target-mm: 12500 mm is outside"},
        {{"calibrate", "steplsb", "--target-mm", "-5"}, "rq57: --target-mm: '-5' is not a whole decimal number"},
    };
    for (const auto &c : before_bus) {
        TempDir dir;
        auto args = c.args;
        args.insert(args.begin(), {"--trace", dir.file("t")});
        const Result r = run_tool(args);
        EXPECT_EQ(r.exit_code, 2) << c.message;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(read_file(dir.file("t")), "") << "not one access";
    }
    // 5000 mm is beyond the 4166 mm a 36 MHz sensor can tell apart.
    TempDir dir;
    const Result far = run_tool({"--trace", dir.file("t"), "--sim", "freq=36,distance=5000", "calibrate", "steplsb",
                                 "--target-mm", "5000"});
    EXPECT_EQ(far.exit_code, 2);
    EXPECT_EQ(far.err.rfind("rq57: step-LSB calibration: 5000 mm cannot be measured at 36 MHz", 0), 0u) << far.err;
    EXPECT_FALSE(trace_has_dll_sweep(read_file(dir.file("t"))));
}

TEST(Calibrate, SaveThatCannotBeWrittenIsRefusedBeforeTheCalibration) {
    TempDir dir;
    const std::string missing = dir.file("missing/cal.bin");
    const Result r = run_tool({"--trace", dir.file("t"), "--sim", "distance=150", "calibrate", "drnu", "--save", missing});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "rq57: " + missing + ": No such file or directory\n");
    EXPECT_EQ(read_file(dir.file("t")), "") << "not one access";
}

TEST(CalibFile, LoadSendsTheBlockToTheChipAndSaysWhereTheCrosstalkValueLives) {
    TempDir dir;
    std::string block(96, '\0');
    block[0] = '\x34';  // Steplsb 0x0734
    block[1] = '\x07';
    block[10] = '\xd0';  // calib_box_len 0x02d0
    block[11] = '\x02';
    block[56] = '\x10';  // xt_amp_val 16
    // A DRNU table as a sweep makes one: rising by 1844, offset its step 0.
    for (int i = 0; i < 16; ++i) {
        const int entry = 28900 + 1844 * i;
        block[18 + 2 * i] = static_cast<char>(entry & 0xFF);
        block[19 + 2 * i] = static_cast<char>(entry >> 8);
    }
    block[6] = block[18];
    block[7] = block[19];
    const std::string file = dir.file("cal.bin");
    write_file(file, block);
    const Result r = run_tool({"--trace", dir.file("trace"), "calib", "load", file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string trace = read_file(dir.file("trace"));
    // Halfwords go high byte first: 0x42 then 0x41, 0x5D then 0x5C.
    EXPECT_TRUE(trace_has_write(trace, 0x42, 0x07));
    EXPECT_TRUE(trace_has_write(trace, 0x41, 0x34));
    EXPECT_TRUE(trace_has_write(trace, 0x5c, 0xd0));
    EXPECT_TRUE(contains(r.err, "give --calib " + file + " (or RQ57_CALIB) to every later run")) << r.err;
}

TEST(CalibFile, LoadRefusesAWrongSizeBeforeAnyBusTraffic) {
    TempDir dir;
    for (size_t size : {0u, 95u, 97u, 200u}) {
        const std::string file = dir.file("block" + std::to_string(size));
        write_file(file, std::string(size, '\x11'));
        const std::string trace = dir.file("trace" + std::to_string(size));
        const Result r = run_tool({"--trace", trace, "calib", "load", file});
        EXPECT_EQ(r.exit_code, 1) << size;
        EXPECT_TRUE(contains(r.err, "a calibration block is exactly 96 bytes")) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(read_file(trace), "") << "not one access for a refused file";
        EXPECT_EQ(read_file(file), std::string(size, '\x11'));
    }
    const Result missing = run_tool({"calib", "load", dir.file("none.bin")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(contains(missing.err, "No such file or directory"));
}

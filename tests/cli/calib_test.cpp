// calib_test.cpp - calibrations with their progress and result codes, and the
// 96-byte block files: saved atomically, loaded only when exactly 96 bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>

#include "tool_runner.h"

using namespace clitest;

namespace {

uint16_t u16(const std::string &b, size_t ofs) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[ofs]) | (static_cast<uint8_t>(b[ofs + 1]) << 8));
}
uint32_t u32(const std::string &b, size_t ofs) { return u16(b, ofs) | (uint32_t{u16(b, ofs + 2)} << 16); }

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Writes of `value` to direct register `reg` in a --trace file.
bool trace_has_write(const std::string &trace, unsigned reg, unsigned value) {
    char needle[32];
    std::snprintf(needle, sizeof needle, " W 55 %02x %02x", reg, value);
    return contains(trace, needle);
}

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
    EXPECT_FALSE(contains(r.err, "note:")) << "the target stands at the box";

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

TEST(Calibrate, FailureIsExplainedInWordsAndSavesNothing) {
    TempDir dir;
    const std::string cal = dir.file("never.bin");
    // Far and dark: no exposure brings the amplitude to the calibration's target.
    const Result r =
        run_tool({"--sim", "distance=5000,reflectivity=0.1", "calibrate", "drnu", "--save", cal});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "note: the virtual target stands at 5000 mm")) << r.err;
    EXPECT_TRUE(contains(r.err, "rq57: DRNU calibration failed: the amplitude did not settle near the target")) << r.err;
    EXPECT_TRUE(contains(r.err, cal + " was not written")) << r.err;
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Calibrate, XtalkMeasuresTheCoverGlassAndWarnsOfASaturatedTarget) {
    TempDir dir;
    const std::string cal = dir.file("xt.bin");
    const Result r =
        run_tool({"--sim", "distance=800,reflectivity=0.02,xtalk=60", "calibrate", "xtalk", "--save", cal});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "xtalk: sample 12/12")) << r.err;
    EXPECT_FALSE(contains(r.err, "warning"));
    EXPECT_NEAR(u32(read_file(cal), 56) / 100.0, 60.0, 6.0) << "xt_amp_val is the crosstalk x 100";

    // An ordinary target saturates at the calibration's 12000 us.
    const Result bright = run_tool({"--sim", "distance=800,xtalk=60", "calibrate", "xtalk"});
    EXPECT_EQ(bright.exit_code, 0);
    EXPECT_TRUE(contains(bright.err, "warning: 12 of 12 samples had no distance")) << bright.err;
}

// "Steplsb 1819 -> 1822" from the result line.
std::pair<long, long> steplsb_change(const std::string &out) {
    const auto at = out.find("Steplsb ");
    const auto arrow = out.find(" -> ", at);
    if (at == std::string::npos || arrow == std::string::npos) return {-1, -1};
    return {std::stol(out.substr(at + 8)), std::stol(out.substr(arrow + 4))};
}

TEST(Calibrate, SteplsbTunesAgainstTheTargetDistanceGiven) {
    // Target where the calibration expects it: the factory value stays close.
    const Result right = run_tool({"--sim", "distance=1000", "calibrate", "steplsb", "--target-mm", "1000"});
    ASSERT_EQ(right.exit_code, 0) << right.err;
    EXPECT_TRUE(contains(right.out, "step-LSB calibration: success; Steplsb ")) << right.out;
    EXPECT_TRUE(contains(right.err, "steplsb: done"));
    const auto [before, after] = steplsb_change(right.out);
    EXPECT_NEAR(after, before, 20);

    // Told 600 mm while the target stands at 1000 mm, it pulls the readings in.
    const Result wrong = run_tool({"--sim", "distance=1000", "calibrate", "steplsb", "--target-mm", "600"});
    ASSERT_EQ(wrong.exit_code, 0) << wrong.err;
    EXPECT_TRUE(contains(wrong.err, "note: the virtual target stands at 1000 mm")) << wrong.err;
    EXPECT_LT(steplsb_change(wrong.out).second, before * 3 / 4);
}

TEST(CalibFile, SaveWritesExactlyTheSensorsBlock) {
    TempDir dir;
    const std::string cal = dir.file("chip.bin");
    write_file(cal, "old content that must go entirely");
    const Result r = run_tool({"calib", "save", cal});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string block = read_file(cal);
    ASSERT_EQ(block.size(), 96u);
    EXPECT_EQ(u16(block, 10), 720u) << "the model's factory box length";
    EXPECT_EQ(u16(block, 38), 0u) << "drnu[10..15] never come from the chip";
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"chip.bin"}) << "no temporary file stays behind";
}

TEST(CalibFile, SaveThatCannotCompleteLeavesNoFile) {
    TempDir dir;
    // The target is a directory: the temporary file is written, the rename fails.
    const std::string target = dir.file("adir");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    const Result r = run_tool({"calib", "save", target});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "rq57: " + target + ": ")) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"adir"});

    const Result nodir = run_tool({"calib", "save", dir.file("missing/cal.bin")});
    EXPECT_EQ(nodir.exit_code, 1);
    EXPECT_EQ(nodir.err, "rq57: " + dir.file("missing/cal.bin") + ": No such file or directory\n");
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

TEST(CalibFile, LoadSendsTheBlockToTheChip) {
    TempDir dir;
    std::string block(96, '\0');
    block[0] = '\x34';  // Steplsb 0x0734
    block[1] = '\x07';
    block[10] = '\xd0';  // calib_box_len 0x02d0
    block[11] = '\x02';
    const std::string file = dir.file("cal.bin");
    write_file(file, block);
    const Result r = run_tool({"--trace", dir.file("trace"), "calib", "load", file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string trace = read_file(dir.file("trace"));
    // Halfwords go high byte first: 0x42 then 0x41, 0x5D then 0x5C.
    EXPECT_TRUE(trace_has_write(trace, 0x42, 0x07));
    EXPECT_TRUE(trace_has_write(trace, 0x41, 0x34));
    EXPECT_TRUE(trace_has_write(trace, 0x5c, 0xd0));
}

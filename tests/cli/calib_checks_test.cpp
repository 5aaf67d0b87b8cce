// calib_checks_test.cpp - the tool's checked calibrations: a misplaced set-up
// refused with nothing saved, the factory sequence on a station, and a block
// no calibration makes refused unless forced.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tool_runner.h"

using namespace clitest;

namespace {

// Low byte first: D0 02 gives 0x02D0, or 720. The casts to uint8_t matter where char is signed, as
// a byte of 0x80 or more would otherwise sign-extend and set the high bits.
uint16_t u16(const std::string &b, size_t ofs) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[ofs]) | (static_cast<uint8_t>(b[ofs + 1]) << 8));
}

// `station` lists one set-up per factory step, separated by colons.
Result factory_on_station(const std::string &station, const std::string &save) {
    return run_tool({"--sim", "station=" + station, "calibrate", "factory", "--yes", "--save", save});
}

// Found where it stands despite the cover glass's pull: --no-check does not
// let a misplaced target through.
TEST(CalibrateChecked, CrosstalkAgainstANearTargetIsRefusedAndNothingSaved) {
    // The empty string stands for a run without the option; it is skipped below so that the tool
    // doesn't receive an empty argument.
    for (const char *no_check : {"", "--no-check"}) {
        TempDir dir;
        const std::string cal = dir.file("x.bin");
        std::vector<std::string> args = {"--sim", "distance=600,reflectivity=0.02,xtalk=10", "calibrate", "xtalk",
                                         "--save", cal};
        if (*no_check != '\0') args.push_back(no_check);
        const Result r = run_tool(args);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        // Only the leading digits are matched, which leaves room for noise: any reading from 600
        // to 609 fits.
        EXPECT_TRUE(contains(r.err, "rq57: crosstalk calibration refused: the target reads 60")) << r.err;
        EXPECT_TRUE(contains(r.err, "needs it at 800 mm within 6.0 mm")) << r.err;
        EXPECT_TRUE(contains(r.err, cal + " was not written")) << r.err;
        EXPECT_FALSE(contains(r.out, "success")) << r.out;
        // Looks at the whole directory, so a partial or temporary file left behind fails the test
        // too.
        EXPECT_TRUE(dir.entries().empty());
    }
}

TEST(CalibrateChecked, FactoryOnAStationSavesOneBlockOfAllThreeSteps) {
    TempDir dir;
    const std::string cal = dir.file("factory.bin");
    const Result r = factory_on_station("150:800/0.01:800", cal);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "factory calibration: all 3 steps passed")) << r.out;
    EXPECT_EQ(dir.entries().size(), 1u);
    const std::string block = read_file(cal);
    // Must stop the test on a wrong size, because the offsets read below reach byte 59.
    ASSERT_EQ(block.size(), 96u);
    // The field holds 24 x 150 x 2 / 10 = 720.
    EXPECT_EQ(u16(block, 10), 720u) << "box of 150 mm at 24 MHz";
    // The value spans four bytes, so both halfwords are combined: it counts as present if either
    // is nonzero.
    EXPECT_NE(u16(block, 56) | u16(block, 58), 0) << "the crosstalk step's value";
    // The saved block is one the tool loads without --force.
    const Result load = run_tool({"--sim", "calib", "load", cal});
    EXPECT_EQ(load.exit_code, 0) << load.err;
}

TEST(CalibrateChecked, FactoryWithAMisplacedStepSavesNothing) {
    TempDir dir;
    const std::string cal = dir.file("factory.bin");
    // Only the third set-up differs from the passing station, 700 instead of 800. The failure
    // therefore comes after two steps have run, and their results must not be saved either.
    const Result r = factory_on_station("150:800/0.01:700", cal);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "factory step 3")) << r.err;
    EXPECT_TRUE(contains(r.err, "the block from before is in force")) << r.err;
    EXPECT_TRUE(dir.entries().empty());
}

TEST(CalibLoadChecked, GarbageBlockIsRefusedNamingTheFieldUnlessForced) {
    TempDir dir;
    const std::string cal = dir.file("garbage.bin");
    // Exactly the size of a real block, so the refusal has to come from the contents and not from
    // the length check.
    std::string garbage(96, '\0');
    // The cast keeps the low byte of each product. Bytes 0 and 1 become 0x5A and 0x7F, so the
    // first halfword is 0x7F5A, or 32602, the number the refusal must name as Steplsb.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(0x5A ^ (i * 37));
    write_file(cal, garbage);

    const Result refused = run_tool({"--sim", "calib", "load", cal});
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_TRUE(contains(refused.err, "Steplsb is " + std::to_string(u16(garbage, 0)))) << refused.err;
    EXPECT_TRUE(contains(refused.err, "nothing was sent")) << refused.err;
    EXPECT_FALSE(contains(refused.out, "sent to the sensor")) << refused.out;

    // Same file and same sensor options, so `--force` alone accounts for the different outcome.
    const Result forced = run_tool({"--sim", "--force", "calib", "load", cal});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_TRUE(contains(forced.out, "sent to the sensor")) << forced.out;
}

}  // namespace

// commands_test.cpp - info, temp, otp, regs, demo; exit codes and one-line
// messages for what goes wrong.
#include <gtest/gtest.h>

#include "tool_runner.h"

using namespace clitest;

namespace {
bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }
}  // namespace

TEST(Info, ShowsIdentificationFrequencyModeAndBlockSummary) {
    const Result r = run_tool({"info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "sensor          the virtual RQ57, address 0x55")) << r.out;
    EXPECT_TRUE(contains(r.out, "firmware        ")) << r.out;
    EXPECT_TRUE(contains(r.out, "OTP id          0x")) << r.out;
    EXPECT_TRUE(contains(r.out, "modulation      24 MHz (unambiguous range 6250 mm)")) << r.out;
    EXPECT_TRUE(contains(r.out, "range mode      0x02 (single-shot)")) << r.out;
    EXPECT_TRUE(contains(r.out, "box length      720 raw (150.0 mm)")) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(Info, FollowsTheOtpFrequencyCode) {
    const struct { const char *scene, *line; } cases[] = {
        {"freq=12", "modulation      12 MHz (unambiguous range 12500 mm)"},
        {"freq=18", "modulation      18 MHz (unambiguous range 8333 mm)"},
        {"freq=36", "modulation      36 MHz (unambiguous range 4166 mm)"},
    };
    for (const auto &c : cases) {
        const Result r = run_tool({"--sim", c.scene, "info"});
        EXPECT_EQ(r.exit_code, 0) << c.scene;
        EXPECT_TRUE(contains(r.out, c.line)) << c.scene << "\n" << r.out;
    }
}

TEST(Info, BlankFrequencyCodeShowsWhatThereIsAndFails) {
    const Result r = run_tool({"--sim", "fault=otp_blank_freq", "info"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "modulation      none: OTP frequency code 0 is not 1..4")) << r.out;
    EXPECT_EQ(r.err, "rq57: OTP holds no valid modulation frequency code; the sensor was not configured\n");
    // Commands that range refuse at once.
    const Result range = run_tool({"--sim", "fault=otp_blank_freq", "range", "-n", "1"});
    EXPECT_EQ(range.exit_code, 1);
    EXPECT_TRUE(contains(range.err, "no valid modulation frequency code")) << range.err;
    EXPECT_TRUE(range.out.empty());
}

TEST(Temp, ReportsTheChipWordAndTheConvertedTemperature) {
    for (const char *t : {"25", "47.5"}) {
        const Result r = run_tool({"--sim", std::string("temperature=") + t, "temp"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "chip temperature word (direct 0x47)   ")) << r.out;
        const auto at = r.out.find("temperature (TOF codes)");
        ASSERT_NE(at, std::string::npos) << r.out;
        const double shown = std::stod(r.out.substr(r.out.find_first_of("0123456789", at)));
        EXPECT_NEAR(shown, std::stod(t), 0.5) << r.out;
    }
}

TEST(Otp, PrintsTheLibrarysDump) {
    const Result r = run_tool({"otp"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "*************OTP Data**************\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "pcalib_data->calib_box_len = 720;\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "pcalib_data->drnu[15] = 0;\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "*************OTP Data end**************\r\n"));
}

TEST(Regs, GetSetAndDumpDirectAndTofRegisters) {
    const Result boot = run_tool({"regs", "get", "0x20"});
    ASSERT_EQ(boot.exit_code, 0) << boot.err;
    EXPECT_EQ(boot.out, "0x01\n");
    // Decimal works as well as hex; TOF 0x87 holds the core's frequency only
    // after configuration, which `regs` does not run.
    EXPECT_EQ(run_tool({"regs", "get", "32"}).out, "0x01\n");

    TempDir dir;
    const std::string trace = dir.file("trace");
    const Result set = run_tool({"--trace", trace, "regs", "set", "0x3e", "1"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_TRUE(contains(read_file(trace), " W 55 3e 01")) << read_file(trace);
    const Result tof = run_tool({"--trace", trace, "regs", "set", "--tof", "0x89", "0x05"});
    ASSERT_EQ(tof.exit_code, 0) << tof.err;
    const std::string t = read_file(trace);
    EXPECT_LT(t.find(" W 55 4f 89"), t.find(" W 55 50 05")) << "mailbox address, then data";

    const Result dump = run_tool({"regs", "dump"});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const auto lines = lines_of(dump.out);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[3].substr(0, 6), "20: 01") << lines[3];
    EXPECT_EQ(run_tool({"regs", "dump", "--tof"}).exit_code, 0);
}

TEST(Regs, FailedAccessAndBadNumbersAreReported) {
    const Result mailbox = run_tool({"--sim", "fault=mailbox_never", "regs", "get", "--tof", "0x87"});
    EXPECT_EQ(mailbox.exit_code, 1);
    EXPECT_EQ(mailbox.err,
              "rq57: reading TOF 0x87 failed: the sensor's mailbox or OTP gave no data in time, or a fit failed (-1)\n");
    for (const char *bad : {"256", "-1", "0x", "twelve"}) {
        const Result r = run_tool({"regs", "get", bad});
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

TEST(Bus, NodeThatDoesNotExistFailsAtOnceNamingIt) {
    const Result r = run_tool({"--bus", "97", "info"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "rq57: /dev/i2c-97: No such file or directory\n");
    EXPECT_TRUE(r.out.empty());
    EXPECT_LT(r.seconds, 1.0) << "no boot probe on a node that is not there";
}

TEST(Errors, EveryFailureIsOneLineOnStderrWithANonZeroStatus) {
    const struct { std::vector<std::string> args; int code; const char *message; } cases[] = {
        {{}, 2, "rq57: A subcommand is required"},
        {{"range", "--format", "xml"}, 2, "rq57: --format: xml not in {text,csv,json}"},
        {{"--sim", "colour=red", "info"}, 2, "rq57: --sim: unknown scene key 'colour'"},
        {{"--bus", "1", "--sim", "info"}, 2, "rq57: --bus excludes --sim"},
        {{"--addr", "0x80", "info"}, 2, "rq57: --addr: '0x80' is not a number from 0 to 127"},
        {{"--bus", "1", "demo"}, 2, "rq57: demo runs on the virtual RQ57 only; leave out --bus"},
        {{"--sim", "fault=never_boot", "info"}, 1,
         "rq57: no RQ57 booted at 0x55 on the virtual RQ57 (direct register 0x20 never read 1 in 2000 probes)"},
        {{"--addr", "0x29", "temp"}, 1, "rq57: no RQ57 booted at 0x29 on the virtual RQ57"},
    };
    for (const auto &c : cases) {
        const Result r = run_tool(c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.message;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
}

TEST(Help, DocumentsEverySceneKey) {
    const Result r = run_tool({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char *key : {"distance", "reflectivity", "ambient", "xtalk", "temperature", "dist_noise", "seed",
                            "fault", "fail_rate", "drop_ms"})
        EXPECT_TRUE(contains(r.out, "\n  " + std::string(key) + " ")) << key;
    for (const char *cmd : {"info", "range", "calibrate", "calib", "temp", "otp", "regs", "demo"})
        EXPECT_TRUE(contains(r.out, "  " + std::string(cmd) + " ")) << cmd;
}

TEST(Demo, RunsTheWholeDriverAndShowsCalibrationHelping) {
    const Result r = run_tool({"demo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(r.seconds, 30.0);
    for (const char *part : {"== 1. bring-up", "== 2. a target moving away", "== 4. factory calibration",
                             "DRNU calibration: success", "crosstalk calibration: success",
                             "step-LSB calibration: success", "== 5. ranging error before and after"})
        EXPECT_TRUE(contains(r.out, part)) << part;
    EXPECT_TRUE(contains(r.err, "drnu: sweep step 16/16")) << "progress on stderr";
    // "largest error: 22.1 mm before, 13.6 mm after calibration"
    const auto at = r.out.find("largest error: ");
    ASSERT_NE(at, std::string::npos);
    const double before = std::stod(r.out.substr(at + 15));
    const double after = std::stod(r.out.substr(r.out.find("before, ", at) + 8));
    EXPECT_LT(after, before * 0.75) << r.out.substr(at);
}

// scan_test.cpp - rq57 scan on the virtual RQ57 and on /dev/i2c-N through the
// i2c-dev emulation: every address that answers, told apart as an RQ57 or not.
#include <gtest/gtest.h>

#include <cerrno>

#include "tool_runner.h"

using namespace clitest;

namespace {

TEST(Scan, ListsWhatAnswersAndWhatItIs) {
    const struct {
        std::vector<std::string> args;
        Env env;
        const char *out;
    } cases[] = {
        {{"scan"}, {}, "the virtual RQ57\n  0x55  RQ57, firmware 2.21, modulation 24 MHz\n"},
        {{"--sim", "addr=0x29,freq=18", "scan"}, {}, "the virtual RQ57\n  0x29  RQ57, firmware 2.21, modulation 18 MHz\n"},
        {{"--sim", "fault=never_boot", "scan"}, {}, "the virtual RQ57\n  0x55  not an RQ57 (direct 0x20 reads 0x00)\n"},
        {{"--bus", "1", "scan"}, emulation("addr=0x77,freq=36"), "/dev/i2c-1\n  0x77  RQ57, firmware 2.21, modulation 36 MHz\n"},
        {{"--bus", "1", "scan"}, emulation("drop_ms=0"), "/dev/i2c-1\n  nothing answers from 0x08 to 0x77\n"},
    };
    for (const auto &c : cases) {
        const Result r = run_tool(c.args, c.env);
        EXPECT_EQ(r.exit_code, 0) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");  // no transport line for each address that is absent
    }
}

TEST(Scan, ABusThatIsNoAdapterOrAnAddressIsRefused) {
    Env not_adapter = emulation("distance=800");
    not_adapter["RQ57_SIM_IOCTL_FAIL"] = "all";
    not_adapter["RQ57_SIM_IOCTL_ERRNO"] = std::to_string(ENOTTY);
    const Result bus = run_tool({"--bus", "1", "scan"}, not_adapter);
    EXPECT_EQ(bus.exit_code, 1);
    EXPECT_EQ(bus.err, "rq57: /dev/i2c-1 is not an I2C adapter (Inappropriate ioctl for device)\n");
    EXPECT_EQ(bus.out, "");
    const Result addr = run_tool({"--addr", "0x56", "scan"});
    EXPECT_EQ(addr.exit_code, 2);
    EXPECT_EQ(addr.err, "rq57: --addr does not apply to scan: it looks at every address\n");
}

// i2cdetect and the scan see the same bus.
TEST(Scan, AgreesWithI2cdetect) {
    if (system("command -v i2cdetect > /dev/null") != 0) GTEST_SKIP() << "i2cdetect is not installed";
    // A sanitizer build's emulation runs under a program built without it.
    const Env env{{"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    const Result detect = run_tool({"sim", "--sim", "addr=0x3a", "--", "i2cdetect", "-y", "1"}, env);
    ASSERT_EQ(detect.exit_code, 0) << detect.err;
    EXPECT_TRUE(contains(detect.out, "30: -- -- -- -- -- -- -- -- -- -- 3a --")) << detect.out;
    const Result scan = run_tool({"sim", "--sim", "addr=0x3a", "--", RQ57_TOOL_PATH, "--bus", "1", "scan"}, env);
    EXPECT_EQ(scan.out, "/dev/i2c-1\n  0x3a  RQ57, firmware 2.21, modulation 24 MHz\n") << scan.err;
}

}  // namespace

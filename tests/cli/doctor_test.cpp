// doctor_test.cpp - rq57 doctor on the i2c-dev emulation, each problem of a
// first bring-up made real: it names the one that is there, with what mends
// it, and exits 0 only when all is well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "tool_runner.h"

using namespace clitest;

namespace {

Env with(Env env, const std::string &name, const std::string &value) {
    env[name] = value;
    return env;
}

// The checks of a JSON report by name (the last of each name).
std::map<std::string, nlohmann::json> checks_of(const std::string &out) {
    std::map<std::string, nlohmann::json> by_name;
    const nlohmann::json report = nlohmann::json::parse(out);
    for (const auto &c : report["checks"]) by_name[c["check"].get<std::string>()] = c;
    return by_name;
}

}  // namespace

TEST(Doctor, AHealthySensorPassesEveryCheckInOrder) {
    const Result r = run_tool({"doctor"}, emulation("distance=800"));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    std::vector<std::string> names;
    for (const std::string &l : lines)
        if (l.rfind("  ok    ", 0) == 0) names.push_back(l.substr(8, l.find(' ', 8) - 8));
    EXPECT_EQ(names, (std::vector<std::string>{"i2c-dev", "permission", "functionality", "addresses", "boot",
                                               "identification", "temperature", "readings"}))
        << r.out;
    EXPECT_TRUE(contains(r.out, "answering: 0x55")) << r.out;
    EXPECT_TRUE(contains(r.out, "modulation 24 MHz")) << r.out;
    EXPECT_EQ(lines.back(), "all is well");

    const Result json = run_tool({"doctor", "--bus", "1", "--format", "json"}, emulation("distance=800"));
    EXPECT_EQ(json.exit_code, 0) << json.err;
    const auto report = nlohmann::json::parse(json.out);
    EXPECT_TRUE(report["ok"].get<bool>());
    for (const auto &c : report["checks"]) {
        EXPECT_TRUE(c["ok"].get<bool>()) << c.dump();
        EXPECT_TRUE(c["fix"].is_null()) << c.dump();
        EXPECT_EQ(c["bus"], "/dev/i2c-1") << c.dump();
    }

    // The way a newcomer tries it without a board.
    const Result sim = run_tool({"sim", "--", RQ57_TOOL_PATH, "doctor"}, {{"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(sim.exit_code, 0) << sim.out << sim.err;

    // Each bus of a list, the sensor's checks on each.
    const Result two = run_tool({"doctor", "--bus", "1,3", "--format", "json"}, emulation("distance=800", "1,3"));
    EXPECT_EQ(two.exit_code, 0) << two.out << two.err;
    std::map<std::string, unsigned> readings;
    const nlohmann::json two_report = nlohmann::json::parse(two.out);
    for (const auto &c : two_report["checks"])
        if (c["check"] == "readings") ++readings[c["bus"].get<std::string>()];
    EXPECT_EQ(readings, (std::map<std::string, unsigned>{{"/dev/i2c-1", 1}, {"/dev/i2c-3", 1}}));
}

// Each problem fails the check it belongs to, names what is wrong and how to
// mend it, and stops the checks that depend on it.
TEST(Doctor, EachProblemIsNamedWithItsMend) {
    const Env healthy = emulation("distance=800");
    const struct {
        const char *problem;
        std::vector<std::string> args;
        Env env;
        const char *check, *detail, *fix;
    } cases[] = {
        {"node missing", {"doctor", "--bus", "3"}, healthy, "i2c-dev", "/dev/i2c-3 does not exist; there are /dev/i2c-1",
         "rq57 doctor"},
        {"permission refused", {"doctor", "--bus", "1"}, with(healthy, "RQ57_SIM_OPEN_ERRNO", "13"), "permission",
         "/dev/i2c-1: permission denied", "read-write access to /dev/i2c-1"},
        {"sensor at another address", {"doctor", "--bus", "1"}, emulation("addr=0x29"), "addresses",
         "answering: 0x29; nothing at 0x55, but an RQ57 answers at 0x29", "rq57 --bus 1 --addr 0x29 doctor"},
        {"never boots", {"doctor", "--bus", "1"}, emulation("fault=never_boot"), "boot",
         "no RQ57 booted at 0x55 on /dev/i2c-1", "power the sensor off and on again"},
        {"blank frequency code", {"doctor", "--bus", "1"}, emulation("fault=otp_blank_freq"), "frequency",
         "OTP holds no valid modulation frequency code", "replace the sensor"},
        {"no RQ57 on any bus", {"doctor"}, emulation("addr=0x10,fault=never_boot"), "sensor",
         "no RQ57 answers at 0x55 on any bus", "check the sensor's supply"},
    };
    for (const auto &c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"--format", "json"});
        const Result r = run_tool(args, c.env);
        EXPECT_EQ(r.exit_code, 1) << c.problem << "\n" << r.out << r.err;
        const auto report = nlohmann::json::parse(r.out);
        EXPECT_FALSE(report["ok"].get<bool>()) << c.problem;
        const auto checks = checks_of(r.out);
        ASSERT_TRUE(checks.count(c.check)) << c.problem << "\n" << r.out;
        const auto &failed = checks.at(c.check);
        EXPECT_FALSE(failed["ok"].get<bool>()) << c.problem << "\n" << r.out;
        EXPECT_TRUE(contains(failed["detail"].get<std::string>(), c.detail)) << c.problem << "\n" << failed.dump();
        EXPECT_TRUE(contains(failed["fix"].get<std::string>(), c.fix)) << c.problem << "\n" << failed.dump();
        // Nothing after the failed check is claimed ok.
        EXPECT_FALSE(checks.count("readings") && checks.at("readings")["ok"].get<bool>()) << c.problem;
    }
}

TEST(Doctor, WithoutNodesItSaysHowToGetThem) {
    // No emulation: this machine has no /dev/i2c-* (the test skips on one that has).
    if (std::system("ls /dev/i2c-* >/dev/null 2>&1") == 0) GTEST_SKIP() << "this machine has I2C buses";
    const Result r = run_tool({"doctor"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "FAIL  i2c-dev")) << r.out;
    EXPECT_TRUE(contains(r.out, "modprobe i2c-dev") || contains(r.out, "device tree")) << r.out;
}

TEST(Doctor, RefusesTheVirtualSensorAndCsv) {
    const Result sim = run_tool({"--sim", "distance=500", "doctor"});
    EXPECT_EQ(sim.exit_code, 2);
    EXPECT_EQ(sim.err, "rq57: doctor looks at the I2C buses; on the virtual RQ57: rq57 sim -- rq57 doctor\n");
    const Result csv = run_tool({"doctor", "--format", "csv"});
    EXPECT_EQ(csv.exit_code, 2);
    const Result addrs = run_tool({"doctor", "--addr", "0x55,0x56"});
    EXPECT_EQ(addrs.exit_code, 2);
    EXPECT_EQ(addrs.err, "rq57: doctor looks for one address: --addr 0x55 (each bus of --bus N,N,... is looked at)\n");
}

// bus_test.cpp - the tool on /dev/i2c-N through the i2c-dev emulation: what a
// real bus does wrong (a missing node, an address nobody acknowledges, a node
// that is no I2C adapter, a lost transfer) told in one line with the cause,
// never as a reading, and never thousands of log lines.
#include <gtest/gtest.h>

#include <cerrno>

#include "tool_runner.h"

using namespace clitest;

namespace {

Env failing(const std::string &requests, int err = 0, const std::string &scene = "distance=800") {
    Env e = emulation(scene);
    e["RQ57_SIM_IOCTL_FAIL"] = requests;
    if (err != 0) e["RQ57_SIM_IOCTL_ERRNO"] = std::to_string(err);
    return e;
}

unsigned rdwr_count(const std::string &trace) {
    unsigned n = 0;
    for (const auto &line : lines_of(trace))
        if (contains(line, " rdwr ")) ++n;
    return n;
}

}  // namespace

TEST(Bus, NodeThatDoesNotExistFailsAtOnceNamingIt) {
    const Result r = run_tool({"--bus", "97", "info"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "rq57: /dev/i2c-97: No such file or directory\n");
    EXPECT_TRUE(r.out.empty());
    // A wrong bus first, then the right one: each run stands on its own.
    const Env env = emulation("distance=700", "1");
    EXPECT_EQ(run_tool({"--bus", "7", "range", "-n", "1"}, env).exit_code, 1);
    const Result right = run_tool({"--bus", "1", "range", "-n", "2", "--format", "csv"}, env);
    EXPECT_EQ(right.exit_code, 0) << right.err;
    EXPECT_EQ(lines_of(right.out).size(), 3u);
}

// How the boot probe ends on each kind of bus failure: one line with the
// cause, and only the transfers the cause allows.
TEST(Bus, BootProbeFailuresAreOneLineNamingTheCause) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        Env env;
        const char *message;
        unsigned max_transfers;
    } cases[] = {
        // Nobody acknowledges: probed within the bound, as a booting sensor may not answer yet.
        {"wrong address", {"--bus", "1", "--addr", "0x29", "info"}, emulation("distance=800"),
         "rq57: no device acknowledges at 0x29 on /dev/i2c-1 (2000 probes: No such device or address)", 2000},
        // No retry can mend these: the probe stops at the first.
        {"not an adapter", {"--bus", "1", "info"}, failing("all", ENOTTY),
         "rq57: /dev/i2c-1 is not an I2C adapter (Inappropriate ioctl for device)", 1},
        {"bad descriptor", {"--bus", "1", "info"}, failing("all", EBADF),
         "rq57: /dev/i2c-1: no open descriptor (Bad file descriptor)", 1},
    };
    for (const auto &c : cases) {
        TempDir dir;
        Env env = c.env;
        env["RQ57_SIM_TRACE"] = dir.file("t");
        const Result r = run_tool(c.args, env);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.err, std::string(c.message) + "\n") << c.name;
        EXPECT_TRUE(r.out.empty());
        const unsigned transfers = rdwr_count(read_file(dir.file("t")));
        EXPECT_LE(transfers, c.max_transfers) << c.name;
        EXPECT_GE(transfers, 1u) << c.name;
    }
}

// One lost transfer anywhere in bring-up (an OTP address write, a read in the
// middle of configuration) is a failed bring-up, never a sensor that ranges
// on a wrong frequency or wrong settings: exit 1, no readings.
TEST(Bus, ALostTransferDuringBringUpIsNeverAReading) {
    TempDir dir;
    Env probe = emulation("distance=800");
    probe["RQ57_SIM_TRACE"] = dir.file("t");
    ASSERT_EQ(run_tool({"--bus", "1", "range", "-n", "1"}, probe).exit_code, 0);
    const unsigned total = rdwr_count(read_file(dir.file("t")));
    ASSERT_GT(total, 100u);
    unsigned failed = 0, ran = 0;
    // Every transfer of bring-up and the one sample, one at a time.
    for (unsigned at = 0; at < total; ++at) {
        const Result r = run_tool({"--bus", "1", "range", "-n", "1", "--format", "csv"}, failing(std::to_string(at)));
        const auto rows = lines_of(r.out);
        if (r.exit_code != 0) {
            ++failed;
            EXPECT_EQ(r.exit_code, 1) << at;
            EXPECT_TRUE(r.out.empty()) << "transfer " << at << ":\n" << r.out;
            EXPECT_LE(lines_of(r.err).size(), 2u) << r.err;
            continue;
        }
        ++ran;
        ASSERT_EQ(rows.size(), 2u) << at;
        const auto f = csv_fields(rows[1]);
        ASSERT_EQ(f.size(), 6u);
        // A reading from a healthy bring-up: near the target, or a failure named as one.
        if (f[5] == "ok")
            EXPECT_NEAR(std::stod(f[2]), 800.0, 15.0) << "transfer " << at;
        else
            EXPECT_EQ(f[2], "") << "transfer " << at;
    }
    EXPECT_GT(failed, total / 2) << "bring-up is most of the transfers";
    EXPECT_GT(ran, 0u);
}

// A sensor that drops off the bus while ranging: the transport logs every
// failed transfer, the tool shows each distinct line once with a count.
TEST(Bus, TransportLogIsSummarisedNotRepeated) {
    const Result r = run_tool({"--bus", "1", "range", "-n", "8"}, failing("from=300", EIO));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto lines = lines_of(r.err);
    EXPECT_LE(lines.size(), 4u) << r.err;
    EXPECT_TRUE(contains(r.err, "rq57: the sensor stopped answering: 3 samples in a row failed")) << r.err;

    // Failures the run survives end with the transport's lines, each once.
    const Result some = run_tool({"--bus", "1", "range", "-n", "6"}, failing("290:330"));
    EXPECT_EQ(some.exit_code, 0) << some.err;
    for (const auto &line : lines_of(some.err))
        if (contains(line, "ioctl failed")) {
            EXPECT_EQ(line.rfind("rq57: /dev/i2c-1: ", 0), 0u) << line;
        }
    EXPECT_LE(lines_of(some.err).size(), 4u) << some.err;
}

// A second continuous run in one power cycle (a service restarted): 0x3D still
// reads continuous, so the mode setter sends nothing, and bring-up must start
// measuring itself.
TEST(Bus, SecondContinuousRunInOnePowerCycleRanges) {
    TempDir dir;
    std::string traces[2];
    for (int run = 0; run < 2; ++run) {
        Env env = emulation("distance=800");
        env["RQ57_SIM_SESSION"] = dir.file("session");  // one sensor, powered once, for both runs
        env["RQ57_SIM_TRACE"] = dir.file("t" + std::to_string(run));
        const Result r = run_tool({"--bus", "1", "range", "--continuous", "-n", "3", "--format", "csv"}, env);
        ASSERT_EQ(r.exit_code, 0) << "run " << run << "\n" << r.err;
        const auto rows = lines_of(r.out);
        ASSERT_EQ(rows.size(), 4u);
        for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(csv_fields(rows[i])[5], "ok") << "run " << run;
        traces[run] = read_file(dir.file("t" + std::to_string(run)));
    }
    // Range mode 0x03 written in the first run only; the second starts measuring (0x3E bit 0).
    EXPECT_TRUE(contains(traces[0], "[55 0000 2 3d03]")) << traces[0];
    EXPECT_FALSE(contains(traces[1], "[55 0000 2 3d03]"));
    EXPECT_TRUE(contains(traces[1], "[55 0000 2 3e01]"));
}

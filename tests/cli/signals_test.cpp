// signals_test.cpp - stop signals and a closed pipe end `range` cleanly with
// the sensor left idle; a signal during a calibration ends it at once, the
// sensor is put back as it was, and nothing is saved.
#include <gtest/gtest.h>

#include <signal.h>

#include "tool_runner.h"

using namespace clitest;

namespace {

// The last value written to direct 0x3E, the measurement control (bit 0 runs).
int last_meas_ctrl(const std::string &trace) {
    const auto w = trace_writes(trace, 0x3e);
    return w.empty() ? -1 : static_cast<int>(w.back());
}

// Steplsb of the sensor's block as it comes.
unsigned factory_steplsb() {
    TempDir dir;
    EXPECT_EQ(run_tool({"calib", "save", dir.file("b")}).exit_code, 0);
    const std::string b = read_file(dir.file("b"));
    return b.size() == 96 ? static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 : 0;
}

}  // namespace

TEST(Signals, EachStopSignalEndsRangeCleanlyAndStopsMeasuring) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const char *name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        TempDir dir;
        const Result r = run_and_signal(
            {"--trace", dir.file("t"), "--sim", "distance=500", "range", "--fast", "--continuous", "--format", "csv"}, 30, sig);
        EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.err;
        const auto rows = lines_of(r.out);
        ASSERT_GE(rows.size(), 30u);
        // The summary counts exactly the rows that were printed (the header aside).
        EXPECT_TRUE(contains(r.err, std::string("stopped by ") + name + "; " + std::to_string(rows.size() - 1) +
                                        " readings: mean"))
            << r.err;
        const std::string trace = read_file(dir.file("t"));
        EXPECT_EQ(last_meas_ctrl(trace) & 1, 0) << name << ": measurement stopped";
    }
}

TEST(Signals, ClosedPipeEndsRangeCleanlyAndStopsMeasuring) {
    for (const char *format : {"text", "csv"}) {
        TempDir dir;
        const Result r = run_and_close_stdout(
            {"--trace", dir.file("t"), "range", "--fast", "--continuous", "--format", format}, 10);
        EXPECT_EQ(r.exit_code, 0) << format << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "stdout closed; ")) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(last_meas_ctrl(read_file(dir.file("t"))) & 1, 0) << format;
    }
}

// The signal comes while the DRNU sweep runs: the trace pipe is read up to the
// fourth DLL step and then left full, so the tool is still inside the sweep.
TEST(Signals, CalibrationIsAbandonedAndTheSensorPutBack) {
    for (int sig : {SIGINT, SIGTERM}) {
        TempDir dir;
        std::string trace;
        const Result r = run_and_signal_at_trace(
            {"--sim", "distance=150", "calibrate", "drnu", "--save", dir.file("cal.bin")}, dir.file("trace.fifo"),
            [](const std::string &t) { return dll_step_write(t, 3) != std::string::npos; }, sig, trace);
        EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("rq57: DRNU calibration stopped by ") +
                                        (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                        "; the sensor was put back as it was, nothing saved"))
            << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"trace.fifo"}) << "no block saved, no temporary file";

        // Once the signal came every access failed at once: the sweep never
        // reached its last DLL step. Then the block as it was went back
        // (Steplsb high byte first) and the single-shot range mode 0x02.
        EXPECT_EQ(dll_step_write(trace, 15), std::string::npos) << "the sweep ran on after the signal";
        const size_t signalled = dll_step_write(trace, 3);
        ASSERT_NE(signalled, std::string::npos);
        const std::string after = trace.substr(signalled);
        const auto steplsb_high = trace_writes(after, 0x42), steplsb_low = trace_writes(after, 0x41);
        ASSERT_FALSE(steplsb_low.empty());
        ASSERT_FALSE(steplsb_high.empty());
        EXPECT_EQ(steplsb_high.back() << 8 | steplsb_low.back(), factory_steplsb());
        const auto mode = trace_writes(after, 0x3d);
        ASSERT_FALSE(mode.empty()) << "range mode restored";
        EXPECT_EQ(mode.back(), 0x02u);
    }
}

// A stop signal during the bring-up before a save (a boot probe that runs its
// whole bound, past what the trace pipe holds) ends the tool with nothing
// beside the block's name: no temporary file, no block.
TEST(Signals, DuringTheBringUpOfASaveNoFileStaysBehind) {
    for (int sig : {SIGTERM, SIGHUP}) {
        for (const auto &cmd : {std::vector<std::string>{"--sim", "fault=never_boot", "calib", "save"},
                                std::vector<std::string>{"--sim", "fault=never_boot", "calibrate", "drnu", "--save"}}) {
            TempDir dir;
            std::string trace;
            auto args = cmd;
            args.push_back(dir.file("x.bin"));
            const Result r = run_and_signal_at_trace(
                args, dir.file("trace.fifo"), [](const std::string &t) { return t.size() > 2000; }, sig, trace);
            EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"trace.fifo"}) << cmd[0] << " " << sig;
        }
    }
}

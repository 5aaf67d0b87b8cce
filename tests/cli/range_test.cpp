// range_test.cpp - `rq57 range`: the three formats parsed back, the summary,
// Ctrl-C, the switches, and the same readings over the real transport path.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "tool_runner.h"

using namespace clitest;

namespace {

struct Row {
    long index;
    double time_s;
    std::string distance;  // a number, or a sentinel's name
    long amplitude, exposure;
};

std::vector<Row> parse_csv(const std::string &out) {
    const auto lines = lines_of(out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    EXPECT_EQ(lines[0], "index,time_s,distance_mm,amplitude,exposure_us");
    std::vector<Row> rows;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = csv_fields(lines[i]);
        EXPECT_EQ(f.size(), 5u) << lines[i];
        if (f.size() != 5) continue;
        rows.push_back(Row{std::stol(f[0]), std::stod(f[1]), f[2], std::stol(f[3]), std::stol(f[4])});
    }
    return rows;
}

bool is_number(const std::string &s) { return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])); }

// Mean of the rows that have a distance (a far target's first reading, at
// the starting exposure, may have none).
double mean_distance(const std::vector<Row> &rows) {
    double sum = 0;
    int n = 0;
    for (const auto &r : rows)
        if (is_number(r.distance)) {
            sum += std::stod(r.distance);
            ++n;
        }
    return n == 0 ? NAN : sum / n;
}

}  // namespace

TEST(Range, CsvHasHeaderAndOneRowPerReadingNearTheTarget) {
    const Result r = run_tool({"--sim", "distance=600,seed=4", "range", "-n", "50", "--format", "csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = parse_csv(r.out);
    ASSERT_EQ(rows.size(), 50u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].index, static_cast<long>(i));
        if (i > 0) {
            EXPECT_GT(rows[i].time_s, rows[i - 1].time_s) << "virtual time moves on";
        }
        const double mm = std::stod(rows[i].distance);
        EXPECT_NEAR(mm, 600.0, 15.0) << "row " << i;
        EXPECT_GT(rows[i].amplitude, 0);
        EXPECT_GE(rows[i].exposure, 3);
    }
    // The summary stays off stdout, so the CSV is all there is.
    EXPECT_NE(r.err.find("50 readings: mean"), std::string::npos) << r.err;
}

TEST(Range, JsonIsOneParseableObjectPerLine) {
    const Result r = run_tool({"--sim", "distance=1200", "range", "-n", "50", "--format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 50u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(j.at("index").get<long>(), static_cast<long>(i));
        EXPECT_TRUE(j.at("time_s").is_number());
        ASSERT_TRUE(j.at("distance_mm").is_number()) << lines[i];
        EXPECT_NEAR(j.at("distance_mm").get<double>(), 1200.0, 30.0);
        EXPECT_TRUE(j.at("amplitude").is_number());
        EXPECT_TRUE(j.at("exposure_us").is_number());
    }
}

TEST(Range, TextEndsWithTheSummaryOfTheReadingsShown) {
    const Result r = run_tool({"--sim", "distance=400", "range", "-n", "20"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 21u);
    double sum = 0;
    long lo = 1 << 30, hi = 0;
    for (size_t i = 0; i < 20; ++i) {
        const auto mm_at = lines[i].find(" mm");
        ASSERT_NE(mm_at, std::string::npos) << lines[i];
        const long mm = std::stol(lines[i].substr(lines[i].rfind(' ', mm_at - 1)));
        sum += mm;
        lo = std::min(lo, mm);
        hi = std::max(hi, mm);
    }
    char expected[120];
    std::snprintf(expected, sizeof expected, "20 readings: mean %.1f mm", sum / 20);
    EXPECT_NE(lines[20].find(expected), std::string::npos) << lines[20];
    EXPECT_NE(lines[20].find("min " + std::to_string(lo) + " mm, max " + std::to_string(hi) + " mm"),
              std::string::npos)
        << lines[20];
}

TEST(Range, SentinelsAreNamedInEveryFormat) {
    // A dark target far away gives no valid distance at any exposure.
    const std::vector<std::string> scene = {"--sim", "distance=6000,reflectivity=0.01"};
    auto args = scene;
    for (const char *a : {"range", "-n", "5", "--format", "csv"}) args.push_back(a);
    const Result csv = run_tool(args);
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    const auto rows = parse_csv(csv.out);
    ASSERT_EQ(rows.size(), 5u);
    for (const auto &row : rows) EXPECT_EQ(row.distance, "no_target");
    EXPECT_NE(csv.err.find("5 without a distance"), std::string::npos) << csv.err;

    args = scene;
    for (const char *a : {"range", "-n", "3", "--format", "json"}) args.push_back(a);
    const Result json = run_tool(args);
    for (const auto &line : lines_of(json.out))
        EXPECT_EQ(nlohmann::json::parse(line).at("distance_mm"), "no_target");

    // A bright target close by saturates the receiver at the starting exposure.
    const Result sat = run_tool({"--sim", "distance=60,reflectivity=1", "range", "-n", "1", "--no-ae"});
    EXPECT_NE(sat.out.find("saturated"), std::string::npos) << sat.out;
}

TEST(Range, NoAeKeepsTheExposure) {
    const Result fixed = run_tool({"--sim", "distance=300", "range", "-n", "10", "--no-ae", "--format", "csv"});
    ASSERT_EQ(fixed.exit_code, 0) << fixed.err;
    for (const auto &row : parse_csv(fixed.out)) EXPECT_EQ(row.exposure, 100) << "configuration's 100 us";

    const Result ae = run_tool({"--sim", "distance=1500", "range", "-n", "10", "--format", "csv"});
    const auto rows = parse_csv(ae.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(rows.back().exposure, 100) << "auto-exposure moves a far target's exposure";
}

TEST(Range, ContinuousModeStreamsToo) {
    const Result r = run_tool({"--sim", "distance=900", "range", "-n", "10", "--continuous", "--format", "csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = parse_csv(r.out);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_NEAR(mean_distance(rows), 900.0, 20.0);
}

TEST(Range, CtrlCEndsCleanlyWithASummary) {
    const Result r = run_and_interrupt({"--sim", "distance=500", "range", "--format", "csv"}, 30);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto rows = parse_csv(r.out);
    ASSERT_GE(rows.size(), 29u);
    // The summary counts exactly the rows that were printed.
    EXPECT_NE(r.err.find("interrupted; " + std::to_string(rows.size()) + " readings: mean"), std::string::npos)
        << r.err;
}

TEST(Range, CalibFileCorrectsCrosstalkUnlessNoXtalk) {
    TempDir dir;
    const std::string cal = dir.file("cal.bin");
    ASSERT_EQ(run_tool({"--sim", "distance=800,reflectivity=0.02,xtalk=300", "calibrate", "xtalk", "--save", cal})
                  .exit_code,
              0);
    // With the crosstalk value the far target reads closer to the truth.
    const std::vector<std::string> scene = {"--sim", "distance=2000,xtalk=300,seed=2"};
    auto error_of = [&](std::vector<std::string> extra) {
        auto args = scene;
        for (const char *a : {"range", "-n", "20", "--format", "csv"}) args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run_tool(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return std::fabs(mean_distance(parse_csv(r.out)) - 2000.0);
    };
    const double err_plain = error_of({});
    const double err_corrected = error_of({"--calib", cal});
    const double err_switched_off = error_of({"--calib", cal, "--no-xtalk"});
    EXPECT_GT(err_plain, 10.0) << "the cover glass pulls the reading in";
    EXPECT_LT(err_corrected, err_plain / 4) << err_plain << " vs " << err_corrected;
    EXPECT_NEAR(err_switched_off, err_plain, 2.0);
}

TEST(Range, CalibFileOfTheWrongSizeIsRefusedBeforeRanging) {
    TempDir dir;

    write_file(dir.file("short.bin"), std::string(95, '\0'));
    const Result bad = run_tool({"range", "-n", "3", "--calib", dir.file("short.bin")});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(bad.out.empty());
}

// The bridge's real transport over the i2c-dev emulation: the same command,
// the same kind of readings, and the monotonic clock in the time column.
TEST(Range, SameRangeOverTheRealTransportPath) {
    const Env env = {{"LD_PRELOAD", RQ57_I2CDEV_PRELOAD},
                     {"RQ57_SIM", "distance=650,seed=5"},
                     {"RQ57_SIM_BUS", "3"},
                     {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    const Result bus = run_tool({"--bus", "3", "range", "-n", "20", "--format", "csv"}, env);
    ASSERT_EQ(bus.exit_code, 0) << bus.err;
    const auto rows = parse_csv(bus.out);
    ASSERT_EQ(rows.size(), 20u);
    for (const auto &row : rows) EXPECT_NEAR(std::stod(row.distance), 650.0, 15.0);
    // Each read sleeps 1 ms in the transport, but the emulation makes that
    // virtual: a real clock shows far less than a sample's virtual 40 ms.
    EXPECT_LT(rows.back().time_s, 20 * 0.040);

    const Result sim = run_tool({"--sim", "distance=650,seed=5", "range", "-n", "20", "--format", "csv"});
    EXPECT_NEAR(mean_distance(parse_csv(sim.out)), mean_distance(rows), 5.0);

    // A bus the emulation does not have is refused at once, like a real one.
    const Result missing = run_tool({"--bus", "4", "range", "-n", "1"}, env);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "rq57: /dev/i2c-4: No such file or directory\n");
}

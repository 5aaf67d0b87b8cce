// range_test.cpp - `rq57 range`: the three formats parsed back with every
// reading's status, the summary over the readings with a distance only, a
// sensor that is gone, time stamps and the rate limit, the block kept across
// runs, and the same readings over the real transport path.
#include <gtest/gtest.h>

#include <ctime>

#include <cmath>
#include <nlohmann/json.hpp>

#include "tool_runner.h"

using namespace clitest;

namespace {

const char *const kCsvHeader = "index,time_s,distance_mm,amplitude,exposure_us,status";

struct Row {
    long index;
    double time_s;
    std::string distance;  // digits, or empty without a distance
    long amplitude, exposure;
    std::string status;
    std::string timestamp;
};

std::vector<Row> parse_csv(const std::string &out, const std::string &header = kCsvHeader) {
    const auto lines = lines_of(out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    EXPECT_EQ(lines[0], header);
    const size_t columns = csv_fields(header).size();
    std::vector<Row> rows;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = csv_fields(lines[i]);
        EXPECT_EQ(f.size(), columns) << lines[i];
        if (f.size() != columns) continue;
        rows.push_back(Row{std::stol(f[0]), std::stod(f[1]), f[2], std::stol(f[3]), std::stol(f[4]), f[5],
                           columns > 6 ? f[6] : ""});
    }
    return rows;
}

bool all_digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Mean of the rows that have a distance.
double mean_distance(const std::vector<Row> &rows) {
    double sum = 0;
    int n = 0;
    for (const auto &r : rows)
        if (!r.distance.empty()) {
            sum += std::stod(r.distance);
            ++n;
        }
    return n == 0 ? NAN : sum / n;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(Range, CsvHasHeaderStatusAndNumbersOnlyInTheDistanceColumn) {
    const Result r = run_tool({"--sim", "distance=600,seed=4", "range", "-n", "50", "--format", "csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = parse_csv(r.out);
    ASSERT_EQ(rows.size(), 50u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].index, static_cast<long>(i));
        if (i > 0) {
            EXPECT_GT(rows[i].time_s, rows[i - 1].time_s) << "virtual time moves on";
        }
        EXPECT_EQ(rows[i].status, "ok");
        ASSERT_TRUE(all_digits(rows[i].distance)) << rows[i].distance;
        EXPECT_NEAR(std::stod(rows[i].distance), 600.0, 15.0) << "row " << i;
        EXPECT_GT(rows[i].amplitude, 0);
    }
    // The summary stays off stdout, so the CSV is all there is.
    EXPECT_TRUE(contains(r.err, "50 readings: mean")) << r.err;
}

TEST(Range, JsonIsOneObjectPerLineWithStatusAndANullDistanceWithoutOne) {
    const Result r = run_tool({"--sim", "distance=1200", "range", "-n", "20", "--format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 20u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(j.at("index").get<long>(), static_cast<long>(i));
        EXPECT_TRUE(j.at("time_s").is_number());
        EXPECT_EQ(j.at("status"), "ok");
        ASSERT_TRUE(j.at("distance_mm").is_number()) << lines[i];
        EXPECT_NEAR(j.at("distance_mm").get<double>(), 1200.0, 30.0);
    }
    const Result none = run_tool({"--sim", "distance=6000,reflectivity=0.01", "range", "-n", "3", "--format", "json"});
    for (const auto &line : lines_of(none.out)) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j.at("status"), "no_target");
        EXPECT_TRUE(j.at("distance_mm").is_null()) << line;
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
    EXPECT_TRUE(contains(lines[20], expected)) << lines[20];
    EXPECT_TRUE(contains(lines[20], "min " + std::to_string(lo) + " mm, max " + std::to_string(hi) + " mm"))
        << lines[20];
}

// Each kind of reading without a distance, named in the status column, with
// an empty distance, and counted apart from the statistics.
TEST(Range, ReadingsWithoutADistanceAreNamedAndKeptOutOfTheStatistics) {
    const struct {
        std::vector<std::string> args;
        const char *status;
        const char *summary;
    } cases[] = {
        // A dark target far away gives no valid distance at any exposure.
        {{"--sim", "distance=6000,reflectivity=0.01", "range", "-n", "4"}, "no_target", "4 without a distance"},
        // A bright target close by saturates the receiver at the starting exposure.
        {{"--sim", "distance=60,reflectivity=1", "range", "-n", "2", "--no-ae"}, "saturated", "2 without a distance"},
        // A sample that never becomes ready is a failure, not a reading.
        {{"--sim", "fault=buf_never", "range", "-n", "2"}, "timeout", "2 failed"},
    };
    for (const auto &c : cases) {
        const Result r = run_tool(with(c.args, {"--format", "csv"}));
        const auto rows = parse_csv(r.out);
        ASSERT_FALSE(rows.empty()) << c.status;
        for (const auto &row : rows) {
            EXPECT_EQ(row.status, c.status);
            EXPECT_EQ(row.distance, "") << "no number without a distance";
        }
        EXPECT_TRUE(contains(r.err, "0 readings with a distance")) << r.err;
        EXPECT_TRUE(contains(r.err, c.summary)) << r.err;
    }
}

TEST(Range, FailedSamplesAreShownAndLeftOutOfTheMean) {
    // The distance word of the fourth sample (its first read of direct 0x22) is lost.
    const Result r = run_tool({"--sim", "distance=700,fail_read=0x22@4", "range", "-n", "6", "--format", "csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = parse_csv(r.out);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[3].status, "bus_error");
    EXPECT_EQ(rows[3].distance, "");
    EXPECT_EQ(rows[3].amplitude, 0);
    for (size_t i : {0u, 1u, 2u, 4u, 5u}) EXPECT_EQ(rows[i].status, "ok") << i;
    EXPECT_TRUE(contains(r.err, "5 readings: mean")) << r.err;
    EXPECT_TRUE(contains(r.err, ", 1 failed")) << r.err;
}

// A sensor that leaves the bus: a few failed readings, then status 1 and one
// line naming the cause; never a distance from a failed access.
TEST(Range, SensorThatIsGoneEndsTheRunWithTheCause) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        Env env;
        const char *cause;
    } cases[] = {
        {"virtual drop", {"--sim", "drop_ms=400", "range", "-n", "20", "--format", "csv"}, {}, "a bus transfer failed"},
        {"virtual stale buffer", {"--sim", "fault=buf_never", "range", "--fast", "--format", "csv"}, {},
         "the sensor delivered no sample in time"},
        {"i2c-dev drop", {"--bus", "1", "range", "-n", "20", "--format", "csv"}, emulation("drop_ms=700"),
         "No such device or address"},
    };
    for (const auto &c : cases) {
        const Result r = run_tool(c.args, c.env);
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
        const auto rows = parse_csv(r.out);
        ASSERT_GE(rows.size(), 3u) << c.name;
        for (size_t i = rows.size() - 3; i < rows.size(); ++i) {
            EXPECT_NE(rows[i].status, "ok") << c.name;
            EXPECT_EQ(rows[i].distance, "") << c.name;
        }
        const auto err = lines_of(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back().rfind("rq57: the sensor stopped answering: 3 samples in a row failed: ", 0), 0u)
            << c.name << "\n" << r.err;
        EXPECT_TRUE(contains(err.back(), c.cause)) << err.back();
        EXPECT_LE(err.size(), 4u) << "a summary and a cause, not a line per failed access:\n" << r.err;
    }
}

TEST(Range, TimestampsAreWallClockInIsoOrEpoch) {
    const time_t before = time(nullptr);
    const Result iso = run_tool({"range", "-n", "2", "--timestamp", "--format", "csv"});
    ASSERT_EQ(iso.exit_code, 0) << iso.err;
    const auto rows = parse_csv(iso.out, std::string(kCsvHeader) + ",timestamp");
    ASSERT_EQ(rows.size(), 2u);
    // 2026-12-18T18:37:28.123456Z
    ASSERT_EQ(rows[0].timestamp.size(), 27u) << rows[0].timestamp;
    EXPECT_EQ(rows[0].timestamp[10], 'T');
    EXPECT_EQ(rows[0].timestamp.back(), 'Z');
    char year[8];
    std::strftime(year, sizeof year, "%Y", gmtime(&before));
    EXPECT_EQ(rows[0].timestamp.substr(0, 4), year);

    const Result epoch = run_tool({"range", "-n", "1", "--timestamp=epoch", "--format", "json"});
    // The tool reads CLOCK_REALTIME; time() may lag it by a clock tick.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const double after = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    ASSERT_EQ(epoch.exit_code, 0) << epoch.err;
    const auto j = nlohmann::json::parse(lines_of(epoch.out).at(0));
    ASSERT_TRUE(j.at("timestamp").is_number()) << j.dump();
    const double at = j.at("timestamp").get<double>();
    // The reading was taken between the two clock reads, however long the runs took.
    EXPECT_GE(at, static_cast<double>(before));
    EXPECT_LE(at, after);

    const Result text = run_tool({"range", "-n", "1", "--timestamp=iso"});
    EXPECT_EQ(text.out.substr(0, 4), year) << text.out;
    EXPECT_EQ(run_tool({"range", "-n", "1", "--timestamp=local"}).exit_code, 2);
}

// Without a count the virtual sensor streams at its own rate: no reading comes
// earlier in real time, from before the tool started, than its virtual time.
// With --fast, or a count, it runs on virtual time (as every other test here).
TEST(Range, AnEndlessStreamOnTheVirtualSensorComesAtTheSensorsRate) {
    timespec launched{};
    clock_gettime(CLOCK_REALTIME, &launched);
    const double start = static_cast<double>(launched.tv_sec) + launched.tv_nsec / 1e9;
    const Result r = run_and_signal({"range", "--timestamp=epoch", "--format", "json"}, 6, 2 /* SIGINT */);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        EXPECT_GE(j["timestamp"].get<double>() - start, j["time_s"].get<double>() - 0.001)
            << "reading " << i << " came before its time";
    }
}

TEST(Range, IntervalSpacesTheReadingsOnVirtualTime) {
    const Result r = run_tool({"range", "-n", "5", "--interval", "250", "--format", "csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = parse_csv(r.out);
    ASSERT_EQ(rows.size(), 5u);
    // A reading takes about 50 ms; each starts 250 ms after the one before
    // (its time is when it was read, a few ms later).
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_NEAR(rows[i].time_s - rows[i - 1].time_s, 0.250, 0.005) << i;
    EXPECT_NEAR(rows[4].time_s - rows[0].time_s, 1.0, 0.005);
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

// The crosstalk value lives on the host: a saved block must come with every
// run, by --calib or by RQ57_CALIB.
TEST(Range, CalibBlockCorrectsCrosstalkInEveryRunThatNamesIt) {
    TempDir dir;
    const std::string cal = dir.file("cal.bin");
    ASSERT_EQ(run_tool({"--sim", "distance=800,reflectivity=0.01,xtalk=300", "calibrate", "xtalk", "--no-check", "--save", cal})
                  .exit_code,
              0);
    const std::vector<std::string> scene = {"--sim", "distance=2000,xtalk=300,seed=2"};
    auto error_of = [&](std::vector<std::string> extra, const Env &env = {}) {
        const Result r = run_tool(with(with(scene, {"range", "-n", "20", "--format", "csv"}), extra), env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return std::fabs(mean_distance(parse_csv(r.out)) - 2000.0);
    };
    const double err_plain = error_of({});
    const double err_corrected = error_of({"--calib", cal});
    const double err_from_env = error_of({}, {{"RQ57_CALIB", cal}});
    // --calib as a global option before the command does the same.
    const Result first = run_tool(with(with({"--calib", cal}, scene), {"range", "-n", "20", "--format", "csv"}));
    const double err_global_first = std::fabs(mean_distance(parse_csv(first.out)) - 2000.0);
    const double err_switched_off = error_of({"--calib", cal, "--no-xtalk"});
    EXPECT_GT(err_plain, 10.0) << "the cover glass pulls the reading in";
    EXPECT_LT(err_corrected, err_plain / 4) << err_plain << " vs " << err_corrected;
    EXPECT_DOUBLE_EQ(err_from_env, err_corrected);
    EXPECT_DOUBLE_EQ(err_global_first, err_corrected);
    EXPECT_NEAR(err_switched_off, err_plain, 2.0);

    // info and calib show say which block is in use.
    const Result info = run_tool({"info"}, {{"RQ57_CALIB", cal}});
    EXPECT_TRUE(contains(info.out, "calibration block from " + cal + " (RQ57_CALIB):")) << info.out;
    const Result show = run_tool({"calib", "show", "--calib", cal});
    EXPECT_TRUE(contains(show.out, "calibration block from " + cal + " (--calib)")) << show.out;
    EXPECT_TRUE(contains(run_tool({"info"}).out, "calibration block from the sensor:"));
}

TEST(Range, CalibFileOfTheWrongSizeIsRefusedBeforeAnyBusTraffic) {
    TempDir dir;
    write_file(dir.file("short.bin"), std::string(95, '\0'));
    const std::string trace = dir.file("t");
    const Result bad = run_tool({"--trace", trace, "range", "-n", "3", "--calib", dir.file("short.bin")});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(bad.out.empty());
    EXPECT_EQ(read_file(trace), "");
    const Result env = run_tool({"range", "-n", "3"}, {{"RQ57_CALIB", dir.file("short.bin")}});
    EXPECT_EQ(env.exit_code, 1);
    EXPECT_EQ(env.err.rfind("rq57: RQ57_CALIB: " + dir.file("short.bin") + ": 95 bytes", 0), 0u) << env.err;
}

// The real transport over the i2c-dev emulation: the same command, the same
// kind of readings.
TEST(Range, SameRangeOverTheRealTransportPath) {
    const Env env = emulation("distance=650,seed=5", "3");
    const Result bus = run_tool({"--bus", "3", "range", "-n", "20", "--format", "csv"}, env);
    ASSERT_EQ(bus.exit_code, 0) << bus.err;
    const auto rows = parse_csv(bus.out);
    ASSERT_EQ(rows.size(), 20u);
    for (const auto &row : rows) EXPECT_NEAR(std::stod(row.distance), 650.0, 15.0);
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i].time_s, rows[i - 1].time_s);

    const Result sim = run_tool({"--sim", "distance=650,seed=5", "range", "-n", "20", "--format", "csv"});
    EXPECT_NEAR(mean_distance(parse_csv(sim.out)), mean_distance(rows), 5.0);
}

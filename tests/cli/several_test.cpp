// several_test.cpp - several sensors in one run of the tool: every address
// given on every bus given, each giving the readings it gives alone, with its
// own block and its own failures; and the checked move to another address.
#include <gtest/gtest.h>

#include <cstdio>

#include "tool_runner.h"

using namespace clitest;

namespace {

// One virtual sensor and where it sits. Bus and address are kept apart from the scene so that the
// same sensor can be run among others or alone, with or without its bus named.
struct Placed {
    unsigned bus;
    unsigned addr;
    std::string scene;  // the sensor's own keys
};

// N sensors, each looking at its own target, on `buses` buses.
std::vector<Placed> sensors(unsigned n, unsigned buses) {
    std::vector<Placed> out;
    for (unsigned i = 0; i < n; ++i) {
        char scene[96];
        // Distance, seed and reflectivity vary with i, so a reading credited to the wrong sensor
        // shows up as a difference. For i = 7 the scene is distance=1350,seed=8,reflectivity=0.5;
        // the i % 5 keeps reflectivity to one digit, 0.3 to 0.7.
        std::snprintf(scene, sizeof scene, "distance=%u,seed=%u,reflectivity=0.%u", 300 + 150 * i, i + 1, 3 + i % 5);
        // Sensors are dealt to the buses in turn, and the address goes up once each bus has had
        // one. sensors(4, 2) gives bus 1 at 0x50, bus 3 at 0x50, bus 1 at 0x51, bus 3 at 0x51.
        // With n a multiple of buses, every bus holds the same addresses, which the tests rely on
        // when they give one address list for all buses.
        out.push_back(Placed{1 + (i % buses) * 2, 0x50 + i / buses, scene});
    }
    return out;
}

// Two lower-case digits, as the tool prints addresses; id_of needs the exact form to match the
// sensor column.
std::string hex(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

// Joins the sensors into one --sim value, with a semicolon between sensors and commas between
// keys. With name_bus, sensors(2, 2) starts
// "bus=1,addr=0x50,distance=300,seed=1,reflectivity=0.3;bus=3,addr=0x50,".
std::string scene_list(const std::vector<Placed> &placed, bool name_bus) {
    std::string list;
    for (const Placed &p : placed)
        list += (list.empty() ? "" : ";") + (name_bus ? "bus=" + std::to_string(p.bus) + "," : "") + "addr=" +
                hex(p.addr) + "," + p.scene;
    return list;
}

// The name the tool gives a virtual sensor when it reads several, such as virtual-3@0x50. It is
// the value of the first CSV column.
std::string id_of(const Placed &p) { return "virtual-" + std::to_string(p.bus) + "@" + hex(p.addr); }

// A sensor's CSV rows without the time column (the others' readings take time between them).
std::vector<std::string> rows_without_time(const std::string &csv, const std::string &sensor) {
    std::vector<std::string> rows;
    for (const std::string &line : lines_of(csv)) {
        std::vector<std::string> f = csv_fields(line);
        // A run with several sensors has a leading sensor column and a run with one has none.
        // Dropping that column after filtering on it brings both to the same layout; an empty name
        // means there is no such column. The header of a combined run goes here too, since its
        // first field is the word "sensor".
        if (!sensor.empty()) {
            if (f.front() != sensor) continue;
            f.erase(f.begin());
        }
        // The header of a single-sensor run, which has no sensor column to filter it out.
        if (f.front() == "index") continue;
        // By now index is field 0 and time_s field 1 in both layouts, so this must come after the
        // sensor column is gone.
        f.erase(f.begin() + 1);
        std::string row;
        for (const std::string &x : f) row += x + ",";
        rows.push_back(row);
    }
    return rows;
}

// Runs all sensors together, then each one alone with the same address and scene, and requires
// equal rows apart from time. Index, distance, amplitude, exposure and status must all agree, so
// any state leaking from one sensor to another fails the test.
TEST(Several, EachSensorReadsAsItDoesAlone) {
    const struct {
        unsigned n, buses;
    } cases[] = {{2, 1}, {4, 1}, {8, 1}, {2, 2}, {4, 2}, {8, 2}};
    for (const auto &c : cases) {
        const std::vector<Placed> placed = sensors(c.n, c.buses);
        std::string addrs;
        // Bus 1 alone supplies the list, because the other bus holds the same addresses and the
        // tool refuses an address listed twice.
        for (const Placed &p : placed)
            if (p.bus == 1) addrs += (addrs.empty() ? "" : ",") + hex(p.addr);
        const Result all = run_tool({"--sim", scene_list(placed, c.buses > 1), "--addr", addrs, "range", "-n", "4",
                                     "--format", "csv", "--continuous"});
        ASSERT_EQ(all.exit_code, 0) << c.n << " " << all.err;
        EXPECT_EQ(lines_of(all.out).front(), "sensor,index,time_s,distance_mm,amplitude,exposure_us,status");
        // One header for the whole run and four rows per sensor: 33 lines for eight sensors.
        EXPECT_EQ(lines_of(all.out).size(), 1 + 4 * c.n);
        for (const Placed &p : placed) {
            const Result alone = run_tool({"--sim", "addr=" + hex(p.addr) + "," + p.scene, "--addr", hex(p.addr),
                                           "range", "-n", "4", "--format", "csv", "--continuous"});
            ASSERT_EQ(alone.exit_code, 0) << alone.err;
            EXPECT_EQ(rows_without_time(all.out, id_of(p)), rows_without_time(alone.out, "")) << c.n << " " << id_of(p);
        }
    }
}

// A fault on one sensor fails its readings only; it ends, the others go on.
TEST(Several, AFaultOnOneSensorNeverMarksAnothers) {
    const std::string scenes = "addr=0x55,distance=800;addr=0x56,distance=300,fail_read=0x22@3+;addr=0x57,distance=500";
    const Result r = run_tool({"--sim", scenes, "--addr", "0x55,0x56,0x57", "range", "-n", "6", "--format", "json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.err).back(), "rq57: virtual-1@0x56: the sensor stopped answering: 3 samples in a row "
                                       "failed: a bus transfer failed: Input/output error");
    // Only lines that are not ok count as failed, and only for 0x56; its readings from before the
    // fault add to neither count. The two healthy sensors give 2 * 6 = 12 good lines, while 0x56
    // ends after three failures in a row instead of using up its six readings.
    unsigned failed = 0, good = 0;
    for (const std::string &line : lines_of(r.out)) {
        if (!contains(line, "\"sensor\":\"virtual-1@0x56\"")) {
            EXPECT_TRUE(contains(line, "\"status\":\"ok\"")) << line;
            ++good;
        } else if (!contains(line, "\"status\":\"ok\"")) {
            ++failed;
        }
    }
    EXPECT_EQ(good, 12u);
    EXPECT_EQ(failed, 3u);
}

// One block file per sensor, each made by and handed to its own sensor; a
// count that differs is refused before any bus traffic.
TEST(Several, EachSensorGetsItsOwnBlockFile) {
    TempDir dir;
    // Same distance, but only the second sensor has its seed set, so the two blocks differ and a
    // swapped or doubly written file can be told from the right one.
    const std::string two = "addr=0x55,distance=150;addr=0x56,distance=150,seed=9";
    const std::string a = dir.file("a.bin"), b = dir.file("b.bin");
    const Result made = run_tool({"--sim", two, "--addr", "0x55,0x56", "calibrate", "drnu", "--save", a + "," + b});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const Result alone = run_tool({"--sim", "distance=150,seed=9,addr=0x56", "--addr", "0x56", "calibrate", "drnu",
                                   "--save", dir.file("alone.bin")});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    // Equal to the block made alone shows that the first sensor's calibration left no mark on the
    // second's; the next check rules out that both files simply hold the same block.
    EXPECT_EQ(read_file(b), read_file(dir.file("alone.bin")));
    EXPECT_NE(read_file(a), read_file(b));
    // Handed back the other way round, each sensor holds the file named for it.
    const Result shown = run_tool({"--sim", two, "--addr", "0x55,0x56", "--calib", b + "," + a, "calib", "show"});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    // The second sensor's name splits the output, so each file name is looked for only in the part
    // that belongs to its sensor.
    const size_t second = shown.out.find("virtual-1@0x56");
    ASSERT_NE(second, std::string::npos) << shown.out;
    EXPECT_TRUE(contains(shown.out.substr(0, second), b + " (--calib)"));
    EXPECT_TRUE(contains(shown.out.substr(second), a + " (--calib)"));

    TempDir trace;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--calib", a, "info"}, {"calibrate", "drnu", "--save", a}}) {
        std::vector<std::string> full{"--sim", two, "--addr", "0x55,0x56", "--trace", trace.file("t")};
        full.insert(full.end(), args.begin(), args.end());
        const Result wrong = run_tool(full);
        EXPECT_EQ(wrong.exit_code, 2);
        EXPECT_EQ(wrong.err, "rq57: " + std::string(args[0] == "--calib" ? "--calib" : "--save") +
                                 " names 1 block file for 2 sensors: a block belongs to one sensor, so name one "
                                 "file per sensor, in their order\n");
        // The empty trace shows that the count was checked before either sensor was accessed.
        EXPECT_EQ(read_file(trace.file("t")), "");
    }
}

TEST(Several, CommandsNameTheSensorTheyWorkOn) {
    const std::string two = "addr=0x55,distance=800;addr=0x56,distance=300";
    const Result info = run_tool({"--sim", two, "--addr", "0x55,0x56", "info"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "sensor          virtual bus 1, address 0x55\n"));
    EXPECT_TRUE(contains(info.out, "sensor          virtual bus 1, address 0x56\n"));
    const Result temp = run_tool({"--sim", two, "--addr", "0x55,0x56", "temp"});
    EXPECT_EQ(lines_of(temp.out).front(), "virtual-1@0x55");
    EXPECT_TRUE(contains(temp.out, "\n\nvirtual-1@0x56\n")) << temp.out;
    const Result text = run_tool({"--sim", two, "--addr", "0x55,0x56", "range", "-n", "1"});
    // rfind with position 0 tests for a prefix. The second line of output is already the second
    // sensor's reading 0, so text rows have no header and the sensors take turns.
    EXPECT_EQ(lines_of(text.out).at(1).rfind("virtual-1@0x56       0 ", 0), 0u) << text.out;
    EXPECT_EQ(lines_of(text.out).back(), "virtual-1@0x56: 1 readings: mean 300.0 mm, std 0.0 mm, min 300 mm, max 300 mm");

    // All of these are usage errors with exit code 2. Duplicates are found by value and not by
    // spelling, so 01 repeats bus 1. Saving a block takes one sensor, although calib show accepts
    // several.
    const struct {
        std::vector<std::string> args;
        const char *err;
    } refused[] = {
        {{"--addr", "0x55,0x56", "regs", "get", "0x20"},
         "rq57: regs works on one sensor at a time: name one bus and one address\n"},
        {{"--addr", "0x55,0x56", "calib", "save", "x.bin"},
         "rq57: calib works on one sensor at a time: name one bus and one address\n"},
        {{"--addr", "0x55,0x55", "info"}, "rq57: --addr: 0x55 is listed twice\n"},
        {{"--addr", "0x55,,0x56", "info"}, "rq57: --addr: '0x55,,0x56' has an empty address in its list\n"},
        {{"--bus", "1,01", "info"}, "rq57: --bus: 1 is listed twice\n"},
    };
    for (const auto &c : refused) {
        const Result r = run_tool(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// Over the real transport: sensors on one emulated bus and on two, in turn
// and (continuous mode) each read by a thread of its own as its samples come.
TEST(Several, OneBusAndTwoBusesThroughTheTransport) {
    const std::vector<Placed> placed = sensors(4, 2);
    std::string list;
    for (const Placed &p : placed)
        list += (list.empty() ? "" : ";") + ("bus=" + std::to_string(p.bus)) + ",addr=" + hex(p.addr) + "," + p.scene;
    for (const char *mode : {"--continuous", "--fast"}) {
        const Result all = run_tool({"--bus", "1,3", "--addr", "0x50,0x51", "range", "-n", "4", "--format", "csv", mode},
                                    emulation(list, "1,3"));
        ASSERT_EQ(all.exit_code, 0) << all.err;
        for (const Placed &p : placed) {
            // The lone run is always on bus 1, even for a sensor that sat on bus 3, so the
            // readings must not depend on the bus number either.
            const Result alone = run_tool({"--bus", "1", "--addr", hex(p.addr), "range", "-n", "4", "--format", "csv", mode},
                                          emulation("addr=" + hex(p.addr) + "," + p.scene));
            const std::string id = "/dev/i2c-" + std::to_string(p.bus) + "@" + hex(p.addr);
            EXPECT_EQ(rows_without_time(all.out, id), rows_without_time(alone.out, "")) << mode << " " << id;
        }
    }
    // No address and no bus key here: the one scene is put on both buses, and each is read at
    // 0x55.
    const Result both = run_tool({"--bus", "1,3", "range", "-n", "3", "--format", "csv"}, emulation("distance=650", "1,3"));
    ASSERT_EQ(both.exit_code, 0) << both.err;
    const Result alone = run_tool({"--bus", "3", "range", "-n", "3", "--format", "csv"}, emulation("distance=650", "3"));
    EXPECT_EQ(rows_without_time(both.out, "/dev/i2c-3@0x55"), rows_without_time(alone.out, ""));
    const Result scan = run_tool({"--bus", "1,3", "scan"}, emulation("distance=650", "1,3"));
    EXPECT_EQ(scan.out, "/dev/i2c-1\n  0x55  RQ57, firmware 2.21, modulation 24 MHz\n\n"
                        "/dev/i2c-3\n  0x55  RQ57, firmware 2.21, modulation 24 MHz\n");
}

TEST(AddrSet, AMoveIsCheckedAndLastsOnTheBus) {
    const Env env{{"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    const std::string tool = RQ57_TOOL_PATH;
    // One shell under a single sim runs all the commands, because the new address has to outlast
    // the process that set it. grep -c counts lines, and 0x55 and 0x56 share a row of i2cdetect,
    // so the 1 alone does not prove that 0x55 is free; the scan, which lists only 0x56, does.
    const Result moved = run_tool({"sim", "--", "sh", "-c",
                                   tool + " --bus 1 addr set 0x56 && i2cdetect -y 1 | grep -c -- ' 5[56] ' ; " + tool +
                                       " --bus 1 scan"},
                                  env);
    EXPECT_EQ(moved.out, "the sensor at 0x55 on /dev/i2c-1 answers at 0x56 now, until it loses power\n1\n"
                         "/dev/i2c-1\n  0x56  RQ57, firmware 2.21, modulation 24 MHz\n")
        << moved.err;
    const Result detect = run_tool({"sim", "--", "sh", "-c", tool + " --bus 1 addr set 0x56 >/dev/null && i2cdetect -y 1"},
                                   env);
    // The whole row is compared, so 0x55 must show as absent as well as 0x56 as present.
    EXPECT_TRUE(contains(detect.out, "50: -- -- -- -- -- -- 56 --")) << detect.out;

    // Status 1 is for a refusal that depends on what the bus holds, here a target address already
    // taken; status 2 is for arguments that are wrong in themselves.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *err;
    } refused[] = {
        {{"--sim", "addr=0x55;addr=0x56", "addr", "set", "0x56"}, 1,
         "rq57: address change: another device answers at 0x56 on virtual bus 1\n"},
        {{"sim", "--sim", "addr=0x55;addr=0x56", "--", tool, "--bus", "1", "addr", "set", "0x56"}, 1,
         "rq57: address change: another device answers at 0x56 on /dev/i2c-1\n"},
        {{"addr", "set", "0x78"}, 2, "rq57: NEW: 0x78 is reserved on the I2C bus (0x08 to 0x77 unless --force)\n"},
        {{"--addr", "0x55,0x57", "addr", "set", "0x56"}, 2,
         "rq57: addr works on one sensor at a time: name one bus and one address\n"},
    };
    for (const auto &c : refused) {
        const Result r = run_tool(c.args, env);
        EXPECT_EQ(r.exit_code, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace

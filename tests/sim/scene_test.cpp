// The scene syntax, determinism and the injected faults.
#include <gtest/gtest.h>

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57sim/sim.h"

using namespace rq57sim;

// Turns scene texts into Scene values, formats them back, and runs sensors built from them to see
// that seeds and injected faults behave as the scene says. The parsing tests check the round trip
// from text to Scene to text; the fault tests step a sensor access by access, since a fault may
// pick its victim by counting accesses or by virtual time. run() plays a bring-up and five
// readings through the core and returns the trace, which same() compares for determinism. The
// table test takes its names from fault_table(), so a new entry is covered without a change here.
TEST(SimScene, ParsesEveryKindOfKey) {
    Scene s;
    std::string error;
    // Spaces around keys and values are accepted, a colon separates list items, a plus joins fault
    // names, and a repeated fault key adds to the earlier one instead of replacing it.
    ASSERT_TRUE(parse_scene(" distance=800 , reflectivity=0.4,xtalk=35,seed=7,addr=0x29,"
                            "fail_at=3:17,drop_ms=40,fault=gray_never+otp_busy,fault=garbage",
                            s, error))
        << error;
    EXPECT_EQ(s.distance_mm, 800.0);
    EXPECT_EQ(s.reflectivity, 0.4);
    EXPECT_EQ(s.xtalk, 35.0);
    EXPECT_EQ(s.seed, 7u);
    EXPECT_EQ(s.addr, 0x29);
    EXPECT_EQ(s.fail_at, (std::vector<uint64_t>{3, 17}));
    EXPECT_EQ(s.drop_us, 40000);
    EXPECT_TRUE(s.gray_never && s.otp_busy && s.garbage);
    EXPECT_FALSE(s.never_boot);

    Scene back;
    ASSERT_TRUE(parse_scene(format_scene(s), back, error)) << error;
    EXPECT_EQ(format_scene(back), format_scene(s));

    // The longer names a user may reach for first.
    ASSERT_TRUE(parse_scene("crosstalk=12,noise=0.5", s, error)) << error;
    // s still held 35 from the first text, so 12 shows that crosstalk writes the same field as
    // xtalk.
    EXPECT_EQ(s.xtalk, 12.0);
    EXPECT_EQ(s.dist_noise, 0.5);
}

TEST(SimScene, RefusesUnknownKeysAndBadValuesNamingTheKey) {
    struct Case {
        const char *text, *key;
    };
    // Besides misspelt keys, the rows cover values that look almost right: 0x80 is above the 7-bit
    // address range, fail_code=0 would read as success, occurrence 0 is refused because counting
    // starts at 1, and a separator with nothing after it is an error.
    const Case cases[] = {
        {"distanse=800", "distanse"},  {"distance=far", "distance"},
        {"reflectivity=1.5", "reflectivity"}, {"freq=25", "freq"},
        {"fault=smoke", "fault"},      {"fail_at=3:", "fail_at"},
        {"seed", "seed"},              {"addr=0x80", "addr"},
        {"fail_code=0", "fail_code"},  {"distance=nan", "distance"},
        {"fail_read=0x100", "fail_read"}, {"fail_read=0x20@0", "fail_read"},
        {"fail_read=0x20@", "fail_read"}, {"fail_read=0x20@2x", "fail_read"},
        {"fail_write=0x20:", "fail_write"}, {"fail_write=@2", "fail_write"},
        {"fail_read=0x20@+", "fail_read"}, {"fail_request=ioctl", "fail_request"},
    };
    for (const Case &c : cases) {
        Scene s;
        std::string error;
        EXPECT_FALSE(parse_scene(c.text, s, error)) << c.text;
        EXPECT_NE(error.find(std::string("'") + c.key + "'"), std::string::npos) << error;
    }
}

TEST(SimScene, HelpListsEveryKey) {
    const std::string help = scene_help();
    for (const char *key : {"distance", "speed", "reflectivity", "ambient", "xtalk", "temperature",
                            "drift", "freq", "seed", "dist_noise", "amp_noise", "chip_error",
                            "dim_pixels", "dim_level", "addr", "boot_ms", "mailbox_us", "otp_us",
                            "fail_at", "fail_read", "fail_write", "fail_request", "fail_rate", "fail_code",
                            "drop_ms", "fault"})
        EXPECT_NE(help.find(std::string("  ") + key + " "), std::string::npos) << key;
}

// Every fault of the table, alone and all together: the parser raises exactly
// its flag, the formatter writes it back, the help names it.
TEST(SimFaultTable, EveryFaultRoundTripsThroughParserFormatterAndHelp) {
    const std::span<const Fault> table = fault_table();
    ASSERT_FALSE(table.empty());
    const std::string help = scene_help();
    // Reads each flag through the table's pointer to member, so the result lists the raised faults
    // in table order.
    auto raised = [&](const Scene &s) {
        std::vector<std::string> names;
        for (const Fault &f : table)
            if (s.*(f.flag)) names.push_back(f.name);
        return names;
    };
    Scene all;
    std::string all_text = "fault=";
    for (const Fault &f : table) {
        SCOPED_TRACE(f.name);
        // A flag shared by two entries would make raised() return two names for one fault.
        for (const Fault &g : table) {
            if (&g == &f) continue;
            EXPECT_TRUE(std::string_view(g.name) != f.name && g.flag != f.flag) << "shared by " << g.name;
        }
        Scene s;
        std::string error;
        ASSERT_TRUE(parse_scene(std::string("fault=") + f.name, s, error)) << error;
        EXPECT_EQ(raised(s), std::vector<std::string>{f.name});
        const std::string text = format_scene(s);
        EXPECT_NE(text.find(std::string("fault=") + f.name), std::string::npos) << text;
        Scene back;
        ASSERT_TRUE(parse_scene(text, back, error)) << error;
        EXPECT_EQ(raised(back), std::vector<std::string>{f.name});
        EXPECT_NE(help.find(std::string("  ") + f.name + " "), std::string::npos) << help;
        EXPECT_NE(std::string_view(f.meaning), "");
        all_text += std::string(&f == &table.front() ? "" : "+") + f.name;
    }
    std::string error;
    ASSERT_TRUE(parse_scene(all_text, all, error)) << error;
    Scene back;
    ASSERT_TRUE(parse_scene(format_scene(all), back, error)) << error;
    // raised() gives at most one name per table entry, so equal counts mean that every flag is
    // set.
    EXPECT_EQ(raised(back).size(), table.size());
    EXPECT_EQ(format_scene(back), format_scene(all));
}

namespace {

// Bring-up and a few samples through the core; returns the sensor's trace.
std::vector<TraceEntry> run(const Scene &scene) {
    Sensor s(scene);
    CoreBinding bind(s);
    s.advance_us(5000);
    RQ57_Dev_t dev{};
    dev.i2c_addr = 0x55;
    RQ57_InitDevice(&dev);
    RQ57_config(&dev);
    for (int i = 0; i < 5; ++i) {
        RQ57_RangingData_t d{};
        RQ57_GetRangingData(&dev, &d);
    }
    return s.trace();
}

bool same(const std::vector<TraceEntry> &a, const std::vector<TraceEntry> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (format_trace_entry(a[i]) != format_trace_entry(b[i])) return false;
    return true;
}

}  // namespace

TEST(SimScene, SameSceneAndSeedGiveTheSameTrace) {
    Scene a;
    a.seed = 7;
    Scene c = a;
    c.seed = 8;
    EXPECT_TRUE(same(run(a), run(a)));
    EXPECT_FALSE(same(run(a), run(c)));  // the distance noise differs
}

TEST(SimFaults, AccessesFailAtChosenIndicesAndAfterTheDrop) {
    Scene scene;
    // Indices start at 0 and count reads and writes together: access 0 is a good read, 1 the
    // failing read, 2 the write that stores 1, and 3 the failing write.
    scene.fail_at = {1, 3};
    scene.fail_code = 7;
    scene.drop_us = 10'000;
    Sensor s(scene);
    s.advance_us(5000);
    uint8_t v = 0;
    EXPECT_EQ(s.read(0x55, RQ57_REG_BOOT_STATUS, &v), 0);
    v = 0x42;
    EXPECT_EQ(s.read(0x55, RQ57_REG_BOOT_STATUS, &v), 7);
    EXPECT_EQ(v, 0x42);  // a failed read leaves the destination alone
    EXPECT_EQ(s.write(0x55, RQ57_REG_AMP_TH, 1), 0);
    EXPECT_EQ(s.write(0x55, RQ57_REG_AMP_TH, 2), 7);
    EXPECT_EQ(s.direct(RQ57_REG_AMP_TH), 1);  // the failed write stored nothing
    // The clock reaches 10000 us, exactly the drop time; the next access has index 4, which is not
    // listed, so its failure comes from the drop.
    s.advance_us(5000);
    EXPECT_EQ(s.read(0x55, RQ57_REG_BOOT_STATUS, &v), 7);
    EXPECT_EQ(s.trace()[2].status, 7);
}

// Each occurrence form, read back from its text: which of five reads of 0x41 fail,
// with reads of another register and accesses to another address between them.
TEST(SimFaults, RegisterFaultsFailTheOccurrencesTheySay) {
    // One digit per read, 1 for a failed one. Without @ the first occurrence fails, @3 means only
    // the third, @2+ the second and later, @* every one; 65 is 0x41 in decimal.
    const struct {
        const char *scene, *failing;
    } cases[] = {
        {"fail_read=0x41", "10000"},       {"fail_read=0x41@1", "10000"},  {"fail_read=65@3", "00100"},
        {"fail_read=0x41@2+", "01111"},    {"fail_read=0x41@*", "11111"},  {"fail_read=0x41@9", "00000"},
        {"fail_read=0x40@*", "00000"},     {"fail_read=0x41@2:0x41@4", "01010"},
        {"fail_write=0x41@*", "00000"},    {"fail_request=any@*", "00000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scene);
        Scene scene;
        std::string error;
        ASSERT_TRUE(parse_scene(c.scene, scene, error)) << error;
        Scene back;
        ASSERT_TRUE(parse_scene(format_scene(scene), back, error)) << error;
        EXPECT_EQ(format_scene(back), format_scene(scene));
        // Built from the text that was formatted and parsed again, so an occurrence lost on the
        // way shows up as a wrong pattern.
        Sensor s(back);
        std::string failing;
        uint8_t v = 0;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(s.read(0x55, RQ57_REG_STEPLSB + 1, &v), 0);
            // If this counted, the third read of 0x41 would be the one sent to 0x29 in the second
            // round, and @3 would give 00000 instead of 00100.
            EXPECT_NE(s.read(0x29, RQ57_REG_STEPLSB, &v), 0);  // not the sensor's: not counted
            failing += s.read(0x55, RQ57_REG_STEPLSB, &v) != 0 ? '1' : '0';
        }
        EXPECT_EQ(failing, c.failing);
    }
}

TEST(SimFaults, RegisterWriteFaultStoresNothingAndCountsWritesOnly) {
    Scene scene;
    std::string error;
    ASSERT_TRUE(parse_scene("fail_write=0x41@2,fail_code=9", scene, error)) << error;
    Sensor s(scene);
    s.advance_us(5000);
    uint8_t v = 0;
    EXPECT_EQ(s.read(0x55, RQ57_REG_STEPLSB, &v), 0);
    EXPECT_EQ(s.write(0x55, RQ57_REG_STEPLSB, 1), 0);
    EXPECT_EQ(s.read(0x55, RQ57_REG_STEPLSB, &v), 0);
    EXPECT_EQ(s.write(0x55, RQ57_REG_STEPLSB, 2), 9);
    // The reads are not counted, so the failing access is the second write; the register keeps 1
    // from the first.
    EXPECT_EQ(s.direct(RQ57_REG_STEPLSB), 1);
    // @2 without a plus names one occurrence, so the third write goes through.
    EXPECT_EQ(s.write(0x55, RQ57_REG_STEPLSB, 3), 0);
    EXPECT_EQ(s.direct(RQ57_REG_STEPLSB), 3);
}

TEST(SimFaults, FailureRateIsDeterministicPerSeed) {
    auto pattern = [](uint64_t seed) {
        Scene scene;
        scene.seed = seed;
        scene.fail_rate = 0.25;
        Sensor s(scene);
        std::string bits;
        uint8_t v;
        for (int i = 0; i < 400; ++i) bits += s.read(0x55, RQ57_REG_BOOT_STATUS, &v) ? '1' : '0';
        return bits;
    };
    const std::string a = pattern(3);
    EXPECT_EQ(a, pattern(3));
    EXPECT_NE(a, pattern(4));
    const auto failures = std::count(a.begin(), a.end(), '1');
    // 400 reads at 0.25 give 100 failures on average with a standard deviation of about 8.7, so 60
    // and 140 leave more than four deviations on each side.
    EXPECT_GT(failures, 60);
    EXPECT_LT(failures, 140);
}

TEST(SimFaults, GarbageReplacesPowerOnContents) {
    Scene clean;
    Scene dirty;
    dirty.garbage = true;
    Sensor a(clean), b(dirty);
    int differ = 0;
    for (unsigned r = RQ57_REG_OFFSET; r <= RQ57_REG_CT_AMP + 1; ++r) differ += a.direct(r) != b.direct(r);
    // Not every byte has to differ, as a garbage value may happen to equal the clean one.
    EXPECT_GT(differ, 40);
    // The boot flag and the mailbox stay the model's own.
    a.advance_us(5000);
    b.advance_us(5000);
    uint8_t v = 0;
    ASSERT_EQ(b.read(0x55, RQ57_REG_BOOT_STATUS, &v), 0);
    EXPECT_EQ(v, 1);
}

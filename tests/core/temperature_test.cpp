// Host-side temperature conversion from the two 24-bit TOF temperature codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal.h"
#include "scripted_bus.h"

using rq57test::Access;
using rq57test::ScriptedBus;

namespace {

// The trace in terms of the ranging core: "tofW ff f5" for a mailbox write,
// "tofR 6a" for a mailbox read (its own polls, data read and 1 ms waits left
// out), and the waits the operation asks for itself.
std::vector<std::string> tof_events(const ScriptedBus &bus) {
    std::vector<std::string> out;
    char buf[32];
    int write_addr = -1;
    bool in_read = false;
    for (const Access &a : bus.trace) {
        if (in_read) {
            // The mailbox's own traffic: status polls, data, 1 ms waits.
            const bool mailbox = (a.kind == Access::Read && (a.reg == RQ57_REG_READ_STATUS ||
                                                             a.reg == RQ57_REG_READ_DATA)) ||
                                 (a.kind == Access::WaitMs && a.count == 1);
            if (mailbox) continue;
            in_read = false;
        }
        if (a.kind == Access::Write && a.reg == RQ57_REG_TOF_WRITE_ADDR) {
            write_addr = a.value;
        } else if (a.kind == Access::Write && a.reg == RQ57_REG_TOF_WRITE_DATA) {
            std::snprintf(buf, sizeof buf, "tofW %02x %02x", write_addr, a.value);
            out.emplace_back(buf);
        } else if (a.kind == Access::Write && a.reg == RQ57_REG_TOF_READ_ADDR) {
            std::snprintf(buf, sizeof buf, "tofR %02x", a.value);
            out.emplace_back(buf);
            in_read = true;
        } else if (a.kind == Access::WaitMs) {
            std::snprintf(buf, sizeof buf, "ms %u", a.count);
            out.emplace_back(buf);
        }
    }
    return out;
}

class Temperature : public ::testing::Test {
protected:
    ScriptedBus bus;
    RQ57_Dev_t dev = rq57test::make_dev();

    void SetUp() override { bus.mailbox = true; }

    void set_codes(uint32_t a, uint32_t b) {
        bus.tof[RQ57_TOF_TEMP_A2] = static_cast<uint8_t>(a >> 16);
        bus.tof[RQ57_TOF_TEMP_A1] = static_cast<uint8_t>(a >> 8);
        bus.tof[RQ57_TOF_TEMP_A0] = static_cast<uint8_t>(a);
        bus.tof[RQ57_TOF_TEMP_B2] = static_cast<uint8_t>(b >> 16);
        bus.tof[RQ57_TOF_TEMP_B1] = static_cast<uint8_t>(b >> 8);
        bus.tof[RQ57_TOF_TEMP_B0] = static_cast<uint8_t>(b);
    }
};

TEST_F(Temperature, AccessesAndWaitsInOrder) {
    uint16_t t = 0;
    EXPECT_EQ(RQ57_temperature(&dev, &t), 0);
    const std::vector<std::string> expected = {
        "tofW ff f5", "ms 1", "tofW ff ff", "ms 1",  //
        "tofR 6a",    "ms 2", "tofR 6d",    "ms 2",  //
        "tofR 69",    "ms 2", "tofR 6c",    "ms 2",  //
        "tofR 68",    "ms 2", "tofR 6b",    "ms 2",
    };
    EXPECT_EQ(tof_events(bus), expected);
    EXPECT_EQ(bus.tof[RQ57_TOF_ACCESS], 0xFF);
}

// Expected tenths worked out offline: the codes' conversion replayed step by
// step in binary64 with single-precision rounding where the conversion rounds,
// and checked against the exact rational value (in the comment).
struct CodeCase {
    uint32_t a, b;
    uint16_t tenths;
    const char *why;
};

class TemperatureCodes : public Temperature, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(TemperatureCodes, ConvertsToTenths) {
    const CodeCase &c = GetParam();
    set_codes(c.a, c.b);
    uint16_t t = 12345;
    EXPECT_EQ(RQ57_temperature(&dev, &t), 0);
    EXPECT_EQ(t, c.tenths) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemperatureCodes,
    ::testing::Values(CodeCase{0, 0, 478, "all-zero codes: both become 0x80000, 47.8377 C"},
                      CodeCase{0, 17271, 250, "24.9604 C rounds up to 25.0"},
                      CodeCase{0, 17288, 249, "24.9395 C rounds down to 24.9"},
                      CodeCase{0, 27268, 132,
                               "exactly 13.149996 C, but the single-precision numerator makes it 13.150003"},
                      CodeCase{0x100000, 12771, 2774,
                               "277.3499... C in binary64 rounds to the single 277.350006, reporting 277.4"},
                      CodeCase{0x07FFFF, 0x07FFFF, 454, "bit 19 already set in all-ones codes: 45.3655 C"},
                      CodeCase{0x123456, 0x0ABCDE, 2295, "229.5181 C"},
                      CodeCase{0xFFFFFF, 0, 3236, "largest A: 323.6123 C"},
                      CodeCase{0, 39417, 0, "-0.0004 C: 0.4960 tenths truncate to 0"},
                      CodeCase{0, 60315, 0, "-20.0004 C: below zero reports 0, not a wrapped word"},
                      CodeCase{0, 0xFFFFFF, 0, "largest B: -268.6202 C"}));

TEST_F(Temperature, MailboxTimeoutStillMakesEveryAccessAndWritesResult) {
    set_codes(0x123456, 0x0ABCDE);
    bus.tof_status = 0;  // the mailbox never answers: every read gives up
    uint16_t t = 12345;
    EXPECT_EQ(RQ57_temperature(&dev, &t), RQ57_ERR_TIMEOUT);
    // No byte arrived, so both codes stay 0 and convert like all-zero codes.
    EXPECT_EQ(t, 478);
    size_t reads = 0;
    for (const auto &e : tof_events(bus)) reads += e.rfind("tofR", 0) == 0;
    EXPECT_EQ(reads, 6u);
}

TEST_F(Temperature, FailedWriteIsReported) {
    bus.fail_write(0x50, 0xF5, -9);  // the first access-control value
    uint16_t t = 0;
    EXPECT_EQ(RQ57_temperature(&dev, &t), -9);
    EXPECT_EQ(t, 478);
}

TEST(TemperatureNoDevice, NullRecordTouchesNothing) {
    ScriptedBus bus;
    uint16_t t = 7;
    EXPECT_EQ(RQ57_temperature(nullptr, &t), RQ57_ERR_TIMEOUT);
    EXPECT_TRUE(bus.trace.empty());
    EXPECT_EQ(t, 7);
}

}  // namespace

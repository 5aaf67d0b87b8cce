// host_reading_test.cpp - what the host reads off a sensor that is up besides
// samples: the temperature, and the count of failed accesses behind every flow.
#include <gtest/gtest.h>

#include <vector>

#include "host_world.h"

namespace {

using rq57host::Account;
using rq57host::Cause;
using rq57host::Step;
using rq57host::Temperature;
using rq57test::HostWorld;

TEST(HostTemperature, ReadsTheChipsWordAndDegrees) {
    std::vector<uint16_t> words;
    for (const char *t : {"25", "47.5"}) {
        HostWorld w(std::string("temperature=") + t);
        Account a;
        ASSERT_EQ(w.bring_up(0, a), 0);
        Temperature got;
        ASSERT_EQ(rq57host::read_temperature(w.dev, got, a), 0) << rq57host::cause_text(a.cause);
        EXPECT_TRUE(a.ok());
        EXPECT_NEAR(got.tenths / 10.0, std::stod(t), 0.5) << t;
        words.push_back(got.word);
    }
    EXPECT_LT(words[0], words[1]);  // the word warms with the chip
}

// Below freezing the core's conversion gives 0: the read fails with that cause
// and leaves what the caller held, while a tenth above 0 still reads.
TEST(HostTemperature, BelowZeroIsNoReading) {
    for (const char *t : {"-0.5", "-10", "-40"}) {
        HostWorld w(std::string("temperature=") + t);
        Account a;
        ASSERT_EQ(w.bring_up(0, a), 0);
        Temperature kept{1234, 567};
        EXPECT_NE(rq57host::read_temperature(w.dev, kept, a), 0) << t;
        EXPECT_EQ(a.step, Step::Temperature) << t;
        EXPECT_EQ(a.cause, Cause::BelowZero) << t;
        EXPECT_EQ(a.failed_accesses, 0u) << t;
        EXPECT_EQ(kept.tenths, 567) << t;
    }
    HostWorld w("temperature=0.5");
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    Temperature got;
    ASSERT_EQ(rq57host::read_temperature(w.dev, got, a), 0) << rq57host::cause_text(a.cause);
    EXPECT_NEAR(got.tenths, 5, 1);
}

// Any one access of the read lost: no temperature, whatever the core's status
// says, and what the caller held stays.
TEST(HostTemperature, EveryLostAccessFailsIt) {
    HostWorld healthy("");
    Account a;
    ASSERT_EQ(healthy.bring_up(0, a), 0);
    const uint64_t start = healthy.accesses();
    Temperature t;
    ASSERT_EQ(rq57host::read_temperature(healthy.dev, t, a), 0);
    const uint64_t length = healthy.accesses() - start;
    ASSERT_GT(length, 1u);
    for (uint64_t k = 0; k < length; ++k) {
        HostWorld w("");
        ASSERT_EQ(w.bring_up(0, a), 0);
        w.sensor.scene().fail_at = {start + k};
        Temperature kept{1234, 567};
        EXPECT_NE(rq57host::read_temperature(w.dev, kept, a), 0) << "access " << k;
        EXPECT_EQ(a.step, Step::Temperature) << "access " << k;
        EXPECT_EQ(a.cause, Cause::BusError) << "access " << k;
        EXPECT_EQ(a.failed_accesses, 1u) << "access " << k;
        EXPECT_EQ(kept.word, 1234) << "access " << k;
        EXPECT_EQ(kept.tenths, 567) << "access " << k;
    }
}

// The host's count sees every failed access since the binding, the boot
// probe's retries included, and starts again at a new binding.
TEST(HostWatch, CountsEveryFailedAccessSinceTheBinding) {
    HostWorld w("");
    w.sensor.scene().fail_at = {0, 1, 2};
    Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);  // the probe retries past them
    EXPECT_EQ(rq57host::failed_accesses(), 3u);
    HostWorld next("");
    EXPECT_EQ(rq57host::failed_accesses(), 0u);
}

// A callback the host was not given fails its access, counted and seen by
// an observer like any other, whether or not one looks.
TEST(HostWatch, AMissingCallbackFailsItsAccess) {
    struct Seen {
        int events = 0, last_status = 0;
        static void observe(const rq57host::BusEvent &e, void *self) {
            auto *seen = static_cast<Seen *>(self);
            ++seen->events;
            seen->last_status = e.status;
        }
    };
    for (const bool observed : {false, true}) {
        rq57host::bind(RQ57_Func_Ptr_t{nullptr, nullptr, nullptr, nullptr});
        Seen seen;
        const rq57host::ObserverScope scope(observed ? &Seen::observe : nullptr, &seen);
        RQ57_Dev_t dev{};
        uint8_t value = 7;
        EXPECT_NE(RQ57_ReadByte(&dev, 0x20, &value), 0) << observed;
        EXPECT_NE(RQ57_WriteByte(&dev, 0x20, 1), 0) << observed;
        EXPECT_EQ(rq57host::failed_accesses(), 2u) << observed;
        EXPECT_EQ(seen.events, observed ? 2 : 0);
        if (observed) {
            EXPECT_NE(seen.last_status, 0);
        }
    }
}

TEST(HostAddress, ReservedAddressesAreTheBussOwn) {
    for (unsigned addr : {0x00u, 0x07u, 0x78u, 0x7Fu}) EXPECT_TRUE(rq57host::is_reserved_addr(addr)) << addr;
    for (unsigned addr : {0x08u, 0x55u, 0x77u}) EXPECT_FALSE(rq57host::is_reserved_addr(addr)) << addr;
}

}  // namespace

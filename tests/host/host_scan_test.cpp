// host_scan_test.cpp - the bus scan on the virtual RQ57: what it finds at
// each address, and that it changes nothing on the sensor it looks at.
#include <gtest/gtest.h>

#include <string>

#include "rq57/rq57_regs.h"
#include "rq57host/scan.h"
#include "host_world.h"

namespace {

using rq57host::FoundKind;
using rq57host::ScanResult;
using rq57test::HostWorld;

std::string text_of(const rq57host::Found &f) {
    char line[128];
    rq57host::found_text(f, line, sizeof line);
    return line;
}

TEST(HostScan, FindsTheSensorAtItsAddressOnly) {
    const struct {
        const char *scene;
        uint8_t addr;
        FoundKind kind;
        const char *text;
    } cases[] = {
        {"", 0x55, FoundKind::Rq57, "RQ57, firmware 2.21, modulation 24 MHz"},
        {"addr=0x08,freq=18", 0x08, FoundKind::Rq57, "RQ57, firmware 2.21, modulation 18 MHz"},
        {"addr=0x77,fault=otp_blank_freq", 0x77, FoundKind::Rq57,
         "RQ57, firmware 2.21, no modulation frequency (OTP byte 7 = 0)"},
        {"fault=never_boot", 0x55, FoundKind::NotBooted, "not an RQ57 (direct 0x20 reads 0x00)"},
        {"fault=otp_busy", 0x55, FoundKind::OtpSilent, "not an RQ57 (direct 0x20 reads 1, but no OTP answers)"},
        {"fail_read=0x49", 0x55, FoundKind::ReadFailed,
         "not an RQ57 (it acknowledged, then a read failed: Input/output error)"},
    };
    for (const auto &c : cases) {
        HostWorld w(c.scene);
        ScanResult r;
        rq57host::Account a;
        ASSERT_EQ(rq57host::scan_bus(r, a), 0) << c.scene;
        EXPECT_TRUE(a.ok());
        ASSERT_EQ(r.count, 1u) << c.scene;
        EXPECT_EQ(r.found[0].addr, c.addr) << c.scene;
        EXPECT_EQ(r.found[0].kind, c.kind) << c.scene;
        EXPECT_EQ(text_of(r.found[0]), c.text) << c.scene;
    }
}

// An OTP that gives the frequency code once and then stays busy: the
// identification's own read of it times out, and no frequency is made up.
TEST(HostScan, AnOtpThatStopsAnsweringIsNoRq57) {
    HostWorld w("");
    struct Flip {
        rq57sim::Sensor &sensor;
        static void seen(const rq57host::BusEvent &e, void *self) {
            auto &f = *static_cast<Flip *>(self);
            if (!e.write && e.reg == RQ57_REG_READ_DATA) f.sensor.scene().otp_busy = true;
        }
    } flip{w.sensor};
    const rq57host::ObserverScope scope(&Flip::seen, &flip);
    ScanResult r;
    rq57host::Account a;
    ASSERT_EQ(rq57host::scan_bus(r, a), 0);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.found[0].freq_code, 3u) << "the first read answered";
    EXPECT_EQ(r.found[0].kind, FoundKind::OtpSilent);
    EXPECT_EQ(text_of(r.found[0]), "not an RQ57 (direct 0x20 reads 1, but no OTP answers)");
}

// A booted sensor sees reads and the OTP read's address only; one that ranges
// goes on ranging with what it had.
TEST(HostScan, WritesNothingButTheOtpReadAddress) {
    HostWorld w("distance=600");
    rq57host::Account a;
    ASSERT_EQ(w.bring_up(1, a), 0);
    const uint8_t mode = w.sensor.direct(RQ57_REG_RANGE_MODE);
    const uint8_t control = w.sensor.direct(RQ57_REG_MEAS_CTRL);
    w.sensor.clear_trace();
    ScanResult r;
    ASSERT_EQ(rq57host::scan_bus(r, a), 0);
    ASSERT_EQ(r.count, 1u);
    EXPECT_TRUE(r.found[0].is_rq57());
    EXPECT_EQ(r.found[0].otp_word0, w.dev.otp_word0);
    EXPECT_FALSE(rq57host::sensor_in_doubt());
    for (const rq57sim::TraceEntry &e : w.sensor.trace())
        EXPECT_TRUE(e.kind != rq57sim::TraceEntry::Write || e.reg == RQ57_REG_OTP_ADDR) << rq57sim::format_trace_entry(e);
    EXPECT_EQ(w.sensor.direct(RQ57_REG_RANGE_MODE), mode);
    EXPECT_EQ(w.sensor.direct(RQ57_REG_MEAS_CTRL), control);
    const rq57host::Sample s = rq57host::take_sample(w.dev);
    ASSERT_TRUE(s.has_distance());
    EXPECT_NEAR(s.dist, 600, 30);
}

}  // namespace

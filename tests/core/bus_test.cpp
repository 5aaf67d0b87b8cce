// Host binding, direct, TOF and OTP register access on the scripted bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "internal.h"
#include "scripted_bus.h"
#include "trace_helpers.h"

using namespace rq57test;
using Lines = std::vector<std::string>;

// ---- host binding ---------------------------------------------------------

TEST(HostBinding, SdkVersionNeedsNoCallbacks) {
    // The version must be available before any host is bound, so it is asked for once without a
    // bus and once with one. The empty trace shows that it is not fetched from the sensor.
    EXPECT_EQ(RQ57_GetSdkVersion(), 20201);
    ScriptedBus bus;
    EXPECT_EQ(RQ57_GetSdkVersion(), 20201);
    EXPECT_TRUE(bus.trace.empty());
}

TEST(HostBinding, DelaysPassTheirCountThrough) {
    // Each count reaches the host callback in a single call: five milliseconds are one "ms 5", not
    // five waits of one.
    ScriptedBus bus;
    RQ57_Delay1ms(5);
    RQ57_Delay10us(3);
    EXPECT_EQ(bus.lines(), (Lines{"ms 5", "10us 3"}));
}

namespace other {
// These counters stand outside any test because the callbacks are free functions with no object to
// keep state in. Nothing resets them, so the sum checked below covers every call since the program
// started.
int writes = 0, reads = 0, ms = 0, us10 = 0;
int write(uint8_t, uint8_t, uint8_t) { return ++writes, 0; }
// The comma operator does three things in one return: it counts the call, stores 0x77 as a
// recognisable value and yields status 0.
int read(uint8_t, uint8_t, uint8_t *v) { return ++reads, *v = 0x77, 0; }
void wait_ms(uint32_t) { ++ms; }
void wait_10us(uint32_t) { ++us10; }
}  // namespace other

TEST(HostBinding, SecondInstallReplacesAllFourForEveryRecord) {
    ScriptedBus bus;
    // This install comes after the bus is set up, so the trace stays empty only if all four bus
    // callbacks have been replaced.
    SetUserApiToRQ57Lib({other::write, other::read, other::wait_ms, other::wait_10us});
    RQ57_Dev_t a = make_dev(), b = make_dev();
    b.i2c_addr = 0x29;
    uint8_t v = 0;
    EXPECT_EQ(RQ57_WriteByte(&a, 0x10, 1), 0);
    EXPECT_EQ(RQ57_ReadByte(&b, 0x10, &v), 0);
    RQ57_Delay1ms(1);
    RQ57_Delay10us(1);
    EXPECT_EQ(v, 0x77);
    // One write, one read and one wait of each kind give 1 + 1 + 1 + 1 = 4.
    EXPECT_EQ(other::writes + other::reads + other::ms + other::us10, 4);
    EXPECT_TRUE(bus.trace.empty());
}

TEST(HostBinding, EveryAccessGoesToTheRecordsAddress) {
    ScriptedBus bus;
    RQ57_Dev_t a = make_dev(), b = make_dev();
    b.i2c_addr = 0x29;
    uint8_t v = 0;
    RQ57_WriteByte(&a, 0x3D, 1);
    RQ57_ReadByte(&b, 0x3D, &v);
    // The scripted bus keeps one register set for both addresses, so b reads back the 01 that a
    // wrote. The address in each trace line is what tells the two records apart.
    EXPECT_EQ(bus.lines(), (Lines{"W 55 3d 01", "R 29 3d -> 01"}));
}

TEST(HostBinding, MissingCallbacksFailAccessesAndWaitNothing) {
    // No bus installed: the four variables are empty.
    RQ57_Dev_t dev = make_dev();
    // 0xAB marks the output byte, so that an access which fails is seen to leave it alone rather
    // than clear it.
    uint8_t v = 0xAB;
    EXPECT_EQ(RQ57_ReadByte(&dev, 0x20, &v), -1);
    EXPECT_EQ(v, 0xAB);
    EXPECT_EQ(RQ57_WriteByte(&dev, 0x20, 1), -1);
    // Without callbacks both waits must simply return; calling an empty callback here would end
    // the test.
    RQ57_Delay1ms(1000);
    RQ57_Delay10us(1000);
    EXPECT_EQ(RQ57_TOFReadByte(&dev, 0x87, &v), -1);
    EXPECT_EQ(v, 0xAB);
}

TEST(HostBinding, NullRecordIsRefusedWithoutTraffic) {
    ScriptedBus bus;
    uint8_t b = 0;
    uint16_t h = 0;
    uint8_t buf[4] = {};
    EXPECT_EQ(RQ57_ReadByte(nullptr, 0, &b), -1);
    EXPECT_EQ(RQ57_WriteByte(nullptr, 0, 0), -1);
    EXPECT_EQ(RQ57_ReadHalfWord(nullptr, 0, &h), -1);
    EXPECT_EQ(RQ57_WriteHalfWord(nullptr, 0, 0), -1);
    EXPECT_EQ(RQ57_TOFReadByte(nullptr, 0, &b), -1);
    EXPECT_EQ(RQ57_TOFWriteByte(nullptr, 0, 0), -1);
    EXPECT_EQ(RQ57_OTPReadByte(nullptr, 0, &b), -1);
    EXPECT_EQ(RQ57_GetOtpData(nullptr, buf, 0, 3), -1);
    // The range 5 to 6 is one the function accepts, so the -1 comes from the null record. A
    // refused range would give 1 instead.
    EXPECT_EQ(RQ57_GetRevisionVersionData(nullptr, buf, 5, 6), -1);
    EXPECT_EQ(RQ57_GetFirmwareVersion(nullptr, buf), -1);
    EXPECT_TRUE(bus.trace.empty());
}

// ---- halfwords --------------------------------------------------------------

TEST(HalfWord, WriteSendsHighByteFirst) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_WriteHalfWord(&dev, 0x56, 300), 0);
    // 300 is 0x012C. The high byte 01 goes to the register above the given one, 0x57, and the low
    // byte 2c to 0x56 itself.
    EXPECT_EQ(bus.lines(), (Lines{"W 55 57 01", "W 55 56 2c"}));
}

TEST(HalfWord, WriteMakesTheLowByteAfterAFailedHighByte) {
    ScriptedBus bus;
    bus.fail_reg(0x57, 4);
    RQ57_Dev_t dev = make_dev();
    // The status of the failed high byte survives the low byte's success, so a caller can see 4
    // although half of the value has reached the sensor.
    EXPECT_EQ(RQ57_WriteHalfWord(&dev, 0x56, 300), 4);
    EXPECT_EQ(bus.regs[0x56], 0x2C);
}

TEST(HalfWord, ReadTakesHighByteFirst) {
    ScriptedBus bus;
    bus.regs[0x23] = 0x01;
    bus.regs[0x22] = 0x02;
    RQ57_Dev_t dev = make_dev();
    uint16_t v = 0;
    EXPECT_EQ(RQ57_ReadHalfWord(&dev, 0x22, &v), 0);
    // 0x01 from 0x23 and 0x02 from 0x22 join to 0x0102, which is 258.
    EXPECT_EQ(v, 258);
    EXPECT_EQ(reads(bus), (std::vector<uint8_t>{0x23, 0x22}));
}

TEST(HalfWord, ReadStoresEvenWhenAByteFails) {
    ScriptedBus bus;
    bus.regs[0x23] = 0x01;
    bus.regs[0x22] = 0x02;
    bus.fail_reg(0x23, 8);  // the high byte
    RQ57_Dev_t dev = make_dev();
    // Starting from 0xFFFF shows that the whole halfword is overwritten: the failed high byte
    // counts as 0, giving 0x0002 and not 0xFF02.
    uint16_t v = 0xFFFF;
    EXPECT_EQ(RQ57_ReadHalfWord(&dev, 0x22, &v), 8);
    EXPECT_EQ(v, 0x0002);
}

// ---- read-modify-write -------------------------------------------------------

TEST(ReadModifyWrite, FailedReadWritesTheBitsOverZero) {
    ScriptedBus bus;
    bus.regs[0x3E] = 0xF0;
    bus.fail_nth(0x3E, 0, 2);  // the read
    RQ57_Dev_t dev = make_dev();
    // The third argument holds the bits to clear and the fourth the bits to set. The failed read
    // leaves 0 to work on, so (0 & ~0x01) | 0x04 = 0x04 is written and the 0xF0 in the register is
    // lost.
    EXPECT_EQ(rq57::rmw_direct(&dev, 0x3E, 0x01, 0x04), 2);
    EXPECT_EQ(bus.regs[0x3E], 0x04);
}

TEST(ReadModifyWrite, KeepsTheOtherBits) {
    ScriptedBus bus;
    bus.mailbox = true;
    bus.tof[0x8B] = 0x27;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(rq57::rmw_tof(&dev, 0x8B, 0x01, 0x08), 0);
    // 0x27 with bit 0 cleared is 0x26, and with bit 3 set it becomes 0x2E.
    EXPECT_EQ(bus.tof[0x8B], 0x2E);
}

// ---- TOF mailbox -------------------------------------------------------------

TEST(TofMailbox, WriteIsAddressThenDataWithoutWaits) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_TOFWriteByte(&dev, 0x88, 0x83), 0);
    // A write uses its own register pair, 0x4F for the address and 0x50 for the data, and polls no
    // status.
    EXPECT_EQ(bus.lines(), (Lines{"W 55 4f 88", "W 55 50 83"}));
}

TEST(TofMailbox, ReadyAtFirstPoll) {
    ScriptedBus bus;
    bus.mailbox = true;
    bus.tof[0x87] = 0x96;
    RQ57_Dev_t dev = make_dev();
    uint8_t v = 0;
    EXPECT_EQ(RQ57_TOFReadByte(&dev, 0x87, &v), 0);
    EXPECT_EQ(v, 0x96);
    // A read puts the address in 0x51, polls 0x53 and fetches the data from 0x52. One wait follows
    // the address write and another follows the poll, even when that poll already found the data
    // ready.
    EXPECT_EQ(bus.lines(), (Lines{"W 55 51 87", "ms 1", "R 55 53 -> 01", "ms 1", "R 55 52 -> 96"}));
}

TEST(TofMailbox, AnyNonZeroStatusIsReady) {
    for (uint8_t status : {0x01, 0x80, 0xFF}) {
        ScriptedBus bus;
        // Successive reads of 0x53 return these values, so the third poll is the first to see a
        // non-zero status.
        bus.script(0x53, {0, 0, status});
        bus.regs[0x52] = 0x11;
        RQ57_Dev_t dev = make_dev();
        uint8_t v = 0;
        EXPECT_EQ(RQ57_TOFReadByte(&dev, 0x10, &v), 0) << int(status);
        EXPECT_EQ(v, 0x11);
        EXPECT_EQ(count_with(bus, "R 55 53"), 3u);
        // One wait after the address write and one after each of the three polls make four.
        EXPECT_EQ(count_with(bus, "ms 1"), 4u);
    }
}

TEST(TofMailbox, GivesUpAfter200EmptyPollsDroppingEarlierStatuses) {
    ScriptedBus bus;
    bus.fail_reg(0x51, 5);     // the address write: not part of the -1
    bus.fail_nth(0x53, 1, 6);  // a poll read: neither
    RQ57_Dev_t dev = make_dev();
    uint8_t v = 0x5A;
    EXPECT_EQ(RQ57_TOFReadByte(&dev, 0x87, &v), -1);
    EXPECT_EQ(v, 0x5A);
    EXPECT_EQ(count_with(bus, "R 55 53"), 200u);
    EXPECT_EQ(count_with(bus, "R 55 52"), 0u);
    // The last empty poll is also followed by a wait: 1 + 200 = 201 waits of 1 ms, or 201000 us.
    // This is the longest a dead mailbox holds up a caller.
    EXPECT_EQ(count_with(bus, "ms 1"), 201u);
    EXPECT_EQ(bus.waited_us(), 201000u);
}

TEST(TofMailbox, StatusesAreKeptWhenDataComes) {
    ScriptedBus bus;
    bus.script(0x53, {1});
    bus.regs[0x52] = 0x42;
    bus.fail_reg(0x51, 0x10);  // the address write
    RQ57_Dev_t dev = make_dev();
    uint8_t v = 0;
    // A non-zero status does not mean that the output was left alone. Here the address write
    // failed, yet the data was fetched and stored.
    EXPECT_EQ(RQ57_TOFReadByte(&dev, 0x87, &v), 0x10);
    EXPECT_EQ(v, 0x42);
}

// ---- OTP ---------------------------------------------------------------------

TEST(Otp, ReadsAtOnceUnlessBusy) {
    // Only the value 2 means busy. Status 3 has the same bit set and still counts as ready, so the
    // whole byte is compared. Status 0 is ready too, unlike in a TOF read, where it means keep
    // polling.
    for (uint8_t status : {0, 1, 3}) {
        ScriptedBus bus;
        bus.mailbox = true;
        bus.otp_status = status;
        bus.otp[7] = 3;
        RQ57_Dev_t dev = make_dev();
        uint8_t v = 0;
        EXPECT_EQ(RQ57_OTPReadByte(&dev, 7, &v), 0);
        EXPECT_EQ(v, 3);
        char status_line[32];
        std::snprintf(status_line, sizeof status_line, "R 55 53 -> %02x", status);
        // OTP reads share the status and data registers 0x53 and 0x52 with TOF reads; only the
        // address register differs, 0x01 instead of 0x51.
        EXPECT_EQ(bus.lines(), (Lines{"W 55 01 07", "ms 1", status_line, "ms 1", "R 55 52 -> 03"}));
    }
}

TEST(Otp, PollsWhileBusy) {
    ScriptedBus bus;
    bus.script(0x53, {2, 2, 0});
    bus.regs[0x52] = 0x99;
    RQ57_Dev_t dev = make_dev();
    uint8_t v = 0;
    EXPECT_EQ(RQ57_OTPReadByte(&dev, 4, &v), 0);
    EXPECT_EQ(v, 0x99);
    EXPECT_EQ(count_with(bus, "R 55 53"), 3u);
    EXPECT_EQ(count_with(bus, "ms 1"), 4u);
}

TEST(Otp, BusyForeverGivesUpAfter2000Polls) {
    ScriptedBus bus;
    bus.regs[0x53] = 2;
    RQ57_Dev_t dev = make_dev();
    uint8_t v = 0x5A;
    EXPECT_EQ(RQ57_OTPReadByte(&dev, 4, &v), -1);
    EXPECT_EQ(v, 0x5A);
    EXPECT_EQ(count_with(bus, "R 55 53"), 2000u);
    EXPECT_EQ(count_with(bus, "R 55 52"), 0u);
    // The waits follow the TOF pattern with a larger limit: 1 + 2000 waits of 1 ms are 2001000 us.
    EXPECT_EQ(bus.waited_us(), 2001000u);
}

TEST(Otp, StatusesAreOred) {
    ScriptedBus bus;
    bus.script(0x53, {2, 0});
    bus.fail_nth(0x53, 0, 0x20);  // first status read fails: byte stays 0 = not busy
    RQ57_Dev_t dev = make_dev();
    uint8_t v = 0;
    EXPECT_EQ(RQ57_OTPReadByte(&dev, 4, &v), 0x20);
    // A single poll shows that the failed status read ended the wait. Its 0x20 remains in the
    // result after the later accesses succeed.
    EXPECT_EQ(count_with(bus, "R 55 53"), 1u);
}

TEST(Otp, GetOtpDataRanges) {
    struct Case {
        // Both ends are included: 8 to 11 reads four bytes and 7 to 7 reads one. A first byte
        // above the last is an empty range, which succeeds without any read.
        uint8_t first, last;
        std::vector<uint8_t> expect;
    };
    const Case cases[] = {
        {8, 11, {0x18, 0x19, 0x1A, 0x1B}},
        {7, 7, {0x17}},
        {4, 3, {}},
    };
    for (const auto &c : cases) {
        ScriptedBus bus;
        bus.mailbox = true;
        // Each OTP byte holds its address plus 0x10, so a value in the buffer tells which byte it
        // came from.
        for (int a = 0; a < 16; ++a) bus.otp[a] = static_cast<uint8_t>(0x10 + a);
        RQ57_Dev_t dev = make_dev();
        uint8_t buf[8];
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(RQ57_GetOtpData(&dev, buf, c.first, c.last), 0);
        EXPECT_EQ(count_with(bus, "W 55 01"), c.expect.size());
        for (size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(buf[i], c.expect[i]);
        // The byte just past the expected data must keep its 0xEE filling, which catches a read
        // running one too far. For the empty range this is buf[0].
        EXPECT_EQ(buf[c.expect.size()], 0xEE);
    }
}

TEST(Otp, GetOtpDataReportsTheOrOfItsReads) {
    struct Case {
        const char *what;
        std::function<void(ScriptedBus &)> fault;
        int status;
    };
    const Case cases[] = {
        {"every access", [](ScriptedBus &b) { b.fail_from(0, 0x01); }, 0x01},
        {"address write of byte 9", [](ScriptedBus &b) { b.fail_write(0x01, 9, 0x04); }, 0x04},
        {"two reads", [](ScriptedBus &b) {
             b.fail_write(0x01, 8, 0x04);
             // Bytes 8 to 11 make data reads 0 to 3, so index 3 belongs to byte 11. This counting
             // relies on byte 8 still making its data read after its address write failed. The
             // result is 0x04 | 0x10 = 0x14.
             b.fail_nth(0x52, 3, 0x10);  // the data read of byte 11
         }, 0x14},
        {"byte 10 stays busy", [](ScriptedBus &b) {
             // The hook raises busy when the address of byte 10 is written, so bytes 8 and 9 are
             // read normally first. The time-out yields -1, which has all bits set, so ORing in
             // other statuses cannot change it.
             b.on_write = [&b](uint8_t reg, uint8_t v) {
                 if (reg == 0x01 && v == 10) b.regs[0x53] = 2;
             };
         }, -1},
    };
    for (const auto &c : cases) {
        ScriptedBus bus;
        bus.mailbox = true;
        c.fault(bus);
        RQ57_Dev_t dev = make_dev();
        uint8_t buf[4] = {};
        EXPECT_EQ(RQ57_GetOtpData(&dev, buf, 8, 11), c.status) << c.what;
        // Every byte is still read.
        EXPECT_EQ(count_with(bus, "W 55 01"), 4u) << c.what;
    }
}

TEST(Otp, RevisionOnlyForBytesFiveAndSix) {
    ScriptedBus bus;
    bus.mailbox = true;
    bus.otp[5] = 0x35;
    bus.otp[6] = 0x36;
    RQ57_Dev_t dev = make_dev();
    uint8_t buf[2] = {0xEE, 0xEE};
    // Each call gets one end of the range wrong, so both ends must be checked. The refusal is 1
    // rather than -1 and comes before any traffic or change to the buffer.
    EXPECT_EQ(RQ57_GetRevisionVersionData(&dev, buf, 4, 6), 1);
    EXPECT_EQ(RQ57_GetRevisionVersionData(&dev, buf, 5, 5), 1);
    EXPECT_TRUE(bus.trace.empty());
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(RQ57_GetRevisionVersionData(&dev, buf, 5, 6), 0);
    EXPECT_EQ(lines_with(bus, "W 55 01"), (Lines{"W 55 01 05", "W 55 01 06"}));
    EXPECT_EQ(buf[0], 0x35);
    EXPECT_EQ(buf[1], 0x36);
}

TEST(Otp, RevisionReportsTheOrOfItsReads) {
    for (uint8_t failing : {5, 6}) {
        ScriptedBus bus;
        bus.mailbox = true;
        bus.otp[5] = 0x35;
        bus.otp[6] = 0x36;
        bus.fail_write(0x01, failing, 0x08);
        RQ57_Dev_t dev = make_dev();
        uint8_t buf[2] = {};
        EXPECT_EQ(RQ57_GetRevisionVersionData(&dev, buf, 5, 6), 0x08) << int(failing);
        // A failure on byte 5 does not cut the sequence short: byte 6 is still addressed, and
        // either failure alone gives 0x08.
        EXPECT_EQ(bus.writes_to(0x01), (std::vector<uint8_t>{5, 6}));
    }
}

// ---- firmware version ----------------------------------------------------------

TEST(FirmwareVersion, Reads49Then4C) {
    ScriptedBus bus;
    bus.regs[0x49] = 0x12;
    bus.regs[0x4C] = 0x34;
    RQ57_Dev_t dev = make_dev();
    uint8_t buf[2] = {};
    EXPECT_EQ(RQ57_GetFirmwareVersion(&dev, buf), 0);
    // The version comes from two direct registers that are not adjacent, so no mailbox and no
    // waits are involved.
    EXPECT_EQ(bus.lines(), (Lines{"R 55 49 -> 12", "R 55 4c -> 34"}));
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x34);
}

TEST(FirmwareVersion, ReportsEitherFailure) {
    for (uint8_t failing : {0x49, 0x4C}) {
        ScriptedBus bus;
        bus.fail_reg(failing, 0x40);
        RQ57_Dev_t dev = make_dev();
        uint8_t buf[2] = {};
        EXPECT_EQ(RQ57_GetFirmwareVersion(&dev, buf), 0x40);
        // Both registers are read even when 0x49 fails, and the success of 0x4C does not hide that
        // failure.
        EXPECT_EQ(bus.accesses(), 2u);
    }
}

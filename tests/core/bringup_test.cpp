// Bring-up: initialisation, device information, configuration of the ranging
// core and the device-level switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>

#include "internal.h"
#include "scripted_bus.h"
#include "trace_helpers.h"

using namespace rq57test;
using Lines = std::vector<std::string>;
using TofWrites = std::vector<std::pair<uint8_t, uint8_t>>;

namespace {

using Sensor = ScriptedSensor;

}  // namespace

// ---- RQ57_InitDevice ---------------------------------------------------------

TEST(InitDevice, SetsDefaultsAndLoadsRangeMode) {
    Sensor s;
    s.bus.regs[0x3D] = 0x03;
    std::memset(&s.dev, 0xEE, sizeof s.dev);
    s.dev.i2c_addr = 0x55;
    EXPECT_EQ(RQ57_InitDevice(&s.dev), 0);
    EXPECT_EQ(s.dev.drnu_enable, 1);
    EXPECT_EQ(s.dev.low_sample_mode, 0);
    EXPECT_EQ(s.dev.ae_enable, 1);
    EXPECT_EQ(s.dev.xtalk_enable, 1);
    EXPECT_EQ(s.dev.reserved_flag, 1);
    EXPECT_EQ(s.dev.therm_comp, 1);
    EXPECT_EQ(s.dev.temp_update_inv, 2);
    EXPECT_EQ(s.dev.range_mode, 0x03);
    // Bring-up does not touch these.
    EXPECT_EQ(s.dev.exp2d, 0xEEEE);
    EXPECT_EQ(s.dev.saved_range_mode, 0xEE);
    EXPECT_EQ(s.dev.calib[0], 0xEE);
}

TEST(InitDevice, TrafficOrder) {
    Sensor s;
    s.bus.regs[0x21] = 0x40;
    EXPECT_EQ(RQ57_InitDevice(&s.dev), 0);
    // Range mode first, then thermal compensation (read-modify-write), the
    // update interval, the firmware version, the OTP bytes and finally the
    // nineteen calibration halfwords, from drnu[0] to ct_calib_amp.
    EXPECT_EQ(s.bus.lines().front(), "R 55 3d -> 00");
    EXPECT_TRUE(in_order(s.bus, {"R 55 3d -> 00", "R 55 21 -> 40", "W 55 21 41", "W 55 00 02", "R 55 49 -> 00",
                                 "R 55 4c -> 00", "W 55 01 00", "W 55 01 0b", "R 55 60 -> 00", "R 55 5f -> 00",
                                 "R 55 7c -> 00", "R 55 7b -> 00"}));
    // Twelve OTP bytes: 0..3, 5, 6, 4, 7, 8..11.
    EXPECT_EQ(s.bus.writes_to(0x01),
              (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x04, 0x07, 0x08, 0x09, 0x0A, 0x0B}));
    EXPECT_EQ(s.bus.lines().back(), "R 55 7b -> 00");
}

TEST(InitDevice, ReadsTheOtpCalibrationRecord) {
    Sensor s;
    s.bus.regs[0x41] = 0x34;
    s.bus.regs[0x42] = 0x12;
    s.bus.regs[0x7B] = 0x09;
    EXPECT_EQ(RQ57_InitDevice(&s.dev), 0);
    EXPECT_EQ(rq57::module_state.otp_calib_data.Steplsb, 0x1234);
    EXPECT_EQ(rq57::module_state.otp_calib_data.ct_calib_amp, 0x09);
}

TEST(InitDevice, ReportsOnlyTheRangeModeRead) {
    {
        Sensor s;
        s.bus.fail_from(1, 0x20);
        EXPECT_EQ(RQ57_InitDevice(&s.dev), 0);
        // The failing thermal-compensation write leaves the default.
        EXPECT_EQ(s.dev.therm_comp, 1);
        EXPECT_EQ(s.dev.temp_update_inv, 2);
    }
    {
        Sensor s;
        s.bus.regs[0x3D] = 0x01;
        s.bus.fail_reg(0x3D, 0x20);
        s.dev.range_mode = 0x42;
        EXPECT_EQ(RQ57_InitDevice(&s.dev), 0x20);
        // A failed read leaves the field as the callback left it.
        EXPECT_EQ(s.dev.range_mode, 0x42);
    }
}

// ---- RQ57_GetDevInfo ------------------------------------------------------------

TEST(GetDevInfo, FillsIdentification) {
    Sensor s;
    for (int a = 0; a < 12; ++a) s.bus.otp[a] = static_cast<uint8_t>(0xA0 + a);
    s.bus.otp[7] = 3;
    s.bus.regs[0x49] = 0x21;
    s.bus.regs[0x4C] = 0x07;
    RQ57_GetDevInfo(&s.dev);
    EXPECT_EQ(s.dev.fw_version[0], 0x21);
    EXPECT_EQ(s.dev.fw_version[1], 0x07);
    EXPECT_EQ(s.dev.otp_word0, 0xA0A1A2A3u);
    EXPECT_EQ(s.dev.otp_byte4, 0xA4);
    EXPECT_EQ(s.dev.otp_revision[0], 0xA5);
    EXPECT_EQ(s.dev.otp_revision[1], 0xA6);
    EXPECT_EQ(s.dev.freq_mhz, 24);
    EXPECT_EQ(s.dev.otp_word8, 0xA8A9AAABu);
}

TEST(GetDevInfo, FrequencyCodes) {
    const std::pair<uint8_t, uint8_t> cases[] = {{1, 12}, {2, 18}, {3, 24}, {4, 36}, {0, 0}, {5, 0}, {255, 0}};
    for (const auto &[code, freq] : cases) {
        Sensor s;
        s.dev.freq_mhz = 0;
        s.bus.otp[7] = code;
        RQ57_GetDevInfo(&s.dev);
        EXPECT_EQ(s.dev.freq_mhz, freq) << int(code);
    }
    // An invalid code keeps whatever was there.
    Sensor s;
    s.dev.freq_mhz = 18;
    s.bus.otp[7] = 9;
    RQ57_GetDevInfo(&s.dev);
    EXPECT_EQ(s.dev.freq_mhz, 18);
}

namespace {

// What GetDevInfo fills, to compare records field by field.
struct DevInfo {
    uint8_t fw0, fw1, byte4, rev0, rev1, freq;
    uint32_t word0, word8;
    bool operator==(const DevInfo &) const = default;
};
DevInfo info_of(const RQ57_Dev_t &d) {
    return {d.fw_version[0], d.fw_version[1], d.otp_byte4, d.otp_revision[0], d.otp_revision[1],
            d.freq_mhz, d.otp_word0, d.otp_word8};
}
std::ostream &operator<<(std::ostream &os, const DevInfo &i) {
    return os << std::hex << "fw " << int(i.fw0) << "/" << int(i.fw1) << " byte4 " << int(i.byte4) << " rev "
              << int(i.rev0) << "/" << int(i.rev1) << " freq " << std::dec << int(i.freq) << std::hex << " word0 "
              << i.word0 << " word8 " << i.word8;
}

// A record whose identification fields all hold 0xEE (and 36 MHz), so that a
// field that was kept is told from one that was read.
RQ57_Dev_t prefilled_dev() {
    RQ57_Dev_t d = make_dev(36);
    d.fw_version[0] = d.fw_version[1] = d.otp_byte4 = d.otp_revision[0] = d.otp_revision[1] = 0xEE;
    d.otp_word0 = d.otp_word8 = 0xEEEEEEEE;
    return d;
}

}  // namespace

TEST(GetDevInfo, AValueFromAFailedReadIsNotStored) {
    // The sensor: firmware 0x21/0x07, OTP bytes 0xA0 + a, 24 MHz at byte 7.
    const DevInfo read_all = {0x21, 0x07, 0xA4, 0xA5, 0xA6, 24, 0xA0A1A2A3u, 0xA8A9AAABu};
    const DevInfo before = info_of(prefilled_dev());
    enum Fault { AddrWrite, DataRead, Busy, RegRead };
    struct Case {
        const char *what;
        Fault fault;
        uint8_t at;                          // OTP byte, or the direct register for RegRead
        std::function<void(DevInfo &)> kept;  // the fields that keep their value
    };
    const Case cases[] = {
        {"firmware byte 1", RegRead, 0x4C, [&](DevInfo &i) { i.fw0 = before.fw0, i.fw1 = before.fw1; }},
        {"firmware byte 0", RegRead, 0x49, [&](DevInfo &i) { i.fw0 = before.fw0, i.fw1 = before.fw1; }},
        {"OTP byte 2", AddrWrite, 2, [&](DevInfo &i) { i.word0 = before.word0; }},
        {"OTP byte 5", DataRead, 5, [&](DevInfo &i) { i.rev0 = before.rev0, i.rev1 = before.rev1; }},
        {"OTP byte 6", Busy, 6, [&](DevInfo &i) { i.rev0 = before.rev0, i.rev1 = before.rev1; }},
        {"OTP byte 4", AddrWrite, 4, [&](DevInfo &i) { i.byte4 = before.byte4; }},
        {"OTP byte 7", AddrWrite, 7, [&](DevInfo &i) { i.freq = before.freq; }},
        {"OTP byte 7", DataRead, 7, [&](DevInfo &i) { i.freq = before.freq; }},
        {"OTP byte 7", Busy, 7, [&](DevInfo &i) { i.freq = before.freq; }},
        {"OTP byte 11", DataRead, 11, [&](DevInfo &i) { i.word8 = before.word8; }},
    };
    for (const auto &c : cases) {
        Sensor s;
        s.bus.regs[0x49] = 0x21;
        s.bus.regs[0x4C] = 0x07;
        for (int a = 0; a < 12; ++a) s.bus.otp[a] = static_cast<uint8_t>(0xA0 + a);
        s.bus.otp[7] = 3;
        switch (c.fault) {
        case AddrWrite: s.bus.fail_write(0x01, c.at); break;
        case RegRead: s.bus.fail_reg(c.at); break;
        case DataRead:
        case Busy:
            s.bus.on_write = [&s, &c](uint8_t reg, uint8_t v) {
                if (reg != 0x01 || v != c.at) return;
                if (c.fault == DataRead) s.bus.fail_next(0x52);
                else s.bus.regs[0x53] = 2;  // stays busy
            };
            break;
        }
        s.dev = prefilled_dev();
        RQ57_GetDevInfo(&s.dev);
        DevInfo expect = read_all;
        c.kept(expect);
        EXPECT_EQ(info_of(s.dev), expect) << c.what << " fault " << c.fault;
        // Every read is still made.
        EXPECT_EQ(s.bus.writes_to(0x01).size(), 12u) << c.what;
    }
}

TEST(GetDevInfo, ALostAddressWriteNeverNamesAnotherFrequency) {
    // The address write of byte 7 is lost: the data register still holds
    // byte 4, whose value is the code of 18 MHz. The chip runs at 24 MHz.
    for (uint8_t had : {0, 24, 36}) {
        Sensor s;
        s.bus.otp[4] = 2;
        s.bus.otp[7] = 3;
        s.bus.fail_write(0x01, 7);
        s.dev.freq_mhz = had;
        RQ57_GetDevInfo(&s.dev);
        EXPECT_EQ(s.dev.freq_mhz, had);
        EXPECT_EQ(s.dev.otp_byte4, 2);
    }
}

TEST(GetDevInfo, DeadOtpKeepsEveryOtpField) {
    // An OTP that stays busy delivers nothing: the OTP fields keep their
    // values, the firmware version is still read.
    Sensor s;
    s.bus.regs[0x53] = 2;
    s.bus.otp_status = 2;
    s.bus.regs[0x49] = 0x21;
    s.dev = prefilled_dev();
    DevInfo expect = info_of(s.dev);
    expect.fw0 = 0x21;
    expect.fw1 = 0x00;
    RQ57_GetDevInfo(&s.dev);
    EXPECT_EQ(info_of(s.dev), expect);
}

// ---- RQ57_config ------------------------------------------------------------------

namespace {

Lines expected_config_waits() {
    // 150 ms after the stop, the access sequence, 100 ms of reset, five
    // writes, then three mailbox reads (1 ms + 1 ms each) with their writes.
    Lines w = {"ms 150", "10us 1", "10us 1", "ms 1", "ms 100", "10us 1", "10us 1", "10us 1", "10us 1", "10us 1"};
    for (int i = 0; i < 3; ++i) w.insert(w.end(), {"ms 1", "ms 1", "10us 1", "10us 1"});
    return w;
}

}  // namespace

TEST(Config, StepsInOrder) {
    Sensor s;
    s.bus.tof[0x87] = 0x80;
    s.bus.tof[0x80] = 0xFF;
    s.dev.max_exp_us = 1234;
    EXPECT_EQ(RQ57_config(&s.dev), 0);
    EXPECT_EQ(s.bus.tof_writes(), (TofWrites{{0x72, 0x24},
                                             {0xFF, 0xF4},
                                             {0xFF, 0xF2},
                                             {0xFF, 0xF3},
                                             {0xFF, 0xF2},
                                             {0x8B, 0x27},
                                             {0x88, 0x83},
                                             {0x89, 0x01},
                                             {0x8A, 0x9F},
                                             {0x87, 0x80 | 22},
                                             {0x88, 0x83},  // read back 0x83, written again
                                             {0x80, 0xF1},
                                             {0x72, 0x60},  // 100 us x 24 MHz = 2400
                                             {0x71, 0x09},
                                             {0x70, 0x00}}));
    EXPECT_EQ(lines_with(s.bus, "W 55 12"), (Lines{"W 55 12 01"}));
    EXPECT_EQ(lines_with(s.bus, "W 55 51"), (Lines{"W 55 51 87", "W 55 51 88", "W 55 51 80"}));
    EXPECT_EQ(waits(s.bus), expected_config_waits());
    // 251 ms, thirteen 10 us waits and 6 ms in the mailbox.
    EXPECT_EQ(s.bus.waited_us(), 257130u);
    EXPECT_EQ(s.dev.exp3d_us, 100);
    EXPECT_EQ(s.dev.max_exp_us, 8000u);
    EXPECT_EQ(s.bus.regs[0x7D], 100);
    EXPECT_EQ(s.bus.regs[0x7E], 0);
}

TEST(Config, StopsFirstAndResetsBetweenAccessSequences) {
    Sensor s;
    s.bus.regs[0x3E] = 0x05;
    RQ57_config(&s.dev);
    const Lines l = s.bus.lines();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(Lines(l.begin(), l.begin() + 3), (Lines{"R 55 3e -> 05", "W 55 3e 04", "ms 150"}));
    // The reset sits between the 0xF3 write (and its 1 ms) and the 0xF2 write.
    auto at = [&](const std::string &line) { return std::find(l.begin(), l.end(), line) - l.begin(); };
    const auto reset = at("W 55 12 01");
    EXPECT_EQ(l[reset - 1], "ms 1");
    EXPECT_EQ(l[reset - 2], "W 55 50 f3");
    EXPECT_EQ(l[reset + 1], "ms 100");
    EXPECT_EQ(l[reset + 2], "W 55 4f ff");
    EXPECT_EQ(l[reset + 3], "W 55 50 f2");
}

TEST(Config, FrequencyFieldKeepsBitSeven) {
    const std::pair<uint8_t, uint8_t> cases[] = {{12, 10}, {18, 16}, {24, 22}, {36, 34}, {0, 126}};
    for (const auto &[freq, field] : cases) {
        for (uint8_t before : {0x00, 0x80, 0x7F, 0xFF}) {
            Sensor s;
            s.dev.freq_mhz = freq;
            s.bus.tof[0x87] = before;
            RQ57_config(&s.dev);
            EXPECT_EQ(s.bus.tof[0x87] & 0x7F, field) << int(freq);
            EXPECT_EQ(s.bus.tof[0x87] & 0x80, before & 0x80);
        }
    }
}

TEST(Config, MergesKeepTheirBits) {
    Sensor s;
    // 0x88 is written 0x83 in step 9, so the read-back is scripted through
    // the hook: whatever was written, the core reports 0x7C on read.
    s.bus.on_write = [&](uint8_t reg, uint8_t v) {
        if (reg == 0x51 && v == 0x88) s.bus.regs[0x52] = 0x7C;
    };
    s.bus.tof[0x80] = 0x0E;
    RQ57_config(&s.dev);
    EXPECT_EQ(s.bus.tof_write_after_read(0x88), 0x43);  // bits 6..7 of 0x7C, then 3
    EXPECT_EQ(s.bus.tof_write_after_read(0x80), 0x00);
}

namespace {

// The TOF registers a configuration writes, in order.
std::vector<uint8_t> tof_regs_written(const ScriptedBus &bus) {
    std::vector<uint8_t> out;
    for (const auto &[reg, v] : bus.tof_writes()) out.push_back(reg);
    return out;
}

// The same sensor configured at 24 MHz on a healthy bus.
struct HealthyConfig {
    Sensor s;
    HealthyConfig() { EXPECT_EQ(RQ57_config(&s.dev), 0); }
};

}  // namespace

TEST(Config, NoFrequencyRunsEveryStepAndReportsIt) {
    HealthyConfig healthy;
    Sensor s;
    s.dev.freq_mhz = 0;
    EXPECT_EQ(RQ57_config(&s.dev), -3);
    EXPECT_EQ(tof_regs_written(s.bus), tof_regs_written(healthy.s.bus));
    EXPECT_EQ(waits(s.bus), waits(healthy.s.bus));
    EXPECT_EQ(s.bus.tof_write_after_read(0x87), 126);
    EXPECT_EQ(s.dev.max_exp_us, 8000u);
    EXPECT_EQ(s.dev.exp3d_us, 100);
}

TEST(Config, StopAndExposureStatusesAreNotCounted) {
    {
        Sensor s;
        s.bus.fail_nth(0x3E, 0, 0x40);  // stop: read of 0x3E
        s.bus.fail_nth(0x3E, 1, 0x40);  // stop: write of 0x3E
        EXPECT_EQ(RQ57_config(&s.dev), 0);
        EXPECT_EQ(s.bus.writes_to(0x3E).size(), 1u);
    }
    {
        Sensor s;
        s.bus.fail_reg(0x7D, 0x40);  // the exposure word of RQ57_Set3dExp
        s.bus.fail_reg(0x7E, 0x40);
        s.bus.fail_reg(0x3E, 0x40);  // stop and the exposure's run check
        EXPECT_EQ(RQ57_config(&s.dev), 0);
        EXPECT_EQ(s.dev.exp3d_us, 100);
    }
}

TEST(Config, CountedStepsAreOredAndNeverStopTheSequence) {
    HealthyConfig healthy;
    Sensor s;
    s.bus.fail_reg(0x12, 0x10);  // the reset
    EXPECT_EQ(RQ57_config(&s.dev), 0x10);
    EXPECT_EQ(tof_regs_written(s.bus), tof_regs_written(healthy.s.bus));

    Sensor t;
    t.bus.fail_from(2, 0x08);  // everything after the stop
    EXPECT_EQ(RQ57_config(&t.dev), 0x08 | -1);  // failed writes and mailbox time-outs
    EXPECT_EQ(tof_regs_written(t.bus), tof_regs_written(healthy.s.bus));
    EXPECT_EQ(t.dev.max_exp_us, 8000u);
}

// Steps 12 to 17 share one work byte, and steps 13, 15 and 17 change it in
// place before writing it: after a failed read the byte holds what the step
// before wrote, never what that step had read.
TEST(Config, AFailedReadMergesOverWhatThePreviousStepWrote) {
    enum Fault { None, NoAnswer, DataReadFails };
    struct Case {
        const char *what;
        uint8_t failing;  // the TOF register whose read fails
        Fault fault;
        uint8_t w87, w88, w80;  // what steps 13, 15 and 17 write
    };
    // The sensor holds 0xC5 in 0x87, reads back 0x7C from 0x88 and holds 0x0E in 0x80.
    const Case cases[] = {
        {"healthy", 0x00, None, 0x96, 0x43, 0x00},
        // Step 12 fails: the byte still holds its starting 0.
        {"step 12", 0x87, NoAnswer, 0x16, 0x43, 0x00},
        {"step 12", 0x87, DataReadFails, 0x16, 0x43, 0x00},
        // Step 14 fails: step 13 wrote 0x96; bits 6..7 of that, then 3.
        {"step 14", 0x88, NoAnswer, 0x96, 0x83, 0x00},
        {"step 14", 0x88, DataReadFails, 0x96, 0x83, 0x00},
        // Step 16 fails: step 15 wrote 0x43; bits 1..3 of that cleared.
        {"step 16", 0x80, NoAnswer, 0x96, 0x43, 0x41},
        {"step 16", 0x80, DataReadFails, 0x96, 0x43, 0x41},
    };
    for (const auto &c : cases) {
        Sensor s;
        s.bus.tof[0x87] = 0xC5;
        s.bus.tof[0x80] = 0x0E;
        s.bus.on_write = [&s, &c](uint8_t reg, uint8_t v) {
            if (reg != 0x51) return;
            if (v == 0x88) s.bus.regs[0x52] = 0x7C;
            if (v != c.failing || c.fault == None) return;
            if (c.fault == NoAnswer) s.bus.regs[0x53] = 0;  // the mailbox times out
            else s.bus.fail_next(0x52, 0x20);               // the data read fails
        };
        const int expect_status = c.fault == None ? 0 : c.fault == NoAnswer ? -1 : 0x20;
        EXPECT_EQ(RQ57_config(&s.dev), expect_status) << c.what;
        EXPECT_EQ(s.bus.tof_write_after_read(0x87), c.w87) << c.what << " " << c.fault;
        EXPECT_EQ(s.bus.tof_write_after_read(0x88), c.w88) << c.what << " " << c.fault;
        EXPECT_EQ(s.bus.tof_write_after_read(0x80), c.w80) << c.what << " " << c.fault;
    }
}

// ---- RQ57_TofReset and the switches ------------------------------------------------

TEST(TofReset, WritesThenWaits100ms) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_TofReset(&dev), 0);
    EXPECT_EQ(bus.lines(), (Lines{"W 55 12 01", "ms 100"}));
    bus.fail_reg(0x12, 3);
    EXPECT_EQ(RQ57_TofReset(&dev), 3);
    EXPECT_EQ(count_with(bus, "ms 100"), 2u);
}

TEST(ThermComp, OnlyOneSetsTheBit) {
    struct Case {
        uint8_t arg, before, after;
    };
    const Case cases[] = {{1, 0xF0, 0xF1}, {1, 0xF1, 0xF1}, {0, 0xFF, 0xFE}, {2, 0x01, 0x00}, {255, 0x81, 0x80}};
    for (const auto &c : cases) {
        ScriptedBus bus;
        bus.regs[0x21] = c.before;
        RQ57_Dev_t dev = make_dev();
        EXPECT_EQ(RQ57_SetThermCompenstation(&dev, c.arg), 0);
        EXPECT_EQ(bus.regs[0x21], c.after) << int(c.arg);
        EXPECT_EQ(dev.therm_comp, c.arg);
    }
}

TEST(ThermComp, FailureKeepsTheField) {
    for (size_t failing : {0u, 1u}) {  // the read, the write
        ScriptedBus bus;
        bus.fail_nth(0x21, failing, 0x02);
        RQ57_Dev_t dev = make_dev();
        dev.therm_comp = 1;
        EXPECT_EQ(RQ57_SetThermCompenstation(&dev, 0), 0x02);
        EXPECT_EQ(dev.therm_comp, 1);
        EXPECT_EQ(bus.accesses(), 2u);
    }
}

TEST(UpdateTempInv, ClampsToFifteenAndStoresWhateverHappens) {
    const std::pair<uint8_t, uint8_t> cases[] = {{0, 0}, {2, 2}, {15, 15}, {16, 15}, {255, 15}};
    for (const auto &[arg, v] : cases) {
        ScriptedBus bus;
        RQ57_Dev_t dev = make_dev();
        EXPECT_EQ(RQ57_SetUpdateTempInv(&dev, arg), 0);
        EXPECT_EQ(dev.temp_update_inv, v);
        EXPECT_EQ(bus.writes(), (TofWrites{{0x00, v}}));
    }
    ScriptedBus bus;
    bus.fail_from(0, 0x04);
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_SetUpdateTempInv(&dev, 7), 0x04);
    EXPECT_EQ(dev.temp_update_inv, 7);
}

TEST(SlaveAddr, WrittenToOldAddressThenUsed) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    RQ57_Dev_t other = make_dev();
    EXPECT_EQ(RQ57_SetSlaveAddr(&dev, 0x29), 0);
    uint8_t v = 0;
    RQ57_ReadByte(&dev, 0x20, &v);
    RQ57_ReadByte(&other, 0x20, &v);
    EXPECT_EQ(bus.lines(), (Lines{"W 55 02 29", "R 29 20 -> 00", "R 55 20 -> 00"}));
}

TEST(SlaveAddr, OnlySevenBitAddressesAreSent) {
    struct Case {
        uint8_t addr;
        int status;
        uint8_t after;
        Lines traffic;
    };
    const Case cases[] = {
        {0x7F, 0, 0x7F, {"W 55 02 7f"}},
        {0x00, 0, 0x00, {"W 55 02 00"}},
        // The sensor would take the byte and be lost until power-off.
        {0x80, -1, 0x55, {}},
        {0xAA, -1, 0x55, {}},
        {0xFF, -1, 0x55, {}},
    };
    for (const auto &c : cases) {
        ScriptedBus bus;
        RQ57_Dev_t dev = make_dev();
        EXPECT_EQ(RQ57_SetSlaveAddr(&dev, c.addr), c.status) << int(c.addr);
        EXPECT_EQ(dev.i2c_addr, c.after) << int(c.addr);
        EXPECT_EQ(bus.lines(), c.traffic) << int(c.addr);
    }
}

TEST(SlaveAddr, FailingBusStillChangesTheAddress) {
    ScriptedBus bus;
    bus.fail_from(0, 0x01);
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_SetSlaveAddr(&dev, 0x30), 0x01);
    EXPECT_EQ(dev.i2c_addr, 0x30);
}

TEST(Vcsel, SetAndResetBitThree) {
    Sensor s;
    s.bus.tof[0x8B] = 0x27;
    EXPECT_EQ(RQ57_set_vcsel(&s.dev), 0);
    EXPECT_EQ(s.bus.tof[0x8B], 0x2F);
    EXPECT_EQ(RQ57_reset_vcsel(&s.dev), 0);
    EXPECT_EQ(s.bus.tof[0x8B], 0x27);
    EXPECT_EQ(lines_with(s.bus, "W 55 51"), (Lines{"W 55 51 8b", "W 55 51 8b"}));
}

TEST(Vcsel, MailboxTimeOutIsReported) {
    Sensor s;
    s.bus.tof_status = 0;
    EXPECT_EQ(RQ57_set_vcsel(&s.dev), -1);
    // The work byte started at 0: only the bit is written.
    EXPECT_EQ(s.bus.tof_writes(), (TofWrites{{0x8B, 0x08}}));
}

TEST(PowerModes, LowPowerWrites02) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_LowPowerMode(&dev), 0);
    EXPECT_EQ(bus.lines(), (Lines{"W 55 11 02"}));
    bus.fail_reg(0x11, 6);
    EXPECT_EQ(RQ57_LowPowerMode(&dev), 6);
}

TEST(PowerModes, SleepSetsAndWakeClearsBitZero) {
    Sensor s;
    s.bus.regs[0x3C] = 0x06;
    RQ57_SleepModePreSetup(&s.dev);
    EXPECT_EQ(s.bus.regs[0x3C], 0x07);
    s.bus.clear_trace();
    RQ57_WakeupSetup(&s.dev);
    EXPECT_EQ(s.bus.regs[0x3C], 0x06);
    EXPECT_EQ(s.bus.lines(), (Lines{"R 55 3c -> 07", "W 55 3c 06", "W 55 4f 88", "W 55 50 83"}));
}

TEST(PowerModes, WakeGoesOnAfterFailure) {
    Sensor s;
    s.bus.fail_nth(0x3C, 0, 1);
    RQ57_WakeupSetup(&s.dev);
    EXPECT_EQ(s.bus.accesses(), 4u);
    EXPECT_EQ(s.bus.tof[0x88], 0x83);
}

// ---- null record -------------------------------------------------------------------

TEST(BringUpNullRecord, RefusedWithoutTraffic) {
    ScriptedBus bus;
    EXPECT_EQ(RQ57_InitDevice(nullptr), -1);
    RQ57_GetDevInfo(nullptr);
    EXPECT_EQ(RQ57_config(nullptr), -1);
    EXPECT_EQ(RQ57_TofReset(nullptr), -1);
    EXPECT_EQ(RQ57_SetThermCompenstation(nullptr, 1), -1);
    EXPECT_EQ(RQ57_SetUpdateTempInv(nullptr, 1), -1);
    EXPECT_EQ(RQ57_SetSlaveAddr(nullptr, 0x29), -1);
    EXPECT_EQ(RQ57_set_vcsel(nullptr), -1);
    EXPECT_EQ(RQ57_reset_vcsel(nullptr), -1);
    EXPECT_EQ(RQ57_LowPowerMode(nullptr), -1);
    RQ57_SleepModePreSetup(nullptr);
    RQ57_WakeupSetup(nullptr);
    EXPECT_TRUE(bus.trace.empty());
}

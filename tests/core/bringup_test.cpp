// Bring-up: initialisation, device information, configuration of the ranging
// core and the device-level switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "scripted_bus.h"
#include "trace_helpers.h"

using namespace rq57test;
using Lines = std::vector<std::string>;
using TofWrites = std::vector<std::pair<uint8_t, uint8_t>>;

namespace {

// A sensor whose mailbox answers at the first poll.
struct Sensor {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    Sensor() { bus.mailbox = true; }
};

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
    const Lines l = s.bus.lines();
    // Range mode, thermal compensation (read-modify-write), update interval.
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(Lines(l.begin(), l.begin() + 4), (Lines{"R 55 3d -> 00", "R 55 21 -> 40", "W 55 21 41", "W 55 00 02"}));
    // Then firmware version, then twelve OTP bytes 0..3, 5, 6, 4, 7, 8..11.
    EXPECT_EQ(l[4], "R 55 49 -> 00");
    EXPECT_EQ(l[5], "R 55 4c -> 00");
    EXPECT_EQ(lines_with(s.bus, "W 55 01"),
              (Lines{"W 55 01 00", "W 55 01 01", "W 55 01 02", "W 55 01 03", "W 55 01 05", "W 55 01 06",
                     "W 55 01 04", "W 55 01 07", "W 55 01 08", "W 55 01 09", "W 55 01 0a", "W 55 01 0b"}));
    // Finally the nineteen calibration halfwords, ending with ct_calib_amp.
    EXPECT_EQ(l[l.size() - 2], "R 55 7c -> 00");
    EXPECT_EQ(l.back(), "R 55 7b -> 00");
}

TEST(InitDevice, ReadsTheOtpCalibrationRecord) {
    Sensor s;
    s.bus.regs[0x41] = 0x34;
    s.bus.regs[0x42] = 0x12;
    s.bus.regs[0x7B] = 0x09;
    EXPECT_EQ(RQ57_InitDevice(&s.dev), 0);
    EXPECT_EQ(rq57::otp_calib_data().Steplsb, 0x1234);
    EXPECT_EQ(rq57::otp_calib_data().ct_calib_amp, 0x09);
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
        s.bus.fail_access(0, 0x20);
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

TEST(GetDevInfo, DeadOtpGivesZeros) {
    // An OTP that stays busy delivers nothing; the buffers start at 0.
    ScriptedBus bus;
    bus.regs[0x53] = 2;
    RQ57_Dev_t dev = make_dev(36);
    dev.otp_word0 = 0xFFFFFFFF;
    dev.otp_revision[0] = 0xEE;
    RQ57_GetDevInfo(&dev);
    EXPECT_EQ(dev.otp_word0, 0u);
    EXPECT_EQ(dev.otp_revision[0], 0);
    EXPECT_EQ(dev.freq_mhz, 36);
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
    const TofWrites w = s.bus.tof_writes();
    EXPECT_EQ(w[10], (std::pair<uint8_t, uint8_t>{0x88, 0x43}));  // bits 6..7 of 0x7C, then 3
    EXPECT_EQ(w[11], (std::pair<uint8_t, uint8_t>{0x80, 0x00}));
}

TEST(Config, NoFrequencyRunsEveryStepAndReportsIt) {
    Sensor s;
    s.dev.freq_mhz = 0;
    EXPECT_EQ(RQ57_config(&s.dev), -3);
    EXPECT_EQ(s.bus.tof_writes().size(), 15u);
    EXPECT_EQ(s.bus.waited_us(), 257130u);
    EXPECT_EQ(s.dev.max_exp_us, 8000u);
    EXPECT_EQ(s.dev.exp3d_us, 100);
}

TEST(Config, StopAndExposureStatusesAreNotCounted) {
    {
        Sensor s;
        s.bus.fail_access(0, 0x40);  // stop: read of 0x3E
        s.bus.fail_access(1, 0x40);  // stop: write of 0x3E
        EXPECT_EQ(RQ57_config(&s.dev), 0);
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
    Sensor s;
    s.bus.fail_reg(0x12, 0x10);  // the reset
    EXPECT_EQ(RQ57_config(&s.dev), 0x10);
    EXPECT_EQ(s.bus.tof_writes().size(), 15u);

    Sensor t;
    t.bus.fail_from(2, 0x08);  // everything after the stop
    EXPECT_EQ(RQ57_config(&t.dev), 0x08 | -1);  // failed writes and mailbox time-outs
    EXPECT_EQ(t.dev.max_exp_us, 8000u);
}

TEST(Config, WorkByteIsSharedAcrossTheThreeReads) {
    Sensor s;
    s.bus.tof[0x87] = 0xC5;
    // The mailbox never answers for 0x88: its read times out (-1) and the
    // work byte still holds what 0x87 gave.
    s.bus.on_write = [&](uint8_t reg, uint8_t v) {
        if (reg == 0x51 && v == 0x88) s.bus.regs[0x53] = 0;
    };
    EXPECT_EQ(RQ57_config(&s.dev), -1);
    const TofWrites w = s.bus.tof_writes();
    EXPECT_EQ(w[9], (std::pair<uint8_t, uint8_t>{0x87, 0x80 | 22}));
    EXPECT_EQ(w[10], (std::pair<uint8_t, uint8_t>{0x88, 0xC3}));
}

TEST(Config, FailedFirstReadMergesOverZero) {
    Sensor s;
    s.bus.tof[0x87] = 0xFF;
    s.bus.on_write = [&](uint8_t reg, uint8_t v) {
        if (reg == 0x51 && v == 0x87) s.bus.regs[0x53] = 0;
    };
    EXPECT_EQ(RQ57_config(&s.dev), -1);
    EXPECT_EQ(s.bus.tof_writes()[9], (std::pair<uint8_t, uint8_t>{0x87, 22}));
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
    for (size_t failing : {0u, 1u}) {
        ScriptedBus bus;
        bus.fail_access(failing, 0x02);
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
    s.bus.fail_access(0, 1);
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

// Measurement control: start/stop, range and sample mode, the buffer-valid
// handshake, samples, 3D/2D selection, exposures, gray values, the exposure
// ceiling and the accessors.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "internal.h"
#include "scripted_bus.h"
#include "trace_helpers.h"

using namespace rq57test;
using Lines = std::vector<std::string>;
using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;

namespace {

using Sensor = ScriptedSensor;

// TOF registers are reached indirectly: the register number goes to 0x4F, then its value to 0x50.
// So these lines set TOF 0x40 to 1, wait 1 ms, then set TOF 0x41 to 0.
const Lines kSet3dModeLines = {"W 55 4f 40", "W 55 50 01", "ms 1", "W 55 4f 41", "W 55 50 00"};
// The same two TOF registers with the values swapped, and without the wait.
const Lines kSet2dModeLines = {"W 55 4f 40", "W 55 50 00", "W 55 4f 41", "W 55 50 01"};

// Joins the parts in argument order, so an expected trace can be written as one group per step and
// compared with the whole bus trace.
Lines concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// ---- start, stop, range mode -------------------------------------------------

TEST(StartStop, ChangeOnlyBitZeroOfMeasCtrl) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    // Bits 1 and 2 are preset so that a plain write of 1 or 0 would show: start must turn 06 into
    // 07, and stop must turn it back into 06.
    bus.regs[0x3E] = 0x06;
    EXPECT_EQ(RQ57_StartMeasurement(&dev), 0);
    EXPECT_EQ(RQ57_StopMeasurement(&dev), 0);
    EXPECT_EQ(bus.lines(), (Lines{"R 55 3e -> 06", "W 55 3e 07", "R 55 3e -> 07", "W 55 3e 06"}));
}

// The requested mode is compared with the one in the record, so a repeat costs no bus access, and
// measurement is not started again either.
TEST(RangeMode, UnchangedModeSendsNothing) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    dev.range_mode = 3;
    EXPECT_EQ(RQ57_SetRangeMode(&dev, 3), 0);
    EXPECT_EQ(RQ57_GetRangeMode(&dev), 3);
    EXPECT_TRUE(bus.trace.empty());
}

// The mode goes to 0x3D first; only then is bit 0 of 0x3E set, by a read and a write back.
TEST(RangeMode, ContinuousStartsMeasurement) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_SetRangeMode(&dev, 3), 0);
    EXPECT_EQ(dev.range_mode, 3);
    EXPECT_EQ(bus.lines(), (Lines{"W 55 3d 03", "R 55 3e -> 00", "W 55 3e 01"}));
}

// Leaving mode 3 for mode 2 writes 0x3D alone. Bit 0 of 0x3E stays as it was, so a caller that
// wants the measurement stopped has to call RQ57_StopMeasurement itself.
TEST(RangeMode, SingleShotDoesNotStopMeasurement) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    dev.range_mode = 3;
    bus.regs[0x3E] = 1;
    EXPECT_EQ(RQ57_SetRangeMode(&dev, 2), 0);
    EXPECT_EQ(dev.range_mode, 2);
    EXPECT_EQ(bus.lines(), (Lines{"W 55 3d 02"}));
}

// After a failed write to 0x3D the record keeps the old mode, and the decision to start follows
// the record, not the request. With 3 stored and 2 requested, measurement is started; with 2
// stored and 3 requested, it is not.
TEST(RangeMode, FailedWriteKeepsTheOldMode) {
    struct Case {
        uint8_t old_mode, new_mode;
        bool starts;
    };
    const Case cases[] = {{3, 2, true}, {2, 3, false}, {0, 1, false}};
    for (const auto &c : cases) {
        ScriptedBus bus;
        bus.fail_reg(0x3D, 0x08);
        RQ57_Dev_t dev = make_dev();
        dev.range_mode = c.old_mode;
        EXPECT_EQ(RQ57_SetRangeMode(&dev, c.new_mode), 0x08);
        EXPECT_EQ(dev.range_mode, c.old_mode);
        EXPECT_EQ(bus.regs[0x3E], c.starts ? 1 : 0) << int(c.old_mode);
    }
}

// Both accesses to 0x3E fail here, yet the call returns 0. The write is still attempted after the
// failed read, so exactly one is traced.
TEST(RangeMode, StartStatusIsNotReported) {
    ScriptedBus bus;
    bus.fail_reg(0x3E, 0x08);
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_SetRangeMode(&dev, 1), 0);
    EXPECT_EQ(count_with(bus, "W 55 3e"), 1u);
}

// ---- sample mode ---------------------------------------------------------------

TEST(SampleMode, ValueSets) {
    // Modes 0 and 1 set the same four TOF registers to different values. Any other mode, here 2
    // and 255, returns 0 and sends nothing.
    const std::pair<uint8_t, Pairs> cases[] = {
        {0, {{0x0D, 0x28}, {0x0E, 0x34}, {0x11, 0x18}, {0x2B, 0x26}}},
        {1, {{0x0D, 0x18}, {0x0E, 0x24}, {0x11, 0x26}, {0x2B, 0x34}}},
        {2, {}},
        {255, {}},
    };
    for (const auto &[mode, expect] : cases) {
        ScriptedBus bus;
        RQ57_Dev_t dev = make_dev();
        EXPECT_EQ(RQ57_SetSampleMode(&dev, mode), 0);
        EXPECT_EQ(bus.tof_writes(), expect) << int(mode);
        // Each TOF write takes two bus accesses, one to 0x4F and one to 0x50.
        EXPECT_EQ(bus.accesses(), 2 * expect.size());
    }
}

// A failure does not cut the sequence short: all four TOF writes, 8 accesses, are made, and the
// result is 0x01 | 0x04 = 0x05.
TEST(SampleMode, StatusesAreOred) {
    ScriptedBus bus;
    bus.fail_write(0x50, 0x18, 0x01);  // the value for TOF 0x0D
    bus.fail_write(0x4F, 0x2B, 0x04);  // the address of TOF 0x2B
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_SetSampleMode(&dev, 1), 0x05);
    EXPECT_EQ(bus.accesses(), 8u);
}

// ---- buffer-valid handshake ------------------------------------------------------

TEST(BufValid, ReadyAfterThreePolls) {
    ScriptedBus bus;
    // Only bit 0 means ready: 0x06 has bits 1 and 2 set and still leads to another wait. No wait
    // follows the poll that succeeds.
    bus.script(0x3C, {0x00, 0x06, 0x01});
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_WaitDistAmpBufReady(&dev), 0);
    EXPECT_EQ(bus.lines(), (Lines{"R 55 3c -> 00", "ms 1", "R 55 3c -> 06", "ms 1", "R 55 3c -> 01"}));
}

// A wait follows each failed poll, the last one included, which makes 2000 + 2000 = 4000 trace
// entries. At 1 ms a wait, giving up takes at least 2 seconds on real hardware.
TEST(BufValid, NeverReadyGivesUpAfter2000PollsAnd2000Waits) {
    ScriptedBus bus;
    bus.regs[0x3C] = 0x06;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_WaitDistAmpBufReady(&dev), -2);
    EXPECT_EQ(count_with(bus, "R 55 3c"), 2000u);
    EXPECT_EQ(count_with(bus, "ms 1"), 2000u);
    EXPECT_EQ(bus.trace.size(), 4000u);
}

TEST(BufValid, FailedReadsCountAsNotReadyAndAreNotReported) {
    {
        ScriptedBus bus;
        bus.regs[0x3C] = 0x01;
        // Only the first read fails. Its status 0x10 is dropped, and the second read finds bit 0
        // set, so the result is 0.
        bus.fail_nth(0x3C, 0, 0x10);
        RQ57_Dev_t dev = make_dev();
        EXPECT_EQ(RQ57_WaitDistAmpBufReady(&dev), 0);
        EXPECT_EQ(count_with(bus, "R 55 3c"), 2u);
    }
    {
        ScriptedBus bus;
        bus.regs[0x3C] = 0x01;
        // With each read failing, the caller sees the time-out value -2 and not the bus status
        // 0x10, even though the register holds 0x01.
        bus.fail_reg(0x3C, 0x10);
        RQ57_Dev_t dev = make_dev();
        EXPECT_EQ(RQ57_WaitDistAmpBufReady(&dev), -2);
    }
}

// Clearing is a read and a write back with bit 0 removed, 07 to 06. Bit 2 in the same register
// announces a gray value, so writing a plain 0 would lose it.
TEST(BufValid, ClearKeepsTheOtherBits) {
    ScriptedBus bus;
    bus.regs[0x3C] = 0x07;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_ClearBufValidFlag(&dev), 0);
    EXPECT_EQ(bus.lines(), (Lines{"R 55 3c -> 07", "W 55 3c 06"}));
}

// ---- samples ---------------------------------------------------------------------

TEST(RangingData, SingleShotTriggersThenReads) {
    // The order matters: trigger through 0x3E, poll 0x3C, read the sample, then clear the flag.
    // Both words are read high byte first, so 0x23 = 12 and 0x22 = 34 give 0x1234.
    ScriptedBus bus;
    bus.regs[0x3C] = 0x01;
    bus.regs[0x22] = 0x34;
    bus.regs[0x23] = 0x12;
    bus.regs[0x5A] = 0xCD;
    bus.regs[0x5B] = 0x05;
    RQ57_Dev_t dev = make_dev();
    dev.range_mode = 2;
    RQ57_RangingData_t d{};
    EXPECT_EQ(RQ57_GetRangingData(&dev, &d), 0);
    EXPECT_EQ(d.dist, 0x1234);
    EXPECT_EQ(d.amp, 0x05CD);
    EXPECT_EQ(bus.lines(), (Lines{"R 55 3e -> 00", "W 55 3e 01", "R 55 3c -> 01", "R 55 23 -> 12", "R 55 22 -> 34",
                                  "R 55 5b -> 05", "R 55 5a -> cd", "R 55 3c -> 01", "W 55 3c 00"}));
}

TEST(RangingData, ContinuousLeavesMeasCtrlAlone) {
    ScriptedBus bus;
    bus.regs[0x3C] = 0x01;
    RQ57_Dev_t dev = make_dev();
    // In mode 1 the sensor is already measuring, so no trigger is sent and 0x3E is neither read
    // nor written.
    dev.range_mode = 1;
    RQ57_RangingData_t d{};
    EXPECT_EQ(RQ57_GetRangingData(&dev, &d), 0);
    EXPECT_EQ(count_with(bus, "R 55 3e") + count_with(bus, "W 55 3e"), 0u);
}

// Bit 0 of 0x3C never gets set, so the wait ends with -2. The registers are read all the same and
// the flag is cleared, so the output is filled even when the call reports a time-out: 0xFF14 is
// 65300.
TEST(RangingData, TimeOutStillReadsAndClears) {
    ScriptedBus bus;
    bus.regs[0x22] = 0x14;
    bus.regs[0x23] = 0xFF;  // 65300: no target
    bus.regs[0x5A] = 0x09;
    RQ57_Dev_t dev = make_dev();
    dev.range_mode = 1;
    RQ57_RangingData_t d{};
    EXPECT_EQ(RQ57_GetRangingData(&dev, &d), -2);
    EXPECT_EQ(d.dist, 65300);
    EXPECT_EQ(d.amp, 9);
    EXPECT_EQ(count_with(bus, "W 55 3c"), 1u);
}

// The result is 0x02 | 0x10 = 0x12: the distance read and the clearing write count, while the 0x40
// from both trigger accesses is left out. The clearing write is matched by its value, 0x01 with
// bit 0 removed.
TEST(RangingData, StatusesAreOredButTriggerIsNot) {
    ScriptedBus bus;
    bus.regs[0x3C] = 0x01;
    bus.fail_nth(0x3E, 0, 0x40);  // trigger read
    bus.fail_nth(0x3E, 1, 0x40);  // trigger write
    bus.fail_reg(0x22, 0x02);     // distance low byte
    bus.fail_write(0x3C, 0x00, 0x10);  // clearing write
    RQ57_Dev_t dev = make_dev();
    RQ57_RangingData_t d{};
    EXPECT_EQ(RQ57_GetRangingData(&dev, &d), 0x12);
}

// ---- 3D/2D selection and exposures --------------------------------------------------

TEST(ModeSelect, ThreeDWaitsBetweenItsWrites) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_Set3dMode(&dev), 0);
    EXPECT_EQ(bus.lines(), kSet3dModeLines);
    bus.clear_trace();
    EXPECT_EQ(RQ57_Set2dMode(&dev), 0);
    EXPECT_EQ(bus.lines(), kSet2dModeLines);
}

// In 3D mode the value 0 goes only to the second register, so each scripted failure hits once:
// 0x01 | 0x02 = 0x03.
TEST(ModeSelect, StatusesAreOred) {
    ScriptedBus bus;
    bus.fail_write(0x4F, 0x40, 0x01);  // first selection register's address
    bus.fail_write(0x50, 0x00, 0x02);  // the value 0 for the second
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_Set3dMode(&dev), 0x03);
    // Status 0 lifts the two failures. 2D mode also writes the address 0x40 and the value 0, so it
    // would hit both if they stayed in place.
    bus.fail_write(0x4F, 0x40, 0);
    bus.fail_write(0x50, 0x00, 0);
    EXPECT_EQ(RQ57_Set2dMode(&dev), 0);
}

// The value is sent times four, low byte first, over TOF 0x27, 0x28 and 0x29. The last value in
// the record decides whether a call is a repeat, so going from 1 to 0 is sent.
TEST(Exp2d, WritesFourTimesTheValueAndSkipsRepeats) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_Set2dExp(&dev, 1), 0);
    EXPECT_EQ(bus.tof_writes(), (Pairs{{0x27, 0x04}, {0x28, 0x00}, {0x29, 0x00}}));
    EXPECT_EQ(dev.exp2d, 1);
    bus.clear_trace();
    EXPECT_EQ(RQ57_Set2dExp(&dev, 1), 0);
    EXPECT_TRUE(bus.trace.empty());
    EXPECT_EQ(RQ57_Set2dExp(&dev, 0), 0);  // a zeroed record would have skipped this
    EXPECT_EQ(bus.tof_writes().size(), 3u);
}

// The comparison and the count use all 32 bits of the argument, while the record keeps 16. 65537 x
// 4 = 0x00040004 gives the bytes 04, 00, 04, and the record holds 1 afterwards.
TEST(Exp2d, FullArgumentIsComparedAndCounted) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    dev.exp2d = 1;
    // 65537 differs from the stored 1 although both are 1 in 16 bits.
    EXPECT_EQ(RQ57_Set2dExp(&dev, 65537), 0);
    EXPECT_EQ(dev.exp2d, 1);
    EXPECT_EQ(bus.tof_writes(), (Pairs{{0x27, 0x04}, {0x28, 0x00}, {0x29, 0x04}}));
    bus.clear_trace();
    // Only the low 24 bits fit in the three registers, so the top byte 0x02 is dropped.
    EXPECT_EQ(RQ57_Set2dExp(&dev, 0x00ABCDEF), 0);  // x 4 = 0x02AF37BC
    EXPECT_EQ(bus.tof_writes(), (Pairs{{0x27, 0xBC}, {0x28, 0x37}, {0x29, 0xAF}}));
}

// Each access fails, yet the record takes the new value. Since repeats are skipped by comparing
// with the record, a second call with 9 would send nothing.
TEST(Exp2d, StoredBeforeTheWritesWhateverTheyReturn) {
    ScriptedBus bus;
    bus.fail_from(0, 0x02);
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_Set2dExp(&dev, 9), 0x02);
    EXPECT_EQ(dev.exp2d, 9);
}

// The count is the exposure in microseconds times the frequency in MHz, written low byte first to
// TOF 0x72, 0x71 and 0x70. For 100 at 24 MHz it is 2400 = 0x0960, so the bytes are 60, 09, 00. The
// plain exposure is kept as a separate 16-bit word, in the record and in 0x7D/0x7E.
TEST(Exp3d, ExposureCountAndWord) {
    struct Case {
        uint32_t exp;
        uint8_t freq;
        uint8_t b0, b1, b2;  // TOF 0x72, 0x71, 0x70
        uint16_t word;       // exp3d_us and direct 0x7D/0x7E
    };
    const Case cases[] = {
        {100, 24, 0x60, 0x09, 0x00, 100},
        {12000, 36, 0x80, 0x97, 0x06, 12000},
        {70000, 24, 0x80, 0xA2, 0x19, 4464},         // 1680000 periods; word modulo 65536
        {0x00800000, 36, 0x00, 0x00, 0x00, 0x0000},  // count 0x12000000: bits above 23 are lost
        {0, 12, 0x00, 0x00, 0x00, 0},
    };
    for (const auto &c : cases) {
        Sensor s;
        s.dev.freq_mhz = c.freq;
        EXPECT_EQ(RQ57_Set3dExp(&s.dev, c.exp), 0);
        EXPECT_EQ(s.bus.tof_writes(), (Pairs{{0x72, c.b0}, {0x71, c.b1}, {0x70, c.b2}})) << c.exp;
        EXPECT_EQ(s.dev.exp3d_us, c.word);
        EXPECT_EQ(RQ57_GetCurrentExp(&s.dev), c.word);
        const Lines l = s.bus.lines();
        // The lines are indexed from the end below, so a shorter trace must stop the test here.
        ASSERT_GE(l.size(), 2u);
        char hi[16], lo[16];
        // The exposure word is the last thing written, high byte to 0x7E and then low byte to
        // 0x7D.
        std::snprintf(hi, sizeof hi, "W 55 7e %02x", c.word >> 8);
        std::snprintf(lo, sizeof lo, "W 55 7d %02x", c.word & 0xFF);
        EXPECT_EQ(l[l.size() - 2], hi);
        EXPECT_EQ(l.back(), lo);
    }
}

TEST(Exp3d, StoppedMeasurementSkipsTheHandshake) {
    Sensor s;
    // Bits 1 and 2 are set but bit 0 is clear, which counts as stopped. The flag in 0x3C is then
    // neither polled nor cleared, and no time is spent waiting.
    s.bus.regs[0x3E] = 0x06;
    EXPECT_EQ(RQ57_Set3dExp(&s.dev, 100), 0);
    EXPECT_EQ(count_with(s.bus, "R 55 3c") + count_with(s.bus, "W 55 3c"), 0u);
    EXPECT_EQ(s.bus.lines().front(), "R 55 3e -> 06");
    EXPECT_TRUE(waits(s.bus).empty());
}

// While measuring, the count is changed only after a sample is ready, and the flag is cleared
// after the three TOF writes. The word in 0x7E/0x7D comes last, outside the handshake.
TEST(Exp3d, RunningMeasurementWaitsChangesThenClears) {
    Sensor s;
    s.bus.regs[0x3E] = 0x01;
    // The script covers the two polls. The clearing read then gives 00, and the write back is
    // still made although bit 0 is already clear.
    s.bus.script(0x3C, {0x00, 0x01});
    EXPECT_EQ(RQ57_Set3dExp(&s.dev, 100), 0);
    EXPECT_EQ(s.bus.lines(),
              (Lines{"R 55 3e -> 01", "R 55 3c -> 00", "ms 1", "R 55 3c -> 01", "W 55 4f 72", "W 55 50 60",
                     "W 55 4f 71", "W 55 50 09", "W 55 4f 70", "W 55 50 00", "R 55 3c -> 00", "W 55 3c 00",
                     "W 55 7e 00", "W 55 7d 64"}));
}

// No sample ever arrives, so the wait gives -2, but each later step is still carried out: three
// TOF writes, the clearing write and the exposure word. A result of -2 therefore does not mean
// that the old exposure is still in force.
TEST(Exp3d, NoSampleIsReportedAndTheChangeStillMade) {
    Sensor s;
    s.bus.regs[0x3E] = 0x01;
    EXPECT_EQ(RQ57_Set3dExp(&s.dev, 200), -2);
    EXPECT_EQ(s.dev.exp3d_us, 200);
    EXPECT_EQ(s.bus.tof_writes().size(), 3u);
    EXPECT_EQ(count_with(s.bus, "W 55 3c"), 1u);
    EXPECT_EQ(count_with(s.bus, "W 55 7d"), 1u);
}

TEST(Exp3d, FailuresAreOredAndTheFieldStillSet) {
    Sensor s;
    s.bus.fail_nth(0x3E, 0, 0x01);  // run check: counts as stopped
    s.bus.fail_reg(0x7E, 0x04);
    s.dev.exp3d_us = 5;
    // The failed run check and the failed high byte combine to 0x01 | 0x04 = 0x05. The low byte is
    // still written after the high byte failed.
    EXPECT_EQ(RQ57_Set3dExp(&s.dev, 300), 0x05);
    EXPECT_EQ(s.dev.exp3d_us, 300);
    EXPECT_EQ(count_with(s.bus, "W 55 7d"), 1u);
}

// ---- gray values ---------------------------------------------------------------------

TEST(Gray, StoppedMeasurementSequence) {
    Sensor s;
    s.bus.regs[0x3E] = 0x00;
    // Three values are for the polls, which look for bit 2, and the fourth is for the clearing
    // read. That read sees 05 and writes back 01, so a sample that became ready in the meantime
    // keeps its flag.
    s.bus.script(0x3C, {0x00, 0x00, 0x04, 0x05});
    s.bus.regs[0x4D] = 0x10;
    s.bus.regs[0x4E] = 0x02;
    uint16_t gray = 0;
    EXPECT_EQ(RQ57_GetGrayData(&s.dev, &gray), 0);
    EXPECT_EQ(gray, 0x0210);
    // The steps in order: run check, 2D mode, 2D exposure 1, request through bit 2 of 0x3E, polls,
    // value with its high byte first, clearing of bit 2, and back to 3D mode.
    const Lines expect = concat({
        {"R 55 3e -> 00"},
        kSet2dModeLines,
        {"W 55 4f 27", "W 55 50 04", "W 55 4f 28", "W 55 50 00", "W 55 4f 29", "W 55 50 00"},
        {"R 55 3e -> 00", "W 55 3e 04"},
        {"R 55 3c -> 00", "ms 1", "R 55 3c -> 00", "ms 1", "R 55 3c -> 04"},
        {"R 55 4e -> 02", "R 55 4d -> 10"},
        {"R 55 3c -> 05", "W 55 3c 01"},
        kSet3dModeLines,
    });
    EXPECT_EQ(s.bus.lines(), expect);
    EXPECT_EQ(s.dev.exp2d, 1);
}

// With bit 0 of 0x3E set, the sequence is wrapped in the sample handshake: wait for bit 0 of 0x3C
// before leaving 3D mode, and clear it only after 3D mode is back. The request turns 01 into 05,
// so measurement keeps running.
TEST(Gray, RunningMeasurementUsesTheHandshake) {
    Sensor s;
    s.bus.regs[0x3E] = 0x01;
    s.bus.regs[0x3C] = 0x05;  // a sample and a gray value are ready
    // The exposure writes are missing from the trace below because 1 is skipped as a repeat.
    s.dev.exp2d = 1;          // the 2D exposure is already in place
    uint16_t gray = 0;
    EXPECT_EQ(RQ57_GetGrayData(&s.dev, &gray), 0);
    const Lines expect = concat({
        {"R 55 3e -> 01", "R 55 3c -> 05"},
        kSet2dModeLines,
        {"R 55 3e -> 01", "W 55 3e 05"},
        {"R 55 3c -> 05"},
        {"R 55 4e -> 00", "R 55 4d -> 00"},
        {"R 55 3c -> 05", "W 55 3c 01"},
        kSet3dModeLines,
        {"R 55 3c -> 01", "W 55 3c 00"},
    });
    EXPECT_EQ(s.bus.lines(), expect);
}

// Giving up does not end the sequence early: the value registers are read, bit 2 is cleared and 3D
// mode is selected again. Otherwise the sensor would be left in 2D mode for the next distance
// sample.
TEST(Gray, NeverReadyGivesUpAfter2000PollsAndStillRestores3d) {
    Sensor s;
    s.bus.regs[0x4D] = 0x33;
    uint16_t gray = 0;
    EXPECT_EQ(RQ57_GetGrayData(&s.dev, &gray), -2);
    EXPECT_EQ(gray, 0x33);
    EXPECT_EQ(count_with(s.bus, "R 55 3c"), 2000u + 1u);  // the polls and the clearing read
    EXPECT_EQ(count_with(s.bus, "ms 1"), 2000u + 1u);     // the polls and the 3D selection
    const Lines l = s.bus.lines();
    // The last five lines are the whole 3D selection, its wait included.
    EXPECT_EQ(Lines(l.end() - 5, l.end()), kSet3dModeLines);
    EXPECT_EQ(s.bus.regs[0x3E], 0x04);  // the request stays set
}

// Unlike RQ57_WaitDistAmpBufReady, which drops the status of a failed read, this polling loop adds
// it to the result. The call returns 0x20 although the value arrived two polls later.
TEST(Gray, EveryPollReadIsCounted) {
    Sensor s;
    s.bus.script(0x3C, {0x00, 0x04});
    s.dev.exp2d = 1;
    s.bus.fail_nth(0x3C, 0, 0x20);  // the first poll read
    uint16_t gray = 0;
    EXPECT_EQ(RQ57_GetGrayData(&s.dev, &gray), 0x20);
    EXPECT_EQ(count_with(s.bus, "R 55 3c"), 4u);  // failed, 00, 04, then the clearing read
}

TEST(Gray, NoSampleWhileRunningIsReported) {
    Sensor s;
    s.bus.regs[0x3E] = 0x01;
    // The register is set again at each read, so clearing it has no lasting effect and bit 0 is
    // never seen. The sample wait runs out with -2, while the gray poll succeeds at once.
    s.bus.on_read = [&](uint8_t reg) {
        // A gray value but never a sample.
        if (reg == 0x3C) s.bus.regs[0x3C] = 0x04;
    };
    uint16_t gray = 0;
    EXPECT_EQ(RQ57_GetGrayData(&s.dev, &gray), -2);
    EXPECT_EQ(count_with(s.bus, "W 55 3c"), 2u);  // gray bit, then buffer valid
}

// ---- exposure ceiling -------------------------------------------------------------------

TEST(TimingBudget, Table) {
    struct Case {
        uint8_t range_mode;
        uint32_t budget_ms;
        uint32_t expect;
    };
    // Bit 1 of the range mode picks the formula; 0xFD has it clear and behaves like 0x00. Clear:
    // at least 30 ms, (ms x 1000 - 13000) / 4, so 33 gives 20000 / 4 = 5000. Set: at least 60 ms,
    // (ms x 1000 - 43000) / 16, so 61 gives 18000 / 16 = 1125. Fractions are cut off and both
    // results are capped at 8000.
    const Case cases[] = {
        {0x00, 0, 4250},     {0x00, 30, 4250},  {0x01, 29, 4250},   {0x00, 33, 5000},
        {0x00, 44, 7750},    {0x00, 45, 8000},  {0x00, 1000, 8000}, {0x02, 0, 1062},
        {0x03, 60, 1062},    {0x02, 61, 1125},  {0x02, 170, 7937},  {0x02, 171, 8000},
        {0x02, 200, 8000},   {0xFD, 33, 5000},
    };
    for (const auto &c : cases) {
        ScriptedBus bus;
        RQ57_Dev_t dev = make_dev();
        dev.range_mode = c.range_mode;
        EXPECT_EQ(RQ57_SetMaxMeasurementTimingBudgetMS(&dev, c.budget_ms), 0);
        EXPECT_EQ(dev.max_exp_us, c.expect) << int(c.range_mode) << " " << c.budget_ms;
        EXPECT_EQ(RQ57_GetMaxExpValUS(&dev), c.expect);
        // The ceiling lives only in the record; setting it does not touch the sensor.
        EXPECT_TRUE(bus.trace.empty());
    }
}

TEST(TimingBudget, ArithmeticIsUnsigned32Bit) {
    // 4294968 ms x 1000 wraps to 704 in 32 bits; the subtraction then wraps
    // far above the cap.
    RQ57_Dev_t dev = make_dev();
    // The lower limit of 30 ms is applied to the argument before it is multiplied. Applied to the
    // wrapped 704 instead, it would give 4250 and not the cap.
    RQ57_SetMaxMeasurementTimingBudgetMS(&dev, 4294968);
    EXPECT_EQ(dev.max_exp_us, 8000u);
    // 4295011 ms x 1000 wraps to 43704: (43704 - 13000) / 4 = 7676.
    RQ57_SetMaxMeasurementTimingBudgetMS(&dev, 4295011);
    EXPECT_EQ(dev.max_exp_us, 7676u);
}

// Both ends are inclusive, and a value out of range is clamped without an error status. The upper
// limit of 12000 is higher than the 8000 that a timing budget can reach.
TEST(MaxExp, ClampedTo1000Through12000) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1000},         {500, 1000},     {1000, 1000},
                                                   {1001, 1001},      {5000, 5000},    {12000, 12000},
                                                   {12001, 12000},    {UINT32_MAX, 12000}};
    for (const auto &[arg, expect] : cases) {
        RQ57_Dev_t dev = make_dev();
        EXPECT_EQ(RQ57_SetMaxExpValUS(&dev, arg), 0);
        EXPECT_EQ(RQ57_GetMaxExpValUS(&dev), expect) << arg;
    }
}

// ---- accessors ---------------------------------------------------------------------------

TEST(Accessors, AmpThresholdAndTemperatureWords) {
    ScriptedBus bus;
    bus.regs[0x47] = 0x9A;
    bus.regs[0x48] = 0x01;
    RQ57_Dev_t dev = make_dev();
    // 300 is 0x012C: the high byte 01 goes to 0x57 first, then 2c to 0x56. The temperature is read
    // in the same order, 0x48 before 0x47.
    EXPECT_EQ(RQ57_SetAmpTh(&dev, 300), 0);
    uint16_t t = 0;
    EXPECT_EQ(RQ57_GetTemperatureFromRQ57(&dev, &t), 0);
    EXPECT_EQ(t, 0x019A);
    EXPECT_EQ(bus.lines(), (Lines{"W 55 57 01", "W 55 56 2c", "R 55 48 -> 01", "R 55 47 -> 9a"}));
    // From here on each access fails with the same status, and 0x02 combined with itself stays
    // 0x02.
    bus.fail_from(0, 0x02);
    EXPECT_EQ(RQ57_SetAmpTh(&dev, 1), 0x02);
    EXPECT_EQ(RQ57_GetTemperatureFromRQ57(&dev, &t), 0x02);
}

// These calls answer from the record alone, so they report what was last stored there and not what
// the sensor holds.
TEST(Accessors, GettersUseNoBus) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev(36);
    dev.exp3d_us = 777;
    dev.range_mode = 3;
    dev.max_exp_us = 4321;
    EXPECT_EQ(RQ57_GetCurentFreq(&dev), 36);
    EXPECT_EQ(RQ57_GetCurrentExp(&dev), 777);
    EXPECT_EQ(RQ57_GetRangeMode(&dev), 3);
    EXPECT_EQ(RQ57_GetMaxExpValUS(&dev), 4321u);
    EXPECT_TRUE(bus.trace.empty());
}

// ---- null record ---------------------------------------------------------------------------

TEST(MeasureNullRecord, RefusedWithoutTraffic) {
    ScriptedBus bus;
    RQ57_RangingData_t d{};
    uint16_t v = 0;
    // Each of these returns a status, so the refusal can be reported as -1.
    const std::function<int()> calls[] = {
        [] { return RQ57_StartMeasurement(nullptr); },
        [] { return RQ57_StopMeasurement(nullptr); },
        [] { return RQ57_SetRangeMode(nullptr, 1); },
        [] { return RQ57_SetSampleMode(nullptr, 0); },
        [] { return RQ57_WaitDistAmpBufReady(nullptr); },
        [] { return RQ57_ClearBufValidFlag(nullptr); },
        [&] { return RQ57_GetRangingData(nullptr, &d); },
        [] { return RQ57_Set2dMode(nullptr); },
        [] { return RQ57_Set3dMode(nullptr); },
        [] { return RQ57_Set2dExp(nullptr, 1); },
        [] { return RQ57_Set3dExp(nullptr, 100); },
        [&] { return RQ57_GetGrayData(nullptr, &v); },
        [] { return RQ57_SetMaxMeasurementTimingBudgetMS(nullptr, 100); },
        [] { return RQ57_SetMaxExpValUS(nullptr, 100); },
        [] { return RQ57_SetAmpTh(nullptr, 1); },
        [&] { return RQ57_GetTemperatureFromRQ57(nullptr, &v); },
    };
    for (const auto &call : calls) EXPECT_EQ(call(), -1);
    // These four return the value itself and have no room for a status. A null record gives 0,
    // which a caller cannot tell from a stored 0.
    EXPECT_EQ(RQ57_GetRangeMode(nullptr), 0);
    EXPECT_EQ(RQ57_GetMaxExpValUS(nullptr), 0u);
    EXPECT_EQ(RQ57_GetCurrentExp(nullptr), 0);
    EXPECT_EQ(RQ57_GetCurentFreq(nullptr), 0);
    EXPECT_TRUE(bus.trace.empty());
}

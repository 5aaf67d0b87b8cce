// Calibration records: transfers, the crosstalk fallback, the checks, the
// DRNU switch, the module-level lengths and the OTP dump.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "internal.h"
#include "scripted_bus.h"
#include "trace_helpers.h"

using namespace rq57test;
using Lines = std::vector<std::string>;

namespace {

// The nineteen registers of a transfer, in transfer order.
const std::vector<uint8_t> kTransferRegs = {0x5F, 0x61, 0x63, 0x65, 0x67, 0x69, 0x6B, 0x6D, 0x6F, 0x71,
                                            0x43, 0x41, 0x54, 0x3F, 0x56, 0x5C, 0x58, 0x79, 0x7B};

// Each halfword register holds a value derived from its number.
uint16_t reg_value(uint8_t reg) { return static_cast<uint16_t>(0x0100 * reg + 0x11); }

// Stores each value low byte at the register and high byte at the next address. For 0x5F the value
// is 0x5F11, so regs[0x5F] = 0x11 and regs[0x60] = 0x5F. The registers lie at least two apart, so
// no halfword overwrites another.
void fill_chip(ScriptedBus &bus) {
    for (uint8_t r : kTransferRegs) {
        bus.regs[r] = static_cast<uint8_t>(reg_value(r) & 0xFF);
        bus.regs[r + 1] = static_cast<uint8_t>(reg_value(r) >> 8);
    }
}

uint16_t chip_u16(const ScriptedBus &bus, uint8_t reg) {
    return static_cast<uint16_t>(bus.regs[reg] | (bus.regs[reg + 1] << 8));
}

// Block offset of each transfer register, as the block layout gives it.
unsigned block_ofs(uint8_t reg) {
    // The ten DRNU registers and their block entries both advance by two bytes, so the distance
    // from 0x5F carries over directly: 0x5F gives 18 and 0x71 gives 36. The last transferred entry
    // therefore ends at byte 37.
    if (reg >= 0x5F && reg <= 0x71) return 18 + (reg - 0x5F);
    switch (reg) {
    case 0x41: return 0;
    case 0x43: return 2;
    case 0x54: return 4;
    case 0x3F: return 6;
    case 0x56: return 8;
    case 0x5C: return 10;
    case 0x58: return 12;
    case 0x79: return 14;
    case 0x7B: return 16;
    }
    // ADD_FAILURE marks the test as failed but does not stop it. The 0 returned afterwards is also
    // the valid offset for 0x41, so the recorded failure is the only sign of an unmapped register.
    ADD_FAILURE() << "no block field for register " << int(reg);
    return 0;
}

// Two addresses per register, high byte before low, make 38 entries beginning 0x60, 0x5F, 0x62,
// 0x61. Comparing the whole list pins the byte order as well as the register order.
std::vector<uint8_t> expected_transfer_reads() {
    std::vector<uint8_t> out;
    for (uint8_t r : kTransferRegs) {
        out.push_back(static_cast<uint8_t>(r + 1));
        out.push_back(r);
    }
    return out;
}

// Fills all sixteen entries, block bytes 18 to 49, including the six that no transfer touches,
// because the DRNU check looks at the full table.
void set_drnu(RQ57_Dev_t &dev, const std::array<uint16_t, 16> &t) {
    for (unsigned i = 0; i < 16; ++i) rq57::set_block_u16(&dev, 18 + 2 * i, t[i]);
}

// A rising table with the given steps: 100 everywhere except one step.
std::array<uint16_t, 16> drnu_with_one_step(unsigned at, uint16_t step) {
    std::array<uint16_t, 16> t{};
    t[0] = 1000;
    // Step number i - 1 lies between entries i - 1 and i, so useful values of at run from 0 to 14.
    // With at = 5 and step = 867, t[5] is 1500, t[6] is 2367 and t[15] is 3267.
    for (unsigned i = 1; i < 16; ++i) t[i] = static_cast<uint16_t>(t[i - 1] + (i - 1 == at ? step : 100));
    return t;
}

}  // namespace

// ---- the OTP dump (first: it looks at the state at load) ----------------------------

namespace {

// Builds the whole text from a record, so a comparison covers field order, line endings and
// banners at once. The tests also search for a few literal lines, which do not depend on this
// helper.
std::string expected_dump(const RQ57_CalibrateData_t &d) {
    std::string s = "\r\n\r\n*************OTP Data**************\r\n";
    const std::pair<const char *, uint16_t> fields[] = {
        {"Steplsb", d.Steplsb}, {"TempCalib", d.TempCalib},         {"TofBad", d.TofBad},
        {"offset", d.offset},   {"AmpTh", d.AmpTh},                 {"calib_box_len", d.calib_box_len},
        {"TempCoe", d.TempCoe}, {"ct_calib_dist", d.ct_calib_dist}, {"ct_calib_amp", d.ct_calib_amp},
    };
    for (const auto &[name, v] : fields) s += std::string("pcalib_data->") + name + " = " + std::to_string(v) + ";\r\n";
    for (int i = 0; i < 16; ++i)
        s += "pcalib_data->drnu[" + std::to_string(i) + "] = " + std::to_string(d.drnu[i]) + ";\r\n";
    s += "*************OTP Data end**************\r\n\r\n\r\n";
    return s;
}

std::string capture_dump() {
    testing::internal::CaptureStdout();
    RQ57_PrintOtpCalibData();
    // Pushes text still held in the stdio buffer into the capture before it is closed.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// Needs the module's OTP record untouched. Later tests here write to that record and do not
// restore it, so running one of them earlier in the same process would break this comparison.
TEST(OtpDump, BeforeBringUpAllZero) {
    const std::string out = capture_dump();
    EXPECT_EQ(out, expected_dump(RQ57_CalibrateData_t{}));
    EXPECT_NE(out.find("pcalib_data->drnu[15] = 0;\r\n"), std::string::npos);
}

TEST(OtpDump, PrintsValuesUnsigned) {
    // This is a reference to the live module record, not a copy, so the assignments below change
    // what the dump prints and stay in place after the test.
    RQ57_CalibrateData_t &d = rq57::module_state.otp_calib_data;
    // Both this value and the next have the top bit set. Printed as signed 16-bit numbers they
    // would come out as -1 and -32768.
    d.Steplsb = 65535;
    d.TempCalib = 32768;
    d.ct_calib_amp = 7;
    for (int i = 0; i < 16; ++i) d.drnu[i] = static_cast<uint16_t>(1000 * i);
    const std::string out = capture_dump();
    EXPECT_EQ(out, expected_dump(d));
    EXPECT_NE(out.find("pcalib_data->Steplsb = 65535;\r\n"), std::string::npos);
    EXPECT_NE(out.find("pcalib_data->TempCalib = 32768;\r\n"), std::string::npos);
}

// ---- transfers -----------------------------------------------------------

TEST(CalibTransfer, ReadIntoBlockVisitsNineteenHalfwordsInOrder) {
    ScriptedBus bus;
    fill_chip(bus);
    RQ57_Dev_t dev = make_dev();
    // The fill byte 0xA5 cannot come from the transfer, whose bytes are 0x11 or a register number
    // up to 0x7B. Any byte still holding it was not written, which a zero fill could not show as
    // clearly.
    std::memset(dev.calib, 0xA5, sizeof dev.calib);
    EXPECT_EQ(RQ57_ReadCalibDataFromRQ57(&dev), 0);
    EXPECT_EQ(reads(bus), expected_transfer_reads());
    for (uint8_t r : kTransferRegs) EXPECT_EQ(rq57::block_u16(&dev, block_ofs(r)), reg_value(r)) << int(r);
    // drnu[10..15], the reserved bytes and xt_amp_val stay as they were.
    for (unsigned i = 38; i < 96; ++i) EXPECT_EQ(dev.calib[i], 0xA5) << i;
}

TEST(CalibTransfer, ReadIntoRecordLeavesHostOnlyEntries) {
    ScriptedBus bus;
    fill_chip(bus);
    RQ57_Dev_t dev = make_dev();
    RQ57_CalibrateData_t rec;
    std::memset(&rec, 0xA5, sizeof rec);
    EXPECT_EQ(RQ57_ReadOTPCalibData(&dev, &rec), 0);
    EXPECT_EQ(reads(bus), expected_transfer_reads());
    EXPECT_EQ(rec.Steplsb, reg_value(0x41));
    EXPECT_EQ(rec.TempCalib, reg_value(0x43));
    EXPECT_EQ(rec.TofBad, reg_value(0x54));
    EXPECT_EQ(rec.offset, reg_value(0x3F));
    EXPECT_EQ(rec.AmpTh, reg_value(0x56));
    EXPECT_EQ(rec.calib_box_len, reg_value(0x5C));
    EXPECT_EQ(rec.TempCoe, reg_value(0x58));
    EXPECT_EQ(rec.ct_calib_dist, reg_value(0x79));
    EXPECT_EQ(rec.ct_calib_amp, reg_value(0x7B));
    // Entry i comes from register 0x5F + 2 * i, ending at 0x71 for i = 9. The six entries after
    // that have no chip register and keep two fill bytes each, 0xA5A5.
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(rec.drnu[i], reg_value(static_cast<uint8_t>(0x5F + 2 * i)));
    for (unsigned i = 10; i < 16; ++i) EXPECT_EQ(rec.drnu[i], 0xA5A5);
}

TEST(CalibTransfer, ReadGoesOnAfterFailuresAndOrsThem) {
    ScriptedBus bus;
    fill_chip(bus);
    // The two failing bytes are the first and the last access of the transfer. Their codes use
    // different bits, so 0x01 | 0x10 = 0x11 shows that neither result was lost and that the early
    // failure did not end the run.
    bus.fail_reg(0x60, 0x01);  // high byte of drnu[0]
    bus.fail_reg(0x7B, 0x10);  // low byte of ct_calib_amp
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_ReadCalibDataFromRQ57(&dev), 0x11);
    EXPECT_EQ(bus.accesses(), 38u);
    // A failed byte reads as 0; the field is still stored.
    EXPECT_EQ(rq57::block_u16(&dev, 18), reg_value(0x5F) & 0x00FF);
    // The high byte arrived before the low one failed, so the field holds 0x7B00. In the drnu[0]
    // case above it is the other way round and 0x0011 remains.
    EXPECT_EQ(rq57::block_u16(&dev, 16), reg_value(0x7B) & 0xFF00);
}

TEST(CalibTransfer, UpdateWritesNineteenHalfwordsHighByteFirst) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    // The two crosstalk fields receive 0x7911 and 0x7B11. Neither is 0xFFFF, so the fallback stays
    // out of the way and the block values go out unchanged.
    for (uint8_t r : kTransferRegs) rq57::set_block_u16(&dev, block_ofs(r), reg_value(r));
    EXPECT_EQ(RQ57_UpdateCalibData2RQ57(&dev), 0);
    std::vector<std::pair<uint8_t, uint8_t>> expect;
    for (uint8_t r : kTransferRegs) {
        expect.emplace_back(static_cast<uint8_t>(r + 1), static_cast<uint8_t>(reg_value(r) >> 8));
        expect.emplace_back(r, static_cast<uint8_t>(reg_value(r) & 0xFF));
    }
    EXPECT_EQ(bus.writes(), expect);
    // Equals the 38 expected writes, so the update makes no reads.
    EXPECT_EQ(bus.accesses(), 38u);
}

TEST(CalibTransfer, UpdateGoesOnAfterFailuresAndOrsThem) {
    ScriptedBus bus;
    bus.fail_reg(0x61, 0x02);  // low byte of drnu[1]
    bus.fail_reg(0x3F, 0x08);  // low byte of offset
    RQ57_Dev_t dev = make_dev();
    EXPECT_EQ(RQ57_UpdateCalibData2RQ57(&dev), 0x0A);
    EXPECT_EQ(bus.accesses(), 38u);
}

TEST(CalibTransfer, UpdateLeavesDrnuEnable) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    // 7 is neither the on nor the off value, so an update that set the flag either way would be
    // noticed.
    dev.drnu_enable = 7;
    RQ57_UpdateCalibData2RQ57(&dev);
    EXPECT_EQ(dev.drnu_enable, 7);
}

// ---- the crosstalk fallback ---------------------------------------------------

TEST(CrosstalkFallback, UnsetValueTakesBothFromOtp) {
    struct Case {
        uint16_t dist, amp;
        bool fallback;
    };
    const Case cases[] = {
        {0xFFFF, 3, true},
        {5, 0xFFFF, true},
        {0xFFFF, 0xFFFF, true},
        {5, 3, false},
        {0xFFFE, 0xFFFE, false},
    };
    for (const auto &c : cases) {
        ScriptedBus bus;
        rq57::module_state.otp_calib_data.ct_calib_dist = 1234;
        rq57::module_state.otp_calib_data.ct_calib_amp = 21;
        RQ57_Dev_t dev = make_dev();
        rq57::set_block_u16(&dev, RQ57_CALIB_OFS_CT_DIST, c.dist);
        rq57::set_block_u16(&dev, RQ57_CALIB_OFS_CT_AMP, c.amp);
        EXPECT_EQ(RQ57_UpdateCalibData2RQ57(&dev), 0);
        // One unset half discards the other: 5/0xFFFF becomes 1234/21, and the 5 is lost. Only
        // exactly 0xFFFF counts as unset, so 0xFFFE/0xFFFE is kept.
        const uint16_t dist = c.fallback ? 1234 : c.dist, amp = c.fallback ? 21 : c.amp;
        EXPECT_EQ(rq57::block_u16(&dev, RQ57_CALIB_OFS_CT_DIST), dist) << c.dist << "/" << c.amp;
        EXPECT_EQ(rq57::block_u16(&dev, RQ57_CALIB_OFS_CT_AMP), amp);
        // The chip must receive the same pair the block ends up with, so the replacement has to
        // happen before these registers are written.
        EXPECT_EQ(chip_u16(bus, 0x79), dist);
        EXPECT_EQ(chip_u16(bus, 0x7B), amp);
    }
}

TEST(CrosstalkFallback, OtpValuesComeFromBringUpRead) {
    ScriptedBus bus;
    fill_chip(bus);
    RQ57_Dev_t dev = make_dev();
    RQ57_ReadOTPCalibData(&dev, &rq57::module_state.otp_calib_data);
    // Only the distance is marked unset, yet the amplitude is also expected from the OTP record,
    // since the pair is replaced together.
    rq57::set_block_u16(&dev, RQ57_CALIB_OFS_CT_DIST, 0xFFFF);
    RQ57_UpdateCalibData2RQ57(&dev);
    EXPECT_EQ(rq57::block_u16(&dev, RQ57_CALIB_OFS_CT_DIST), reg_value(0x79));
    EXPECT_EQ(rq57::block_u16(&dev, RQ57_CALIB_OFS_CT_AMP), reg_value(0x7B));
}

TEST(CrosstalkFallback, GetOtpXTalkDataCopiesWithoutTraffic) {
    ScriptedBus bus;
    rq57::module_state.otp_calib_data.ct_calib_dist = 0x1234;
    rq57::module_state.otp_calib_data.ct_calib_amp = 0x0056;
    RQ57_Dev_t dev = make_dev();
    std::memset(dev.calib, 0xA5, sizeof dev.calib);
    EXPECT_EQ(RQ57_GetOtpXTalkData(&dev), 0);
    EXPECT_EQ(rq57::block_u16(&dev, RQ57_CALIB_OFS_CT_DIST), 0x1234);
    EXPECT_EQ(rq57::block_u16(&dev, RQ57_CALIB_OFS_CT_AMP), 0x0056);
    // The two crosstalk halfwords fill bytes 14 to 17. Bytes 13 and 18 are their direct neighbours
    // and reveal a write that runs over either edge.
    EXPECT_EQ(dev.calib[13], 0xA5);
    EXPECT_EQ(dev.calib[18], 0xA5);
    EXPECT_TRUE(bus.trace.empty());
}

// ---- checks ---------------------------------------------------------------------

TEST(CheckDrnu, Table) {
    std::array<uint16_t, 16> equal_at_0 = drnu_with_one_step(0, 0);
    std::array<uint16_t, 16> equal_at_14 = drnu_with_one_step(14, 0);
    std::array<uint16_t, 16> falling = drnu_with_one_step(7, 100);
    // Entry 7 is 1700, so entry 8 drops to 1699 while entry 9 stays at 1900. Only this one step
    // falls.
    falling[8] = static_cast<uint16_t>(falling[7] - 1);
    struct Case {
        const char *name;
        std::array<uint16_t, 16> table;
        uint8_t freq;
        int expect;
    };
    // The spread is the largest step minus the smallest: 867 - 100 = 767 passes at 24 MHz and 768
    // fails, while at 12 MHz the edge is 383 to 384, so the limit scales with frequency. The last
    // row would also fail as falling, and its -3 shows that the frequency is checked first.
    const Case cases[] = {
        {"even steps", drnu_with_one_step(0, 100), 24, 0},
        {"equal pair at 0/1", equal_at_0, 24, -5},
        {"equal pair at 14/15 (host-only entries)", equal_at_14, 24, -5},
        {"falling step", falling, 24, -5},
        {"spread 767 at 24 MHz", drnu_with_one_step(5, 867), 24, 0},
        {"spread 768 at 24 MHz", drnu_with_one_step(5, 868), 24, -6},
        {"spread 383 at 12 MHz", drnu_with_one_step(14, 483), 12, 0},
        {"spread 384 at 12 MHz", drnu_with_one_step(14, 484), 12, -6},
        {"small step last", drnu_with_one_step(14, 1), 36, 0},
        {"no frequency", drnu_with_one_step(0, 100), 0, -3},
        {"no frequency, falling", falling, 0, -3},
    };
    for (const auto &c : cases) {
        ScriptedBus bus;
        RQ57_Dev_t dev = make_dev(c.freq);
        set_drnu(dev, c.table);
        EXPECT_EQ(RQ57_CheckDrnuData(&dev), c.expect) << c.name;
        EXPECT_TRUE(bus.trace.empty());
    }
}

TEST(CheckDrnu, SmallestStepMayBeAnywhere) {
    // Steps 100 .. 867 with the smallest one last: the spread is what counts.
    std::array<uint16_t, 16> t{};
    t[0] = 0;
    // Until the final step the spread is only 867 - 400 = 467. The last step of 100 raises it to
    // 767, so a check that stopped early or compared only neighbouring steps would miss the true
    // spread.
    for (unsigned i = 1; i < 16; ++i) t[i] = static_cast<uint16_t>(t[i - 1] + (i == 15 ? 100 : (i == 3 ? 867 : 400)));
    RQ57_Dev_t dev = make_dev(24);
    set_drnu(dev, t);
    EXPECT_EQ(RQ57_CheckDrnuData(&dev), 0);
    // One more on step 3 (868): the later entries move with it.
    t[3] = static_cast<uint16_t>(t[3] + 1);
    // Moving the later entries up too keeps step 4 at 400, so step 3 is the only one that changes
    // and the spread becomes 868 - 100 = 768.
    for (unsigned i = 4; i < 16; ++i) t[i] = static_cast<uint16_t>(t[i] + 1);
    set_drnu(dev, t);
    EXPECT_EQ(RQ57_CheckDrnuData(&dev), -6);
}

TEST(CheckXTalk, AmpAboveFiftyFails) {
    struct Case {
        uint16_t amp, dist;
        int expect;
    };
    // 50 is the highest accepted amplitude. Pairing it with distance 0xFFFF shows that an extreme
    // distance does not cause a failure by itself.
    const Case cases[] = {{0, 0, 0}, {50, 0xFFFF, 0}, {51, 0, -7}, {0xFFFF, 0, -7}};
    for (const auto &c : cases) {
        RQ57_Dev_t dev = make_dev();
        rq57::set_block_u16(&dev, RQ57_CALIB_OFS_CT_AMP, c.amp);
        rq57::set_block_u16(&dev, RQ57_CALIB_OFS_CT_DIST, c.dist);
        EXPECT_EQ(RQ57_CheckXTalkData(&dev), c.expect) << c.amp;
    }
}

// ---- the DRNU switch --------------------------------------------------------------

TEST(DrnuSwitch, OffWritesZeroAsHalfword) {
    ScriptedBus bus;
    RQ57_Dev_t dev = make_dev();
    dev.drnu_enable = 1;
    EXPECT_EQ(RQ57_DrnuOff(&dev), 0);
    // The comparison covers the complete trace, so switching off takes just these two writes, high
    // byte first, with no read beforehand.
    EXPECT_EQ(bus.lines(), (Lines{"W 55 42 00", "W 55 41 00"}));
    EXPECT_EQ(dev.drnu_enable, 0);
}

TEST(DrnuSwitch, OnRestoresTheBlocksSteplsbNotTheChips) {
    ScriptedBus bus;
    // The chip starts with 0x1122, different from the block's 0x0304, so the value written by the
    // switch-on tells which source was used.
    bus.regs[0x41] = 0x22;
    bus.regs[0x42] = 0x11;
    RQ57_Dev_t dev = make_dev();
    rq57::set_block_u16(&dev, RQ57_CALIB_OFS_STEPLSB, 0x0304);
    EXPECT_EQ(RQ57_DrnuOff(&dev), 0);
    EXPECT_EQ(RQ57_DrnuOn(&dev), 0);
    EXPECT_EQ(dev.drnu_enable, 1);
    EXPECT_EQ(chip_u16(bus, 0x41), 0x0304);
    EXPECT_EQ(lines_with(bus, "W"), (Lines{"W 55 42 00", "W 55 41 00", "W 55 42 03", "W 55 41 04"}));
}

TEST(DrnuSwitch, FailedWriteLeavesTheFlag) {
    // Failing each half in turn shows that the flag needs both writes to succeed. The two accesses
    // expected below also show that the low byte is still sent after the high byte fails.
    for (uint8_t failing : {0x42, 0x41}) {
        ScriptedBus bus;
        bus.fail_reg(failing, 0x04);
        RQ57_Dev_t dev = make_dev();
        dev.drnu_enable = 1;
        EXPECT_EQ(RQ57_DrnuOff(&dev), 0x04);
        EXPECT_EQ(dev.drnu_enable, 1);
        EXPECT_EQ(bus.accesses(), 2u);
    }
    ScriptedBus bus;
    bus.fail_reg(0x41, 0x04);
    RQ57_Dev_t dev = make_dev();
    dev.drnu_enable = 0;
    EXPECT_EQ(RQ57_DrnuOn(&dev), 0x04);
    EXPECT_EQ(dev.drnu_enable, 0);
}

// ---- module-level lengths -----------------------------------------------------------

TEST(CalibLengths, DefaultsAndSetters) {
    // The defaults hold only until a setter runs. The values set below persist in module state, so
    // a test that relies on 150 and 800 must not run after this one in the same process.
    EXPECT_EQ(rq57::module_state.calib_box_len_mm, 150);
    EXPECT_EQ(rq57::module_state.step_calib_len_mm, 800u);
    RQ57_SetCalibBoxLen(0);
    // 100000 does not fit in 16 bits, so this also checks that the step length keeps its full
    // width. The box length of 0 is likewise stored as given.
    RQ57_SetStepCalibLen(100000);
    EXPECT_EQ(rq57::module_state.calib_box_len_mm, 0);
    EXPECT_EQ(rq57::module_state.step_calib_len_mm, 100000u);
}

// ---- null record ----------------------------------------------------------------------

TEST(CalibNullRecord, RefusedWithoutTraffic) {
    ScriptedBus bus;
    RQ57_CalibrateData_t rec{};
    // The destination record is valid here, so the refusal comes from the null device alone.
    EXPECT_EQ(RQ57_ReadOTPCalibData(nullptr, &rec), -1);
    EXPECT_EQ(RQ57_ReadCalibDataFromRQ57(nullptr), -1);
    EXPECT_EQ(RQ57_UpdateCalibData2RQ57(nullptr), -1);
    EXPECT_EQ(RQ57_CheckDrnuData(nullptr), -1);
    EXPECT_EQ(RQ57_CheckXTalkData(nullptr), -1);
    EXPECT_EQ(RQ57_GetOtpXTalkData(nullptr), -1);
    EXPECT_EQ(RQ57_DrnuOn(nullptr), -1);
    EXPECT_EQ(RQ57_DrnuOff(nullptr), -1);
    EXPECT_TRUE(bus.trace.empty());
}

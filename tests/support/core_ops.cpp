// core_ops.cpp - the rows of the table of core operations (core_ops.h).
#include "core_ops.h"

#include "internal.h"
#include "rq57/rq57_regs.h"
#include "rq57host/host.h"

namespace rq57ops {
namespace {

// The settled rows pass this value both as the measured amplitude and as the target, so their
// amplitude error is zero whatever the host layer sets it to.
constexpr uint16_t kAeTarget = rq57host::kAeTargetAmp;
constexpr uint16_t kAeTolerance = rq57host::kAeAmpTolerance;

// 800 mm at the scene's 24 MHz.
constexpr uint16_t kDist800 = 3840;

// The auto-exposure state of a settled stream: no gray capture due, probe
// finished, the target where the last decision saw it.
void settle_auto_exposure(RQ57_Dev_t &d) {
    // This state lives in the module, not in the device struct, so a fresh device alone would not
    // reset it. Starting the count at 0 puts the next gray capture 30 counts away.
    rq57::module_state.ae.gray_count = 0;
    rq57::module_state.ae.step = 4;
    rq57::module_state.ae.cut_flag = 0;
    rq57::module_state.ae.last_dist = kDist800;
    // Converted with the device's own frequency so that last_mm and last_dist describe the same
    // distance. A fixed 800 here would disagree with last_dist whenever the device does not run at
    // 24 MHz.
    rq57::module_state.ae.last_mm = rq57::raw_to_mm(kDist800, d.freq_mhz);
    d.low_sample_mode = 0;
}
void gray_capture_due(RQ57_Dev_t &d) {
    // Must come first, because settling sets gray_count back to 0 and would undo the 30 written
    // below.
    settle_auto_exposure(d);
    rq57::module_state.ae.gray_count = 30;
}

// Auto-exposure decides on the sample the setup took.
RQ57_RangingData_t ae_sample{};
// Fills the shared ae_sample that the two "on the sample taken" rows read, so it has to run on the
// same device before either call. The status is dropped: these rows judge the auto-exposure call,
// not the sample behind it.
void take_ae_sample(RQ57_Dev_t &d) { RQ57_GetRangingData(&d, &ae_sample); }

// An operation that makes no bus traffic.
constexpr CostFloor kQuiet{.stated = "no bus traffic"};

// The sim's Stuck faults the expectations name (the campaign runs all of them).
constexpr Flag kMailboxNever{"mailbox_never"}, kBufNever{"buf_never"}, kGrayNever{"gray_never"},
    kDcsNever{"dcs_never"}, kOtpBusy{"otp_busy"}, kNeverBoot{"never_boot"};

// A budget says how much extra polling a faulty sensor may cause. The first number counts ordinary
// ready polls and the second TOF mailbox reads: RQ57_GetOtpData over 12 bytes gets {12, 0, 0},
// RQ57_temperature with its 6 TOF reads {0, 6, 0}. Zero everywhere suits operations that wait for
// nothing.
constexpr Budget kNone{};
constexpr Budget kOneTof{0, 1, 0};
constexpr Budget kOnePoll{1, 0, 0};

// Built on first use: the test programs list their cases during static
// initialisation.
std::vector<CoreOp> rows() {
    std::vector<CoreOp> v;
    // Takes the row by value and moves it into the vector, so the strings, callables and maps
    // built in each call are not copied a second time.
    auto add = [&v](CoreOp op) { v.push_back(std::move(op)); };
    // For operations that reach the bus but never poll: no retry is allowed, and the remaining
    // expectations stay at their defaults.
    const SensorFaults plain{.budget = kNone};
    // Shared by operations that contain a TOF read among other steps. They must fail when the
    // mailbox never answers, but the code they return is left open, whereas the row for
    // RQ57_TOFReadByte itself asks for RQ57_ERR_TIMEOUT.
    const std::map<Flag, Expect> tof_timeout = {{kMailboxNever, nonzero()}, {kNeverBoot, nonzero()}};

    // ---- host binding, register and OTP access
    add({"SetUserApiToRQ57Lib", [](RQ57_Dev_t &) {
             // The four callbacks are matched by position: byte write, byte read, 1 ms delay, 10
             // us delay. Setting them makes no bus access, so the row has an empty floor.
             SetUserApiToRQ57Lib({i2c_write_byte_lib, i2c_read_byte_lib, Delay1msLib, Delay10usLib});
             return 0;
         },
         CostFloor{}, {}});
    // The argument counts milliseconds, so the floor is 5 x 1000 = 5000 us of waiting and no
    // transfer.
    add({"RQ57_Delay1ms(5)", [](RQ57_Dev_t &) { RQ57_Delay1ms(5); return 0; }, CostFloor{.stated = "the wait", .fixed = ms(5)}, {}});
    // The unit here is 10 us: an argument of 3 has to wait at least 30 us.
    add({"RQ57_Delay10us(3)", [](RQ57_Dev_t &) { RQ57_Delay10us(3); return 0; }, CostFloor{.stated = "the wait", .fixed = us10(3)}, {}});
    add({"RQ57_GetSdkVersion", [](RQ57_Dev_t &) { (void)RQ57_GetSdkVersion();
             return 0; }, CostFloor{}, {}});
    // The trailing braces list the null-pointer cases: a label, a call and the value it must
    // return. The lambdas return long long so that the same slot can hold a status here and a
    // distance or an amplitude in later rows.
    add({"RQ57_ReadByte", [](RQ57_Dev_t &d) { uint8_t b = 0; return RQ57_ReadByte(&d, RQ57_REG_RANGE_MODE, &b); },
         CostFloor{.stated = "1 transfer", .fixed = kRead}, plain,
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_ReadByte(d, 0x20, nullptr); }, -1}}});
    add({"RQ57_WriteByte", [](RQ57_Dev_t &d) { return RQ57_WriteByte(&d, RQ57_REG_TEMP_UPDATE_INV, 2); },
         CostFloor{.stated = "1 transfer", .fixed = kWrite}, plain});
    // A halfword is two single-byte transfers on this bus, hence a floor of 2 reads rather than 1.
    add({"RQ57_ReadHalfWord", [](RQ57_Dev_t &d) { uint16_t w = 0; return RQ57_ReadHalfWord(&d, RQ57_REG_DIST, &w); },
         CostFloor{.stated = "2 transfers", .fixed = kHalfRead}, plain,
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_ReadHalfWord(d, 0x22, nullptr); }, -1}}});
    add({"RQ57_WriteHalfWord", [](RQ57_Dev_t &d) { return RQ57_WriteHalfWord(&d, RQ57_REG_AMP_TH, 300); },
         CostFloor{.stated = "2 transfers", .fixed = kHalfWrite}, plain});
    // One address write, one status read and one data read, with 1 ms after the address and 1 ms
    // before the data: 3 transfers and 2 ms when the mailbox is ready at the first poll. Each busy
    // poll adds a read and another 1 ms, which is why the stated cost is a lower bound.
    add({"RQ57_TOFReadByte", [](RQ57_Dev_t &d) { uint8_t b = 0; return RQ57_TOFReadByte(&d, RQ57_TOF_FREQ, &b); },
         CostFloor{.stated = ">= 3 transfers, 2 ms", .fixed = kTofRead},
         SensorFaults{.budget = kOneTof,
                      .flags = {{kMailboxNever, exactly(RQ57_ERR_TIMEOUT)}, {kNeverBoot, exactly(RQ57_ERR_TIMEOUT)}}},
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_TOFReadByte(d, 0x87, nullptr); }, -1}}});
    // Two plain writes and no wait for the mailbox, so a mailbox that never answers goes unnoticed
    // here and the row names no flag for it.
    add({"RQ57_TOFWriteByte", [](RQ57_Dev_t &d) { return RQ57_TOFWriteByte(&d, RQ57_TOF_DLL_STEP, 1); },
         CostFloor{.stated = "2 transfers, no wait", .fixed = kTofWrite}, plain});
    // Costs the same as a TOF read but polls a different busy condition, so the fault that must
    // time it out is kOtpBusy and the retry is charged to the ordinary polls.
    add({"RQ57_OTPReadByte", [](RQ57_Dev_t &d) { uint8_t b = 0; return RQ57_OTPReadByte(&d, RQ57_OTP_FREQ_CODE, &b); },
         CostFloor{.stated = ">= 3 transfers, 2 ms", .fixed = kOtpRead},
         SensorFaults{.budget = kOnePoll, .flags = {{kOtpBusy, exactly(RQ57_ERR_TIMEOUT)}}},
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_OTPReadByte(d, 7, nullptr); }, -1}}});
    // Both ends of the address range are included: 0..11 is 12 bytes, which fills b exactly and
    // costs 12 x 3 = 36 transfers and 24 ms. Each byte has its own poll, hence 12 in the budget.
    add({"RQ57_GetOtpData(0..11)", [](RQ57_Dev_t &d) { uint8_t b[12] = {}; return RQ57_GetOtpData(&d, b, 0, 11); },
         CostFloor{.stated = "12 OTP reads", .fixed = 12 * kOtpRead},
         SensorFaults{.budget = {12, 0, 0}, .flags = {{kOtpBusy, exactly(RQ57_ERR_TIMEOUT)}}},
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_GetOtpData(d, nullptr, 0, 3); }, -1}}});
    // Addresses 5 and 6 are both read, giving 2 OTP reads. The two-byte buffer relies on the bytes
    // being stored from index 0, not at the index of their address.
    add({"RQ57_GetRevisionVersionData(5..6)", [](RQ57_Dev_t &d) { uint8_t b[2] = {}; return RQ57_GetRevisionVersionData(&d, b, 5, 6); },
         CostFloor{.stated = "2 OTP reads", .fixed = 2 * kOtpRead},
         SensorFaults{.budget = {2, 0, 0}, .flags = {{kOtpBusy, exactly(RQ57_ERR_TIMEOUT)}}},
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_GetRevisionVersionData(d, nullptr, 5, 6); }, -1}}});
    // Two plain register reads, not OTP reads, so there is no poll and no wait in the floor.
    add({"RQ57_GetFirmwareVersion", [](RQ57_Dev_t &d) { uint8_t b[2] = {}; return RQ57_GetFirmwareVersion(&d, b); },
         CostFloor{.stated = "2 transfers", .fixed = 2 * kRead}, plain,
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_GetFirmwareVersion(d, nullptr); }, -1}}});

    // ---- calibration records
    add({"RQ57_ReadOTPCalibData", [](RQ57_Dev_t &d) { RQ57_CalibrateData_t r{}; return RQ57_ReadOTPCalibData(&d, &r); },
         CostFloor{.stated = "19 halfword reads", .fixed = kCalibFetch}, plain,
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_ReadOTPCalibData(d, nullptr); }, -1}}});
    // Same 38 byte reads as RQ57_ReadOTPCalibData, but there is no caller's record to pass and so
    // no null case.
    add({"RQ57_ReadCalibDataFromRQ57", [](RQ57_Dev_t &d) { return RQ57_ReadCalibDataFromRQ57(&d); },
         CostFloor{.stated = "19 halfword reads", .fixed = kCalibFetch}, plain});
    add({"RQ57_UpdateCalibData2RQ57", [](RQ57_Dev_t &d) { return RQ57_UpdateCalibData2RQ57(&d); },
         CostFloor{.stated = "19 halfword writes", .fixed = kCalibTransfer}, plain});
    add({"RQ57_CheckDrnuData", [](RQ57_Dev_t &d) { return RQ57_CheckDrnuData(&d); }, CostFloor{}, {}});
    add({"RQ57_CheckXTalkData", [](RQ57_Dev_t &d) { return RQ57_CheckXTalkData(&d); }, CostFloor{}, {}});
    add({"RQ57_GetOtpXTalkData", [](RQ57_Dev_t &d) { return RQ57_GetOtpXTalkData(&d); }, CostFloor{}, {}});
    // Switching the correction on or off costs one halfword, 2 writes; the 19-halfword calibration
    // block is not sent again.
    add({"RQ57_DrnuOn", [](RQ57_Dev_t &d) { return RQ57_DrnuOn(&d); }, CostFloor{.stated = "1 halfword write", .fixed = kHalfWrite}, plain});
    add({"RQ57_DrnuOff", [](RQ57_Dev_t &d) { return RQ57_DrnuOff(&d); }, CostFloor{.stated = "1 halfword write", .fixed = kHalfWrite}, plain});
    add({"RQ57_SetCalibBoxLen", [](RQ57_Dev_t &) { RQ57_SetCalibBoxLen(150); return 0; }, CostFloor{}, {}});
    add({"RQ57_SetStepCalibLen", [](RQ57_Dev_t &) { RQ57_SetStepCalibLen(800); return 0; }, CostFloor{}, {}});
    add({"RQ57_PrintOtpCalibData", [](RQ57_Dev_t &) { RQ57_PrintOtpCalibData(); return 0; }, CostFloor{}, {}});

    // ---- bring-up and power modes
    add({"RQ57_InitDevice", [](RQ57_Dev_t &d) { return RQ57_InitDevice(&d); }, CostFloor{.fixed = kInitDevice},
         SensorFaults{.budget = {12, 0, 0}, .reports = Reports::FirstOnly}});
    // The function returns nothing, so the 0 comes from the lambda. has_status = false keeps it
    // from being taken as a claim of success when the sensor fails. The floor is 2 + 12 x 3 = 38
    // transfers and 24 ms.
    add({"RQ57_GetDevInfo", [](RQ57_Dev_t &d) { RQ57_GetDevInfo(&d); return 0; },
         CostFloor{.stated = "2 transfers + 12 OTP reads", .fixed = kDevInfo},
         SensorFaults{.budget = {12, 0, 0}, .reports = Reports::Nothing, .has_status = false}});
    // The stated 251 ms are the 150 ms after the stop, the 100 ms of the reset and one wait of 1
    // ms. The fixed floor also counts the thirteen 10 us pauses and 2 ms for each of the 3 TOF
    // reads, 257.13 ms in all. Those reads account for the 3 in the budget.
    add({"RQ57_config", [](RQ57_Dev_t &d) { return RQ57_config(&d); },
         CostFloor{.stated = ">= 251 ms explicit + 3 TOF reads (>= 2 ms each)", .fixed = kConfig},
         SensorFaults{.budget = {1, 3, 0}, .flags = tof_timeout, .reports = Reports::ConfigSteps}});
    add({"RQ57_TofReset", [](RQ57_Dev_t &d) { return RQ57_TofReset(&d); }, CostFloor{.stated = "1 transfer, 100 ms", .fixed = kTofReset},
         plain});
    add({"RQ57_SetThermCompenstation", [](RQ57_Dev_t &d) { return RQ57_SetThermCompenstation(&d, 0); },
         CostFloor{.stated = "read-modify-write", .fixed = kRmw}, plain});
    add({"RQ57_SetUpdateTempInv", [](RQ57_Dev_t &d) { return RQ57_SetUpdateTempInv(&d, 9); },
         CostFloor{.stated = "1 transfer", .fixed = kWrite}, plain});
    add({"RQ57_SetSlaveAddr", [](RQ57_Dev_t &d) { return RQ57_SetSlaveAddr(&d, 0x56); }, CostFloor{.stated = "1 transfer", .fixed = kWrite},
         plain});
    // Changing a bit behind the TOF mailbox needs the old byte first: 3 transfers and 2 ms to read
    // it, then 2 transfers to write it back. Only the read can time out.
    add({"RQ57_set_vcsel", [](RQ57_Dev_t &d) { return RQ57_set_vcsel(&d); },
         CostFloor{.stated = "TOF read-modify-write", .fixed = kTofRead + kTofWrite},
         SensorFaults{.budget = kOneTof, .flags = tof_timeout}});
    add({"RQ57_reset_vcsel", [](RQ57_Dev_t &d) { return RQ57_reset_vcsel(&d); },
         CostFloor{.stated = "TOF read-modify-write", .fixed = kTofRead + kTofWrite},
         SensorFaults{.budget = kOneTof, .flags = tof_timeout}});
    add({"RQ57_LowPowerMode", [](RQ57_Dev_t &d) { return RQ57_LowPowerMode(&d); }, CostFloor{.stated = "1 transfer", .fixed = kWrite}, plain});
    // No status comes back, so a failed access can be seen only on the bus; the row expects
    // nothing to be reported.
    add({"RQ57_SleepModePreSetup", [](RQ57_Dev_t &d) { RQ57_SleepModePreSetup(&d); return 0; },
         CostFloor{.stated = "read-modify-write", .fixed = kRmw},
         SensorFaults{.budget = kNone, .reports = Reports::Nothing, .has_status = false}});
    // Four transfers without a wait: a register read and write, then a TOF write. Like the sleep
    // setup it returns nothing, so no report is expected.
    add({"RQ57_WakeupSetup", [](RQ57_Dev_t &d) { RQ57_WakeupSetup(&d); return 0; },
         CostFloor{.stated = "read-modify-write + TOF write", .fixed = kRmw + kTofWrite},
         SensorFaults{.budget = kNone, .reports = Reports::Nothing, .has_status = false}});

    // ---- measurement control
    add({"RQ57_StartMeasurement", [](RQ57_Dev_t &d) { return RQ57_StartMeasurement(&d); },
         CostFloor{.stated = "read-modify-write", .fixed = kStart}, plain});
    // Mode 1 puts the sensor in continuous measurement for the fault runs, so that there is
    // something to stop.
    add({"RQ57_StopMeasurement", [](RQ57_Dev_t &d) { return RQ57_StopMeasurement(&d); },
         CostFloor{.stated = "read-modify-write", .fixed = kRmw}, SensorFaults{.budget = kNone, .mode = 1}});
    // Passing the device's own range_mode back takes the unchanged path whatever mode the test
    // started in; a constant would match only one of them.
    add({"RQ57_SetRangeMode (unchanged)", [](RQ57_Dev_t &d) { return RQ57_SetRangeMode(&d, d.range_mode); }, kQuiet, {}});
    // The floor has to start from single-shot mode. From continuous mode the request would change
    // nothing and neither the mode write nor the start would happen. A real change costs 1 + 2 = 3
    // transfers.
    add({"RQ57_SetRangeMode (to continuous)",
         [](RQ57_Dev_t &d) { return RQ57_SetRangeMode(&d, RQ57_RANGE_CONTINUOUS | RQ57_RANGE_MODE_BIT1); },
         CostFloor{.fixed = kWrite + kStart, .continuous = false}, SensorFaults{.budget = kNone, .reports = Reports::FirstOnly}});
    // Single-shot starts each sample on demand, so leaving continuous mode costs the mode write
    // alone and no start.
    add({"RQ57_SetRangeMode (to single-shot)", [](RQ57_Dev_t &d) { return RQ57_SetRangeMode(&d, RQ57_RANGE_MODE_BIT1); },
         CostFloor{.fixed = kWrite}, {}});
    add({"RQ57_GetRangeMode", [](RQ57_Dev_t &d) { (void)RQ57_GetRangeMode(&d);
             return 0; }, kQuiet, {}});
    add({"RQ57_SetSampleMode", [](RQ57_Dev_t &d) { return RQ57_SetSampleMode(&d, 1); },
         CostFloor{.stated = "4 TOF writes", .fixed = kSampleModeSet}, plain});
    // The setup starts a measurement, since the wait needs a sample on its way. Without one the
    // poll could run out on a healthy sensor, and the two flags would prove nothing.
    add({"RQ57_WaitDistAmpBufReady", [](RQ57_Dev_t &d) { return RQ57_WaitDistAmpBufReady(&d); },
         CostFloor{.stated = "polls", .fixed = kRead},
         SensorFaults{.budget = kOnePoll,
                      .flags = {{kBufNever, exactly(RQ57_ERR_NO_SAMPLE)}, {kNeverBoot, exactly(RQ57_ERR_NO_SAMPLE)}},
                      .setup = [](RQ57_Dev_t &d) { RQ57_StartMeasurement(&d); }}});
    add({"RQ57_ClearBufValidFlag", [](RQ57_Dev_t &d) { return RQ57_ClearBufValidFlag(&d); },
         CostFloor{.stated = "read-modify-write", .fixed = kRmw}, plain});
    // One call serves both rows below. They differ only in the mode the sensor is in and therefore
    // in who starts the measurement.
    const Call sample = [](RQ57_Dev_t &d) { RQ57_RangingData_t s{}; return RQ57_GetRangingData(&d, &s); };
    // Both faults leave the sample buffer without valid data, so every operation that needs a
    // sample must return an error; which one is left open.
    const std::map<Flag, Expect> no_sample = {{kBufNever, nonzero()}, {kNeverBoot, nonzero()}};
    // One ready poll, 4 reads for the two halfwords and 2 transfers to clear the flag: 7 at the
    // least. Continuous mode needs no start.
    add({"RQ57_GetRangingData (continuous)", sample, CostFloor{.stated = "polls + 6 transfers", .fixed = kSample},
         SensorFaults{.budget = kOnePoll, .flags = no_sample, .mode = 1},
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_GetRangingData(d, nullptr); }, -1}}});
    // The start adds a read and a write to the 7 transfers of a continuous sample, making 9. The
    // fault expectation sets the trigger apart: its failure need not show in the returned status.
    add({"RQ57_GetRangingData (single-shot)", sample,
         CostFloor{.stated = "polls + 8 transfers", .fixed = kSingleShotSample, .continuous = false},
         SensorFaults{.budget = kOnePoll, .flags = no_sample, .reports = Reports::NotTheTrigger}});
    add({"RQ57_Set2dMode", [](RQ57_Dev_t &d) { return RQ57_Set2dMode(&d); }, CostFloor{.stated = "2 TOF writes", .fixed = kSet2dMode}, plain});
    add({"RQ57_Set3dMode", [](RQ57_Dev_t &d) { return RQ57_Set3dMode(&d); },
         CostFloor{.stated = "2 TOF writes, 1 ms", .fixed = kSet3dMode}, plain});
    // A value other than the current one costs 3 TOF writes of 2 transfers each.
    add({"RQ57_Set2dExp (changed)", [](RQ57_Dev_t &d) { return RQ57_Set2dExp(&d, 7); },
         CostFloor{.stated = "3 TOF writes", .fixed = kTof24Write}, plain});
    const Call set2d_1 = [](RQ57_Dev_t &d) { return RQ57_Set2dExp(&d, 1); };
    // The prepare step sets the same exposure first, so the measured call is a repeat and must
    // stay off the bus. Without it the call could be the first to set 1 and cost 6 transfers.
    add({"RQ57_Set2dExp (unchanged)", set2d_1, CostFloor{.stated = "no bus traffic", .prepare = [](RQ57_Dev_t &d) { RQ57_Set2dExp(&d, 1); }},
         {}});
    // The next three rows make this same call in different sensor states, because the handshake
    // with a running measurement decides the cost.
    const Call set3d = [](RQ57_Dev_t &d) { return RQ57_Set3dExp(&d, 1000); };
    // While measuring, the exposure may change only after a ready poll and a cleared flag. This
    // gives 1 + 3 + 6 + 2 = 12 transfers, and a buffer that never becomes ready has to surface as
    // an error.
    add({"RQ57_Set3dExp (measuring)", set3d, CostFloor{.fixed = set3dexp_cost(true)},
         SensorFaults{.budget = kOnePoll, .flags = {{kBufNever, nonzero()}}, .mode = 1}});
    // Stopping first removes the handshake, a poll plus a read-modify-write, and lowers the floor
    // from 12 to 9 transfers.
    add({"RQ57_Set3dExp (stopped)", set3d,
         CostFloor{.fixed = set3dexp_cost(false), .prepare = [](RQ57_Dev_t &d) { RQ57_StopMeasurement(&d); }}, {}});
    add({"RQ57_Set3dExp (single-shot)", set3d, {}, SensorFaults{.budget = kOnePoll}});
    const Call gray = [](RQ57_Dev_t &d) { uint16_t g = 0; return RQ57_GetGrayData(&d, &g); };
    // The first capture also has to set the 2D exposure, 6 transfers on top of the 19 a capture
    // takes while measuring. Two polls can stall, the handshake and the wait for the gray value,
    // and each has its own flag here.
    add({"RQ57_GetGrayData (first)", gray, CostFloor{.fixed = gray_cost(true) + kTof24Write},
         SensorFaults{.budget = {2, 0, 0},
                      .flags = {{kGrayNever, nonzero()}, {kBufNever, nonzero()}, {kNeverBoot, nonzero()}},
                      .mode = 1},
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_GetGrayData(d, nullptr); }, -1}}});
    // A full capture in the prepare step leaves the 2D exposure at 1, so the measured one skips
    // those writes and needs 19 transfers instead of 25.
    add({"RQ57_GetGrayData (2D exposure already 1)", gray,
         CostFloor{.stated = "no 2D exposure writes", .fixed = gray_cost(true), .prepare = [](RQ57_Dev_t &d) {
                       uint16_t g = 0;
                       RQ57_GetGrayData(&d, &g);
                   }},
         {}});
    add({"RQ57_GetGrayData (single-shot)", gray, {},
         SensorFaults{.budget = {2, 0, 0}, .flags = {{kGrayNever, nonzero()}, {kNeverBoot, nonzero()}}}});
    add({"RQ57_SetMaxMeasurementTimingBudgetMS", [](RQ57_Dev_t &d) { return RQ57_SetMaxMeasurementTimingBudgetMS(&d, 200); }, kQuiet,
         {}});
    add({"RQ57_SetMaxExpValUS", [](RQ57_Dev_t &d) { return RQ57_SetMaxExpValUS(&d, 8000); }, kQuiet, {}});
    add({"RQ57_GetMaxExpValUS", [](RQ57_Dev_t &d) { (void)RQ57_GetMaxExpValUS(&d);
             return 0; }, kQuiet, {}});
    // The threshold is 16 bits wide, so it takes two writes with no read before them.
    add({"RQ57_SetAmpTh", [](RQ57_Dev_t &d) { return RQ57_SetAmpTh(&d, 30); }, CostFloor{.stated = "1 halfword write", .fixed = kHalfWrite},
         plain});
    add({"RQ57_GetCurrentExp", [](RQ57_Dev_t &d) { (void)RQ57_GetCurrentExp(&d);
             return 0; }, kQuiet, {}});
    add({"RQ57_GetCurentFreq", [](RQ57_Dev_t &d) { (void)RQ57_GetCurentFreq(&d);
             return 0; }, kQuiet, {}});
    // Only fetches the 16-bit temperature register. The separate RQ57_temperature goes through the
    // TOF mailbox and waits much longer.
    add({"RQ57_GetTemperatureFromRQ57", [](RQ57_Dev_t &d) { uint16_t t = 0; return RQ57_GetTemperatureFromRQ57(&d, &t); },
         CostFloor{.stated = "1 halfword read", .fixed = kHalfRead}, plain,
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_GetTemperatureFromRQ57(d, nullptr); }, -1}}});

    // ---- auto-exposure
    const Call ae_algo_settled = [](RQ57_Dev_t &d) {
        uint16_t p = 0;
        // Same distance as the last decision and an amplitude equal to the target: nothing calls
        // for a new exposure, and the gray count set by the prepare step alone decides whether the
        // bus is used.
        return AE_algo_func(&d, kDist800, kAeTarget, kAeTarget, kAeTolerance, d.exp3d_us, &p);
    };
    add({"AE_algo_func (no gray capture due)", ae_algo_settled,
         CostFloor{.stated = "no bus traffic", .prepare = settle_auto_exposure}, {},
         {{"", [](RQ57_Dev_t *d) -> long long { return AE_algo_func(d, 3000, 100, 1500, 700, 1000, nullptr); }, -1}}});
    // The count goes from 0 to 30, so one call in 31 captures gray data. The floor has no fixed
    // part; the capture and a possible 2D exposure write are taken from the trace through kinds.
    add({"AE_algo_func (gray capture due)", ae_algo_settled,
         CostFloor{.stated = "1 gray capture in 31", .kinds = kGrays | kExp2d, .prepare = gray_capture_due}, {}});
    add({"AE_algo_func (on the sample taken)",
         [](RQ57_Dev_t &d) {
             // The returned number is not judged as a status, so has_status is false. Every flag
             // accepts any outcome, since what the call does depends on the sample that the setup
             // managed to take.
             uint16_t p = 2000;
             return AE_algo_func(&d, ae_sample.dist, ae_sample.amp, 1500, 700, d.exp3d_us, &p);
         },
         {},
         SensorFaults{.budget = {3, 0, 0},
                      .flags = {{kMailboxNever, any()}, {kBufNever, any()}, {kGrayNever, any()},
                                {kDcsNever, any()}, {kOtpBusy, any()}, {kNeverBoot, any()}},
                      .reports = Reports::Nothing,
                      .has_status = false,
                      .setup = take_ae_sample}});
    const Call ae_main_settled = [](RQ57_Dev_t &d) { return AE_MainFunc(&d, kDist800, kAeTarget, kAeTarget, kAeTolerance); };
    // With nothing to correct, the whole path through the decision must stay off the bus, just
    // like AE_algo_func alone.
    add({"AE_MainFunc (steady)", ae_main_settled, CostFloor{.stated = "no bus traffic", .prepare = settle_auto_exposure}, {}});
    // The capture happens inside the decision, so the same event kinds apply as for AE_algo_func.
    add({"AE_MainFunc (gray capture due)", ae_main_settled,
         CostFloor{.stated = "1 gray capture in 31", .kinds = kGrays | kExp2d, .prepare = gray_capture_due}, {}});
    // Differs from the steady row only in the amplitude, 300 instead of the target. That makes the
    // decision propose an exposure, and applying it while measuring costs the 12 transfers of
    // RQ57_Set3dExp.
    add({"AE_MainFunc (applies an exposure)", [](RQ57_Dev_t &d) { return AE_MainFunc(&d, kDist800, 300, kAeTarget, kAeTolerance); },
         CostFloor{.stated = "a write only when applying", .fixed = set3dexp_cost(true), .prepare = settle_auto_exposure}, {}});
    add({"AE_MainFunc (on the sample taken)",
         [](RQ57_Dev_t &d) { return AE_MainFunc(&d, ae_sample.dist, ae_sample.amp, 1500, 700); }, {},
         SensorFaults{.budget = {4, 0, 0}, .reports = Reports::ItsExposure, .setup = take_ae_sample}});
    // The number of samples depends on the scene, so the floor is built from the samples and
    // auto-exposure events in the trace. The budget is 99 x 5 = 495 polls: up to 99 rounds with
    // one poll for the sample and 4 for AE_MainFunc. A fault may end in any status.
    add({"auto_set_exp(1000)", [](RQ57_Dev_t &d) { return auto_set_exp(&d, 1000); },
         CostFloor{.stated = "samples until settled", .kinds = kSamples | kAutoExposure},
         SensorFaults{.budget = {99 * 5, 0, 0},
                      .flags = {{kBufNever, any()}, {kGrayNever, any()}, {kNeverBoot, any()}},
                      .reports = Reports::Nothing,
                      .shards = 2}});
    add({"RQ57_SetAeFlag", [](RQ57_Dev_t &d) { RQ57_SetAeFlag(&d, 1); return 0; }, kQuiet, {}});
    add({"RQ57_GetAeStatus", [](RQ57_Dev_t &d) { (void)RQ57_GetAeStatus(&d);
             return 0; }, kQuiet, {}});

    // ---- crosstalk
    add({"XTalk_Calibration", [](RQ57_Dev_t &d) { return XTalk_Calibration(&d); },
         CostFloor{.stated = "1 exposure write, 12 started samples, 2 x 5 ms",
                   .fixed = set3dexp_cost(true) + 12 * (kStart + kSample) + 2 * ms(5)},
         SensorFaults{.budget = {13, 0, 0},
                      .flags = no_sample,
                      .reports = Reports::CountedSamples,
                      .shards = 2,
                      .scene = "distance=800,xtalk=30"}});
    add({"XTalk_Correction",
         [](RQ57_Dev_t &d) {
             // The correction works on the record in place and in memory only, so the row must
             // show no bus traffic.
             RQ57_RangingData_t r{kDist800, 1500};
             XTalk_Correction(&d, &r);
             return 0;
         },
         kQuiet, {},
         {{"", [](RQ57_Dev_t *d) -> long long {
               // A void function has nothing to compare, so reaching the return is the check; the
               // 0 comes from the lambda.
               XTalk_Correction(d, nullptr);
               return 0;
           },
           0}}});
    add({"XTalk_Main",
         [](RQ57_Dev_t &d) {
             uint16_t dist = kDist800, amp = 1500;
             XTalk_Main(&d, &dist, &amp);
             return 0;
         },
         kQuiet, {},
         {{"dist",
           [](RQ57_Dev_t *d) -> long long {
               // With no distance to work on, the other argument must come back as it went in, so
               // the case returns amp and expects 1234.
               uint16_t amp = 1234;
               XTalk_Main(d, nullptr, &amp);
               return amp;
           },
           1234},
          {"amp",
           [](RQ57_Dev_t *d) -> long long {
               // The mirror case: the distance must stay at 3000 when there is no amplitude.
               uint16_t dist = 3000;
               XTalk_Main(d, &dist, nullptr);
               return dist;
           },
           3000}}});
    add({"XTalk_Dist2Phase, XTalk_Phase2Dist",
         [](RQ57_Dev_t &) { (void)XTalk_Phase2Dist(XTalk_Dist2Phase(kDist800));
             return 0; }, kQuiet, {}});
    add({"RQ57_SetXTalkFlag, RQ57_GetXtStatus, RQ57_GetXtAmpVal",
         [](RQ57_Dev_t &d) {
             // The flag is set before the getters run, so they are called with the correction
             // switched on.
             RQ57_SetXTalkFlag(&d, 1);
             (void)RQ57_GetXtStatus(&d);
             (void)RQ57_GetXtAmpVal(&d);
             return 0;
         },
         kQuiet, {}});

    // ---- bad pixels, DRNU and step-LSB calibration
    const std::map<Flag, Expect> no_dcs = {{kDcsNever, nonzero()}, {kNeverBoot, nonzero()}};
    add({"Read_DCS",
         [](RQ57_Dev_t &d) {
             // The raw block covers all four phases and the samples follow from it, so both arrays
             // must be full size even for a caller that wants only one of them.
             uint8_t raw[RQ57_CALIB_BLOCK_SIZE] = {};
             uint16_t s[64] = {};
             return Read_DCS(&d, raw, s);
         },
         CostFloor{.stated = "2 + 4 x (polls + 26) transfers", .fixed = kReadDcs}, SensorFaults{.budget = {4, 0, 0}, .flags = no_dcs},
         {{"raw",
           [](RQ57_Dev_t *d) -> long long {
               // A valid samples array is passed so that only the missing raw block can be the
               // cause of the -1.
               uint16_t s[64] = {};
               return Read_DCS(d, nullptr, s);
           },
           -1},
          {"samples",
           [](RQ57_Dev_t *d) -> long long {
               // 96 bytes are four phases of 24 data bytes. The stated 26 transfers per phase are
               // those 24 reads plus the 2 that clear the flag.
               uint8_t raw[96] = {};
               return Read_DCS(d, raw, nullptr);
           },
           -1}}});
    // Reads the four DCS phases like Read_DCS and then writes the result as one halfword, so it
    // shares the same 4 polls and the same flags.
    add({"RQ57_FindBadPixel", [](RQ57_Dev_t &d) { return RQ57_FindBadPixel(&d); },
         CostFloor{.stated = "2 + 4 x (polls + 26) transfers + halfword write", .fixed = kFindBadPixel},
         SensorFaults{.budget = {4, 0, 0}, .flags = no_dcs}});
    add({"find_max_val, power",
         [](RQ57_Dev_t &) {
             uint16_t values[2] = {1, 2}, max = 0;
             find_max_val(values, 2, &max);
             (void)power(2, 15);
             return 0;
         },
         kQuiet, {},
         {{"values",
           [](RQ57_Dev_t *) -> long long {
               // 77 marks the output: a null input must leave it as it was, not store 0.
               uint16_t max = 77;
               find_max_val(nullptr, 16, &max);
               return max;
           },
           77},
          {"max",
           [](RQ57_Dev_t *) -> long long {
               uint16_t values[16] = {};
               find_max_val(values, 16, nullptr);
               return 0;
           },
           0}}});
    // The read takes 3 transfers and 2 ms, the write 2 transfers, and each is followed by 10 ms: 5
    // transfers and 22 ms per step. Only the mailbox read can stall.
    add({"rq57_dll_step", [](RQ57_Dev_t &d) { return rq57_dll_step(&d, 5); },
         CostFloor{.stated = "TOF read, TOF write, 2 x 10 ms", .fixed = kDllStep}, SensorFaults{.budget = kOneTof, .flags = tof_timeout}});
    // Two auto-exposure runs, four DCS phases, at most ten sweeps of 16 x 32
    // samples with a DLL step each, and the TOF 0x88 change.
    add({"RQ57_Calibration (DRNU, 150 mm)", [](RQ57_Dev_t &d) { return RQ57_Calibration(&d); },
         CostFloor{.stated = "per sweep >= 16 x (20 ms + 1 ms + 32 x 5 ms) = 2.9 s, + samples, 100 ms, auto-exposure",
                   // Preparation (range mode 0 without start, three halfword
                   // writes), 100 ms, detection, TOF 0x88 bit 7, the final DLL
                   // step, range mode back to continuous (write + start);
                   // samples, auto-exposure, sweeps and the block transfer as
                   // the run needed them.
                   .fixed = kWrite + 3 * kHalfWrite + ms(100) + kFindBadPixel + kTofRead + kTofWrite + kDllStep + kWrite + kStart,
                   .kinds = kSamples | kAutoExposure | kSweepSteps | kCalibTransfers,
                   .sample = kSingleShotSample,
                   .scene = "distance=150"},
         SensorFaults{.budget = {2 * 99 * 5 + 4 + 10 * 16 * 32, 10 * 16 + 2, 9 * 16 * (21 + 32 * 5) * 1000ull},
                      .flags = {{kMailboxNever, any()}, {kBufNever, any()}, {kGrayNever, any()},
                                {kDcsNever, nonzero()}, {kNeverBoot, nonzero()}},
                      .reports = Reports::DrnuSteps,
                      .shards = 24,
                      .scene = "distance=150"}});
    add({"RQ57_RenewDRNU, polyfit",
         [](RQ57_Dev_t &) {
             // Sixteen evenly spaced values, 100 to 850 in steps of 50, give the fit a straight
             // line. The table length passed must match the array.
             const uint16_t v[16] = {100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650, 700, 750, 800, 850};
             return RQ57_RenewDRNU(v, 16);
         },
         kQuiet, {},
         {{"table", [](RQ57_Dev_t *) -> long long { return RQ57_RenewDRNU(nullptr, 16); }, -1},
          {"x",
           [](RQ57_Dev_t *) -> long long {
               // Degree 1 needs two coefficients, so coef has two elements. Each of the three
               // polyfit cases leaves out one pointer and keeps the others valid.
               float ys[4] = {1, 2, 3, 4}, coef[2] = {};
               return polyfit(nullptr, ys, 4, 1, coef);
           },
           -1},
          {"y",
           [](RQ57_Dev_t *) -> long long {
               float xs[4] = {0, 1, 2, 3}, coef[2] = {};
               return polyfit(xs, nullptr, 4, 1, coef);
           },
           -1},
          {"coef",
           [](RQ57_Dev_t *) -> long long {
               float xs[4] = {0, 1, 2, 3}, ys[4] = {1, 2, 3, 4};
               return polyfit(xs, ys, 4, 1, nullptr);
           },
           -1}}});
    // Step-LSB calibration from continuous mode, so that both range-mode
    // writes happen: 15 warm-up samples with auto-exposure, 30 x 10 samples.
    add({"RQ57_SteplsbCalibration (800 mm)", [](RQ57_Dev_t &d) { return RQ57_SteplsbCalibration(&d); },
         // Range mode 2 (single-shot: no start), back to 3 (write + start).
         CostFloor{.stated = "15 + 10 x iterations samples",
                   .fixed = kWrite + kWrite + kStart,
                   .kinds = kSamples | kAutoExposure | kCalibTransfers,
                   .sample = kSingleShotSample},
         SensorFaults{.budget = {15 * 5 + 300, 0, 0},
                      .flags = {{kMailboxNever, any()}, {kBufNever, any()}, {kGrayNever, any()},
                                {kNeverBoot, nonzero()}},
                      .reports = Reports::RangeModeWrites,
                      .shards = 6,
                      .mode = 1}});

    // ---- math helpers and temperature
    add({"ZK_fabs, ZK_eval_poly, ZK_atan, ZK_atan2, ZK_sin, ZK_cos, BubbleSort, zk_abs_sub",
         [](RQ57_Dev_t &) {
             // Two coefficients go with the degree 1 passed below; a higher degree would read past
             // the array.
             const double c[2] = {1.0, 2.0};
             uint16_t v[3] = {3, 1, 2};
             (void)ZK_fabs(ZK_eval_poly(ZK_atan2(ZK_sin(1.0), ZK_cos(1.0)) + ZK_atan(0.5), c, 1));
             // Sorting first puts the extremes 1 and 3 at the two ends, whichever way the order
             // runs, so the difference taken next is 2.
             BubbleSort(v, 3);
             (void)zk_abs_sub(v[0], v[2]);
             return 0;
         },
         kQuiet, {},
         {{"BubbleSort",
           [](RQ57_Dev_t *) -> long long {
               // The length stays 16 on purpose: the null pointer has to be noticed before the
               // first element is touched, not because there is nothing to sort.
               BubbleSort(nullptr, 16);
               return 0;
           },
           0},
          {"ZK_eval_poly", [](RQ57_Dev_t *) -> long long { return ZK_eval_poly(2.0, nullptr, 3) == 0.0 ? 0 : 1; }, 0}}});
    // The stated 14 ms are the waits between accesses, 2 x 1 ms and 6 x 2 ms. Each of the 6 TOF
    // reads brings 2 ms of its own, so the fixed floor is 26 ms and 2 x 2 + 6 x 3 = 22 transfers.
    add({"RQ57_temperature", [](RQ57_Dev_t &d) { uint16_t t = 0; return RQ57_temperature(&d, &t); },
         CostFloor{.stated = ">= 14 ms + 2 TOF writes + 6 TOF reads", .fixed = kTemperature},
         SensorFaults{.budget = {0, 6, 0}, .flags = tof_timeout},
         {{"", [](RQ57_Dev_t *d) -> long long { return RQ57_temperature(d, nullptr); }, -1}}});
    return v;
}

}  // namespace

const std::vector<CoreOp> &core_operations() {
    // A function-local static is built by the first caller, even one that runs during another
    // file's static initialisation, and only once. The returned reference then stays valid for
    // later callers.
    static const std::vector<CoreOp> table = rows();
    return table;
}

}  // namespace rq57ops

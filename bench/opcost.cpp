// opcost.cpp - rq57_opcost: the bus cost of every public operation on the
// virtual RQ57, beside the floor its algorithm allows, and the bus-time model
// of one sample over the bridge's transport.
//
//   rq57_opcost            Markdown for docs/performance.md on stdout
//   rq57_opcost --check    exit 1 (with the trace of the operation) when any
//                          operation's reads, writes or waits differ from its
//                          floor; counts and virtual time are deterministic
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_model.h"
#include "cost_model.h"
#include "internal.h"
#include "rq57/rq57.h"
#include "rq57sim/sim.h"
#include "sim_world.h"

namespace {

using namespace rq57bench;

// The auto-exposure state of a settled stream: no gray capture due, probe
// finished, the target where the last decision saw it.
void settle_auto_exposure(World &w, uint16_t dist) {
    // This state lives in the library's module-wide structure and not in the device record, so it
    // carries over from one World to the next unless it is set again.
    rq57::module_state.ae.gray_count = 0;
    rq57::module_state.ae.step = 4;
    rq57::module_state.ae.cut_flag = 0;
    rq57::module_state.ae.last_dist = dist;
    // last_mm is derived from the same dist and the record's own frequency, so the raw and
    // millimetre forms of the last target agree. At 24 MHz a raw value of 3840 gives 800 mm.
    rq57::module_state.ae.last_mm = rq57::raw_to_mm(dist, w.dev.freq_mhz);
    w.dev.low_sample_mode = 0;
}

// 800 mm at the scene's 24 MHz.
constexpr uint16_t kDist800 = 3840;

// One row of the table. The floor is fixed plus extra, plus what floor_of adds for the events
// found in the trace, steered by kinds and sample. Entries use designated initializers, so their
// fields must appear in the order declared here; omitted ones keep the defaults. run has no
// default, and calling an empty std::function throws, so each entry must supply it.
struct Op {
    const char *name;
    const char *stated;  // the floor as the operation's documentation states it, or ""
    Cost fixed;
    // Kinds of traced events whose cost may count towards the floor. It is for operations whose
    // number of samples, gray captures or sweeps depends on the run and cannot be written into
    // fixed.
    unsigned kinds = kNoEvents;
    // The price of one sample when samples are among the allowed kinds. Operations that range in
    // single-shot mode override it with kSingleShotSample.
    Cost sample = kSample;
    bool continuous = true;
    std::string scene = "";
    std::function<void(World &)> prepare = [](World &) {};
    std::function<void(World &)> run;
    // Evaluated after run has returned, so it can look at the state the operation left in the
    // World.
    std::function<Cost(World &)> extra = [](World &) { return kNothing; };  // decided by the run
    // Set to false when run performs the bring-up itself; otherwise the cost of the bring-up would
    // fall outside the measured part of the trace.
    bool bring_up = true;
};

// Fixed costs of the longer sequences, step by step.
constexpr Cost kDevInfo = 2 * kRead + 12 * kOtpRead;
// Contains kDevInfo and kCalibFetch whole, so a change in either of those sequences moves this
// floor and that of the full bring-up too.
constexpr Cost kInitDevice = kRead + kRmw + kWrite + kDevInfo + kCalibFetch;
constexpr Cost kTofReset = kWrite + ms(100);
// The explicit waits are 150 ms after the stop, 1 ms after the 0xFF writes and 100 ms inside
// kTofReset, together the stated 251 ms. Thirteen short waits (2 + 5 + 6) add 0.13 ms, and the
// three TOF reads and the exposure write bring their own cost on top.
constexpr Cost kConfig = kRmw + ms(150) +                                    // stop
                         kTofWrite + kTofWrite + us10(1) + kTofWrite + us10(1) + kTofWrite + ms(1) +  // 0x72, 0xFF x3
                         kTofReset +                                          //
                         5 * (kTofWrite + us10(1)) +                          // 0xFF, 0x8B, 0x88, 0x89, 0x8A
                         3 * (kTofRead + us10(1) + kTofWrite + us10(1)) +     // 0x87, 0x88, 0x80
                         set3dexp_cost(false);                                // measurement stopped
// One read-modify-write to set up, then four rounds of a ready poll, the data bytes and a closing
// read-modify-write. The poll is priced at one read, the least a round can need.
constexpr Cost kReadDcs = kRmw + 4 * (kRead + RQ57_REG_DCS_DATA_LEN * kRead + kRmw);
constexpr Cost kFindBadPixel = kReadDcs + kHalfWrite;
// The explicit waits are 2 x 1 ms + 6 x 2 ms = 14 ms, the figure stated in the table. The six TOF
// reads wait at least 2 ms each themselves, so the whole operation takes at least 26 ms.
constexpr Cost kTemperature = 2 * (kTofWrite + ms(1)) + 6 * (kTofRead + ms(2));

// Builds the table in the order in which it is run and printed. Nothing touches the bus here: the
// lambdas are only stored, and measure() calls them later.
std::vector<Op> operations() {
    std::vector<Op> ops;
    auto add = [&ops](Op op) { ops.push_back(std::move(op)); };
    // These scratch buffers are static because the lambdas run after this function has returned. A
    // static can be used without a capture, while a captured reference to an ordinary local would
    // dangle by then. Their contents carry over between operations, so no entry should rely on
    // finding them cleared.
    static uint8_t buf[RQ57_CALIB_BLOCK_SIZE];
    static uint16_t samples[64];
    static uint16_t word;
    static uint8_t byte;

    // ---- host binding, register and OTP access
    add({.name = "SetUserApiToRQ57Lib", .stated = "", .fixed = kNothing, .run = [](World &) {
             SetUserApiToRQ57Lib({i2c_write_byte_lib, i2c_read_byte_lib, Delay1msLib, Delay10usLib});
         }});
    // An operation that only waits has a floor with no transfers, so a single register access
    // would show up as excess.
    add({.name = "RQ57_Delay1ms(5)", .stated = "the wait", .fixed = ms(5), .run = [](World &) { RQ57_Delay1ms(5); }});
    add({.name = "RQ57_Delay10us(3)", .stated = "the wait", .fixed = us10(3), .run = [](World &) { RQ57_Delay10us(3); }});
    add({.name = "RQ57_GetSdkVersion", .stated = "", .fixed = kNothing, .run = [](World &) { (void)RQ57_GetSdkVersion(); }});
    add({.name = "RQ57_ReadByte", .stated = "1 transfer", .fixed = kRead,
         .run = [](World &w) { (void)RQ57_ReadByte(&w.dev, RQ57_REG_FW_VERSION0, &byte); }});
    add({.name = "RQ57_WriteByte", .stated = "1 transfer", .fixed = kWrite,
         .run = [](World &w) { (void)RQ57_WriteByte(&w.dev, RQ57_REG_TEMP_UPDATE_INV, 2); }});
    add({.name = "RQ57_ReadHalfWord", .stated = "2 transfers", .fixed = kHalfRead,
         .run = [](World &w) { (void)RQ57_ReadHalfWord(&w.dev, RQ57_REG_TEMPERATURE, &word); }});
    add({.name = "RQ57_WriteHalfWord", .stated = "2 transfers", .fixed = kHalfWrite,
         .run = [](World &w) { (void)RQ57_WriteHalfWord(&w.dev, RQ57_REG_AMP_TH, 30); }});
    add({.name = "RQ57_TOFReadByte", .stated = ">= 3 transfers, 2 ms", .fixed = kTofRead,
         .run = [](World &w) { (void)RQ57_TOFReadByte(&w.dev, RQ57_TOF_FREQ, &byte); }});
    add({.name = "RQ57_TOFWriteByte", .stated = "2 transfers, no wait", .fixed = kTofWrite,
         .run = [](World &w) { (void)RQ57_TOFWriteByte(&w.dev, RQ57_TOF_CORE_8A, 0x9F); }});
    add({.name = "RQ57_OTPReadByte", .stated = ">= 3 transfers, 2 ms", .fixed = kOtpRead,
         .run = [](World &w) { (void)RQ57_OTPReadByte(&w.dev, RQ57_OTP_FREQ_CODE, &byte); }});
    add({.name = "RQ57_GetOtpData(0..11)", .stated = "12 OTP reads", .fixed = 12 * kOtpRead,
         .run = [](World &w) { (void)RQ57_GetOtpData(&w.dev, buf, 0, 11); }});
    add({.name = "RQ57_GetRevisionVersionData(5..6)", .stated = "2 OTP reads", .fixed = 2 * kOtpRead,
         .run = [](World &w) { (void)RQ57_GetRevisionVersionData(&w.dev, buf, 5, 6); }});
    add({.name = "RQ57_GetFirmwareVersion", .stated = "2 transfers", .fixed = 2 * kRead,
         .run = [](World &w) { (void)RQ57_GetFirmwareVersion(&w.dev, buf); }});

    // ---- calibration records
    add({.name = "RQ57_ReadOTPCalibData", .stated = "19 halfword reads", .fixed = kCalibFetch, .run = [](World &w) {
             RQ57_CalibrateData_t d{};
             (void)RQ57_ReadOTPCalibData(&w.dev, &d);
         }});
    add({.name = "RQ57_ReadCalibDataFromRQ57", .stated = "19 halfword reads", .fixed = kCalibFetch,
         .run = [](World &w) { (void)RQ57_ReadCalibDataFromRQ57(&w.dev); }});
    add({.name = "RQ57_UpdateCalibData2RQ57", .stated = "19 halfword writes", .fixed = kCalibTransfer,
         .run = [](World &w) { (void)RQ57_UpdateCalibData2RQ57(&w.dev); }});
    // A floor of kNothing is a claim that is checked like the others: one transfer or wait in the
    // call is enough to put the row off its floor.
    add({.name = "RQ57_CheckDrnuData", .stated = "", .fixed = kNothing, .run = [](World &w) { (void)RQ57_CheckDrnuData(&w.dev); }});
    add({.name = "RQ57_CheckXTalkData", .stated = "", .fixed = kNothing, .run = [](World &w) { (void)RQ57_CheckXTalkData(&w.dev); }});
    add({.name = "RQ57_GetOtpXTalkData", .stated = "", .fixed = kNothing, .run = [](World &w) { (void)RQ57_GetOtpXTalkData(&w.dev); }});
    add({.name = "RQ57_DrnuOn", .stated = "1 halfword write", .fixed = kHalfWrite, .run = [](World &w) { (void)RQ57_DrnuOn(&w.dev); }});
    add({.name = "RQ57_DrnuOff", .stated = "1 halfword write", .fixed = kHalfWrite, .run = [](World &w) { (void)RQ57_DrnuOff(&w.dev); }});
    add({.name = "RQ57_SetCalibBoxLen", .stated = "", .fixed = kNothing, .run = [](World &) { RQ57_SetCalibBoxLen(150); }});
    add({.name = "RQ57_SetStepCalibLen", .stated = "", .fixed = kNothing, .run = [](World &) { RQ57_SetStepCalibLen(800); }});
    add({.name = "RQ57_PrintOtpCalibData", .stated = "", .fixed = kNothing, .run = [](World &) {
             // Its dump would land in this program's own output.
             std::fflush(stdout);
             // Keeps a second descriptor for the real stdout so that it can be put back. The flush
             // just before empties stdio's buffer first, or text already waiting there would end
             // up in /dev/null with the dump.
             const int saved = dup(STDOUT_FILENO);
             const int null_fd = open("/dev/null", O_WRONLY);
             // Redirects only when both descriptors are valid. Without a saved copy there would be
             // no way back, so in that case the dump is allowed to appear in the output.
             if (saved >= 0 && null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
             RQ57_PrintOtpCalibData();
             // Pushes the dump out while stdout still points at /dev/null. If it stayed buffered
             // until after the restore, it would be written to the real output.
             std::fflush(stdout);
             if (saved >= 0) dup2(saved, STDOUT_FILENO);
             if (null_fd >= 0) close(null_fd);
             // dup2 has made stdout refer to the original file again, so the saved copy can be
             // closed without affecting it.
             if (saved >= 0) close(saved);
         }});

    // ---- bring-up and power modes
    add({.name = "rq57host::bring_up (probe + bring-up, continuous)", .stated = "", .fixed = kNothing,
         .run = [](World &w) { (void)w.bring_up(true); },
         .extra = [](World &) {
             // Probe, bring-up, 3D mode; the range mode changes from power-on 0 to 3
             // and starts measuring.
             return kRead + ms(1) + kInitDevice + kConfig + kSet3dMode + kWrite + kStart + kCalibFetch;
         },
         .bring_up = false});
    add({.name = "RQ57_InitDevice", .stated = "", .fixed = kInitDevice, .run = [](World &w) { (void)RQ57_InitDevice(&w.dev); }});
    add({.name = "RQ57_GetDevInfo", .stated = "2 transfers + 12 OTP reads", .fixed = kDevInfo,
         .run = [](World &w) { RQ57_GetDevInfo(&w.dev); }});
    add({.name = "RQ57_config", .stated = ">= 251 ms explicit + 3 TOF reads (>= 2 ms each)", .fixed = kConfig,
         .run = [](World &w) { (void)RQ57_config(&w.dev); }});
    add({.name = "RQ57_TofReset", .stated = "1 transfer, 100 ms", .fixed = kTofReset, .run = [](World &w) { (void)RQ57_TofReset(&w.dev); }});
    add({.name = "RQ57_SetThermCompenstation", .stated = "read-modify-write", .fixed = kRmw,
         .run = [](World &w) { (void)RQ57_SetThermCompenstation(&w.dev, 1); }});
    add({.name = "RQ57_SetUpdateTempInv", .stated = "1 transfer", .fixed = kWrite, .run = [](World &w) { (void)RQ57_SetUpdateTempInv(&w.dev, 2); }});
    add({.name = "RQ57_SetSlaveAddr", .stated = "1 transfer", .fixed = kWrite,
         .run = [](World &w) { (void)RQ57_SetSlaveAddr(&w.dev, RQ57_DEFAULT_I2C_ADDR); }});
    add({.name = "RQ57_set_vcsel", .stated = "TOF read-modify-write", .fixed = kTofRead + kTofWrite, .run = [](World &w) { (void)RQ57_set_vcsel(&w.dev); }});
    add({.name = "RQ57_reset_vcsel", .stated = "TOF read-modify-write", .fixed = kTofRead + kTofWrite, .run = [](World &w) { (void)RQ57_reset_vcsel(&w.dev); }});
    add({.name = "RQ57_LowPowerMode", .stated = "1 transfer", .fixed = kWrite, .run = [](World &w) { (void)RQ57_LowPowerMode(&w.dev); }});
    add({.name = "RQ57_SleepModePreSetup", .stated = "read-modify-write", .fixed = kRmw, .run = [](World &w) { RQ57_SleepModePreSetup(&w.dev); }});
    add({.name = "RQ57_WakeupSetup", .stated = "read-modify-write + TOF write", .fixed = kRmw + kTofWrite,
         .run = [](World &w) { RQ57_WakeupSetup(&w.dev); }});

    // ---- measurement control
    add({.name = "RQ57_StartMeasurement", .stated = "read-modify-write", .fixed = kStart, .run = [](World &w) { (void)RQ57_StartMeasurement(&w.dev); }});
    add({.name = "RQ57_StopMeasurement", .stated = "read-modify-write", .fixed = kRmw, .run = [](World &w) { (void)RQ57_StopMeasurement(&w.dev); }});
    // Passes the record's own range_mode back, so the driver sees no change and the expected
    // traffic is zero.
    add({.name = "RQ57_SetRangeMode (unchanged)", .stated = "no bus traffic", .fixed = kNothing,
         .run = [](World &w) { (void)RQ57_SetRangeMode(&w.dev, w.dev.range_mode); }});
    // The World starts in single-shot mode to make this a real change. Going to continuous costs
    // the mode write and a start.
    add({.name = "RQ57_SetRangeMode (to continuous)", .stated = "", .fixed = kWrite + kStart, .continuous = false,
         .run = [](World &w) { (void)RQ57_SetRangeMode(&w.dev, RQ57_RANGE_CONTINUOUS | RQ57_RANGE_MODE_BIT1); }});
    // Starts from the default continuous World. Leaving continuous mode needs the mode write
    // alone, with no start, which is the difference from the row above.
    add({.name = "RQ57_SetRangeMode (to single-shot)", .stated = "", .fixed = kWrite,
         .run = [](World &w) { (void)RQ57_SetRangeMode(&w.dev, RQ57_RANGE_MODE_BIT1); }});
    add({.name = "RQ57_GetRangeMode", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &w) { (void)RQ57_GetRangeMode(&w.dev); }});
    add({.name = "RQ57_SetSampleMode", .stated = "4 TOF writes", .fixed = kSampleModeSet, .run = [](World &w) { (void)RQ57_SetSampleMode(&w.dev, 0); }});
    // The floor allows for one poll that finds the buffer ready. The table shows the retries
    // counted in the trace in a column of their own.
    add({.name = "RQ57_WaitDistAmpBufReady", .stated = "polls", .fixed = kRead, .run = [](World &w) { (void)RQ57_WaitDistAmpBufReady(&w.dev); }});
    add({.name = "RQ57_ClearBufValidFlag", .stated = "read-modify-write", .fixed = kRmw, .run = [](World &w) { (void)RQ57_ClearBufValidFlag(&w.dev); }});
    add({.name = "RQ57_GetRangingData (continuous)", .stated = "polls + 6 transfers", .fixed = kSample, .run = [](World &w) {
             RQ57_RangingData_t d;
             (void)RQ57_GetRangingData(&w.dev, &d);
         }});
    // States two transfers more than the continuous row, which is the size of one
    // read-modify-write.
    add({.name = "RQ57_GetRangingData (single-shot)", .stated = "polls + 8 transfers", .fixed = kSingleShotSample,
         .continuous = false, .run = [](World &w) {
             RQ57_RangingData_t d;
             (void)RQ57_GetRangingData(&w.dev, &d);
         }});
    add({.name = "RQ57_Set2dMode", .stated = "2 TOF writes", .fixed = kSet2dMode, .run = [](World &w) { (void)RQ57_Set2dMode(&w.dev); }});
    add({.name = "RQ57_Set3dMode", .stated = "2 TOF writes, 1 ms", .fixed = kSet3dMode, .run = [](World &w) { (void)RQ57_Set3dMode(&w.dev); }});
    add({.name = "RQ57_Set2dExp (changed)", .stated = "3 TOF writes", .fixed = kTof24Write, .run = [](World &w) { (void)RQ57_Set2dExp(&w.dev, 5); }});
    // prepare sets the same value once, so the measured call finds the record already at 1 and has
    // nothing to write. The row above uses 5 to force the three TOF writes.
    add({.name = "RQ57_Set2dExp (unchanged)", .stated = "no bus traffic", .fixed = kNothing,
         .prepare = [](World &w) { (void)RQ57_Set2dExp(&w.dev, 1); }, .run = [](World &w) { (void)RQ57_Set2dExp(&w.dev, 1); }});
    // The cost of an exposure change depends on whether the sensor is measuring. This row runs on
    // the measuring World, and the next one stops it in prepare, outside the measured slice.
    add({.name = "RQ57_Set3dExp (measuring)", .stated = "", .fixed = set3dexp_cost(true), .run = [](World &w) { (void)RQ57_Set3dExp(&w.dev, 1000); }});
    add({.name = "RQ57_Set3dExp (stopped)", .stated = "", .fixed = set3dexp_cost(false),
         .prepare = [](World &w) { (void)RQ57_StopMeasurement(&w.dev); }, .run = [](World &w) { (void)RQ57_Set3dExp(&w.dev, 1000); }});
    // The first capture also has to bring the 2D exposure to its value, hence the extra
    // kTof24Write. The next row makes one capture in prepare and so measures a second one without
    // that write.
    add({.name = "RQ57_GetGrayData (first)", .stated = "", .fixed = gray_cost(true) + kTof24Write,
         .run = [](World &w) { (void)RQ57_GetGrayData(&w.dev, &word); }});
    add({.name = "RQ57_GetGrayData (2D exposure already 1)", .stated = "no 2D exposure writes", .fixed = gray_cost(true),
         .prepare = [](World &w) { (void)RQ57_GetGrayData(&w.dev, &word); }, .run = [](World &w) { (void)RQ57_GetGrayData(&w.dev, &word); }});
    add({.name = "RQ57_SetMaxMeasurementTimingBudgetMS", .stated = "no bus traffic", .fixed = kNothing,
         .run = [](World &w) { (void)RQ57_SetMaxMeasurementTimingBudgetMS(&w.dev, 200); }});
    add({.name = "RQ57_SetMaxExpValUS", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &w) { (void)RQ57_SetMaxExpValUS(&w.dev, 8000); }});
    add({.name = "RQ57_GetMaxExpValUS", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &w) { (void)RQ57_GetMaxExpValUS(&w.dev); }});
    add({.name = "RQ57_SetAmpTh", .stated = "1 halfword write", .fixed = kHalfWrite, .run = [](World &w) { (void)RQ57_SetAmpTh(&w.dev, 30); }});
    add({.name = "RQ57_GetCurrentExp", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &w) { (void)RQ57_GetCurrentExp(&w.dev); }});
    add({.name = "RQ57_GetCurentFreq", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &w) { (void)RQ57_GetCurentFreq(&w.dev); }});
    add({.name = "RQ57_GetTemperatureFromRQ57", .stated = "1 halfword read", .fixed = kHalfRead,
         .run = [](World &w) { (void)RQ57_GetTemperatureFromRQ57(&w.dev, &word); }});

    // ---- auto-exposure
    add({.name = "AE_algo_func (no gray capture due)", .stated = "no bus traffic", .fixed = kNothing,
         .prepare = [](World &w) { settle_auto_exposure(w, kDist800); }, .run = [](World &w) {
             // kAeTarget is passed both as the measured amplitude and as the target, so the
             // deviation is zero and the call has no reason to change the exposure.
             uint16_t p = 0;
             (void)AE_algo_func(&w.dev, kDist800, kAeTarget, kAeTarget, kAeTolerance, w.dev.exp3d_us, &p);
         }});
    // fixed is empty although the call reaches the bus: the gray capture and a possible 2D
    // exposure write are recognised in the trace and enter the floor through kinds.
    add({.name = "AE_algo_func (gray capture due)", .stated = "1 gray capture in 31", .fixed = kNothing,
         .kinds = kGrays | kExp2d, .prepare = [](World &w) {
             settle_auto_exposure(w, kDist800);
             // Must come after settle_auto_exposure, which clears the counter. Counting from 0 to
             // 30 takes 31 values, which matches the stated one capture in 31.
             rq57::module_state.ae.gray_count = 30;
         },
         .run = [](World &w) {
             uint16_t p = 0;
             (void)AE_algo_func(&w.dev, kDist800, kAeTarget, kAeTarget, kAeTolerance, w.dev.exp3d_us, &p);
         }});
    add({.name = "AE_MainFunc (steady)", .stated = "no bus traffic", .fixed = kNothing,
         .prepare = [](World &w) { settle_auto_exposure(w, kDist800); },
         .run = [](World &w) { (void)AE_MainFunc(&w.dev, kDist800, kAeTarget, kAeTarget, kAeTolerance); }});
    add({.name = "AE_MainFunc (gray capture due)", .stated = "1 gray capture in 31", .fixed = kNothing,
         .kinds = kGrays | kExp2d, .prepare = [](World &w) {
             settle_auto_exposure(w, kDist800);
             rq57::module_state.ae.gray_count = 30;
         },
         .run = [](World &w) { (void)AE_MainFunc(&w.dev, kDist800, kAeTarget, kAeTarget, kAeTolerance); }});
    // An amplitude of 300 instead of kAeTarget makes the loop act, and the floor allows one
    // exposure change on a measuring sensor for it.
    add({.name = "AE_MainFunc (applies an exposure)", .stated = "a write only when applying", .fixed = set3dexp_cost(true),
         .prepare = [](World &w) { settle_auto_exposure(w, kDist800); },
         .run = [](World &w) { (void)AE_MainFunc(&w.dev, kDist800, 300, kAeTarget, kAeTolerance); }});
    // The number of samples until the exposure settles is not known beforehand, so the floor is
    // built entirely from the events in the trace.
    add({.name = "auto_set_exp(1000)", .stated = "samples until settled", .fixed = kNothing, .kinds = kSamples | kAutoExposure,
         .run = [](World &w) { (void)auto_set_exp(&w.dev, 1000); }});
    add({.name = "RQ57_SetAeFlag", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &w) { RQ57_SetAeFlag(&w.dev, 1); }});
    add({.name = "RQ57_GetAeStatus", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &w) { (void)RQ57_GetAeStatus(&w.dev); }});

    // ---- crosstalk
    add({.name = "XTalk_Calibration", .stated = "1 exposure write, 12 started samples, 2 x 5 ms",
         .fixed = set3dexp_cost(true) + 12 * (kStart + kSample) + 2 * ms(5),
         .run = [](World &w) { (void)XTalk_Calibration(&w.dev); }});
    add({.name = "XTalk_Correction", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &w) {
             RQ57_RangingData_t d{kDist800, 1500};
             XTalk_Correction(&w.dev, &d);
         }});
    add({.name = "XTalk_Main", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &w) {
             // Local copies are needed because the function takes both values by pointer.
             uint16_t d = kDist800, a = 1500;
             XTalk_Main(&w.dev, &d, &a);
         }});
    add({.name = "XTalk_Dist2Phase, XTalk_Phase2Dist", .stated = "no bus traffic", .fixed = kNothing,
         .run = [](World &) { (void)XTalk_Phase2Dist(XTalk_Dist2Phase(kDist800)); }});
    add({.name = "RQ57_SetXTalkFlag, RQ57_GetXtStatus, RQ57_GetXtAmpVal", .stated = "no bus traffic", .fixed = kNothing,
         .run = [](World &w) {
             RQ57_SetXTalkFlag(&w.dev, 1);
             (void)RQ57_GetXtStatus(&w.dev);
             (void)RQ57_GetXtAmpVal(&w.dev);
         }});

    // ---- bad pixels, DRNU and step-LSB calibration
    add({.name = "Read_DCS", .stated = "2 + 4 x (polls + 26) transfers", .fixed = kReadDcs,
         .run = [](World &w) { (void)Read_DCS(&w.dev, buf, samples); }});
    // Its floor is that of Read_DCS plus one halfword write, so extra traffic inside Read_DCS
    // shows up in both rows.
    add({.name = "RQ57_FindBadPixel", .stated = "2 + 4 x (polls + 26) transfers + halfword write", .fixed = kFindBadPixel,
         .run = [](World &w) { (void)RQ57_FindBadPixel(&w.dev); }});
    add({.name = "find_max_val, power", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &) {
             uint16_t v[2] = {1, 2}, m = 0;
             find_max_val(v, 2, &m);
             (void)power(2, 15);
         }});
    add({.name = "rq57_dll_step", .stated = "TOF read, TOF write, 2 x 10 ms", .fixed = kDllStep, .run = [](World &w) { (void)rq57_dll_step(&w.dev, 3); }});
    // The stated time for a sweep works out as 16 x (20 + 1 + 160) ms = 2896 ms, about 2.9 s. The
    // number of sweeps depends on the run, so they are counted from the trace and not included in
    // fixed. The scene places the target at 150 mm to match the distance being calibrated.
    add({.name = "RQ57_Calibration (DRNU, 150 mm)",
         .stated = "per sweep >= 16 x (20 ms + 1 ms + 32 x 5 ms) = 2.9 s, + samples, 100 ms, auto-exposure",
         // Preparation (range mode 0 without start, three halfword writes),
         // 100 ms, detection, TOF 0x88 bit 7, the final DLL step, range mode
         // back to continuous (write + start); samples, auto-exposure, sweeps
         // and the block transfer as the run needed them.
         .fixed = kWrite + 3 * kHalfWrite + ms(100) + kFindBadPixel + kTofRead + kTofWrite + kDllStep + kWrite + kStart,
         .kinds = kSamples | kAutoExposure | kSweepSteps | kCalibTransfers, .sample = kSingleShotSample,
         .scene = "distance=150", .run = [](World &w) { (void)RQ57_Calibration(&w.dev); }});
    add({.name = "RQ57_RenewDRNU, polyfit", .stated = "no bus traffic", .fixed = kNothing, .run = [](World &) {
             const uint16_t v[16] = {100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650, 700, 750, 800, 850};
             (void)RQ57_RenewDRNU(v, 16);
         }});
    // With the stated formula, two iterations would take 15 + 10 x 2 = 35 samples. The real number
    // comes from the trace, and each sample is priced as single-shot because the range mode is 2
    // while the calibration runs.
    add({.name = "RQ57_SteplsbCalibration (800 mm)", .stated = "15 + 10 x iterations samples",
         // Range mode 2 (single-shot: no start), back to 3 (write + start).
         .fixed = kWrite + kWrite + kStart, .kinds = kSamples | kAutoExposure | kCalibTransfers,
         .sample = kSingleShotSample, .run = [](World &w) { (void)RQ57_SteplsbCalibration(&w.dev); }});

    // ---- math helpers and temperature
    add({.name = "ZK_fabs, ZK_eval_poly, ZK_atan, ZK_atan2, ZK_sin, ZK_cos, BubbleSort, zk_abs_sub",
         .stated = "no bus traffic", .fixed = kNothing, .run = [](World &) {
             // Two coefficients go with the degree of 1 passed to ZK_eval_poly; a higher degree
             // would need a longer array.
             const double c[2] = {1.0, 2.0};
             uint16_t v[3] = {3, 1, 2};
             (void)ZK_fabs(ZK_eval_poly(ZK_atan2(ZK_sin(1.0), ZK_cos(1.0)) + ZK_atan(0.5), c, 1));
             BubbleSort(v, 3);
             (void)zk_abs_sub(v[0], v[2]);
         }});
    add({.name = "RQ57_temperature", .stated = ">= 14 ms + 2 TOF writes + 6 TOF reads", .fixed = kTemperature,
         .run = [](World &w) { (void)RQ57_temperature(&w.dev, &word); }});

    // ---- the bridge's ranging path (without JNI)
    add({.name = "rq57host::take_sample (continuous)", .stated = "polls + 6 transfers", .fixed = kSample,
         .kinds = kAutoExposure, .run = [](World &w) { (void)w.sample(); },
         .extra = [](World &w) { return w.paused() ? ms(5) : kNothing; }});
    // Whether this sample paused is known only after the run, so extra asks the World then and
    // adds 5 ms if it did. The sample itself is in fixed, and an exposure change comes in through
    // kinds.
    add({.name = "rq57host::take_sample (single-shot)", .stated = "polls + 8 transfers", .fixed = kSingleShotSample,
         .kinds = kAutoExposure, .continuous = false, .run = [](World &w) { (void)w.sample(); },
         .extra = [](World &w) { return w.paused() ? ms(5) : kNothing; }});
    return ops;
}

// op points into the vector that main owns, so that vector must outlive the results and must not
// grow while they exist. The trace slice is a copy because the sensor it came from is destroyed
// when measure() returns.
struct Result {
    const Op *op;
    Cost got;
    Cost floor;
    Events events;
    std::vector<rq57sim::TraceEntry> slice;
};

Result measure(const Op &op) {
    // Every operation gets its own sensor, and the auto-exposure state of a
    // settled stream (no gray capture due, probe done) unless it says otherwise.
    World w(op.scene, op.continuous, op.bring_up);
    // The module state is global, so without this reset a gray_count of 30 left by an earlier
    // operation could add a gray capture to this one.
    rq57::module_state.ae.gray_count = 0;
    rq57::module_state.ae.step = 4;
    // Runs before begin is taken, which keeps the traffic of the preparation out of the count.
    op.prepare(w);
    // A reference to the live trace, which grows while the operation runs. Positions are kept as
    // indexes because growth can invalidate iterators.
    const auto &trace = w.sensor.trace();
    const size_t begin = trace.size();
    op.run(w);
    const size_t end = trace.size();
    Result r{&op, measured(trace, begin, end), kNothing, scan(trace, begin, end), {}};
    // op.extra is called here, after the run, since it may depend on what happened. got was taken
    // from the trace independently of the floor, so comparing the two is a real test.
    r.floor = floor_of(op.fixed + op.extra(w), r.events, op.kinds, op.sample);
    r.slice.assign(trace.begin() + static_cast<std::ptrdiff_t>(begin), trace.begin() + static_cast<std::ptrdiff_t>(end));
    return r;
}

// Whole milliseconds print without decimals and the rest with two: 5000 gives "5", 2500 gives
// "2.50" and 130 gives "0.13".
std::string fmt_ms(uint64_t us) {
    char b[32];
    if (us % 1000 == 0)
        std::snprintf(b, sizeof b, "%" PRIu64, us / 1000);
    else
        std::snprintf(b, sizeof b, "%.2f", static_cast<double>(us) / 1000.0);
    return b;
}

std::string excess(const Result &r) {
    if (r.got == r.floor) return "0";
    char b[96];
    // The counts are unsigned, so they are cast before subtracting; a run below its floor would
    // otherwise wrap to a huge number. Seven reads against a floor of six, with the rest equal,
    // print as "**+1 R, +0 W, +0.00 ms**".
    std::snprintf(b, sizeof b, "**%+" PRId64 " R, %+" PRId64 " W, %+.2f ms**",
                  static_cast<int64_t>(r.got.reads) - static_cast<int64_t>(r.floor.reads),
                  static_cast<int64_t>(r.got.writes) - static_cast<int64_t>(r.floor.writes),
                  (static_cast<double>(r.got.wait_us) - static_cast<double>(r.floor.wait_us)) / 1000.0);
    return b;
}

void print_table(const std::vector<Result> &results) {
    std::printf("| operation | reads | writes | waits (ms) | floor: transfers | floor: waits (ms) | excess | "
                "sensor-paced polls | with the bridge's transport (ms) | stated floor |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---|---:|---:|---|\n");
    for (const Result &r : results) {
        // The transport sleeps 1 ms after every read.
        const uint64_t bridge_us = r.got.wait_us + r.got.reads * 1000u;
        // The strings from fmt_ms and excess are temporaries that live until the end of this
        // statement, so their c_str() pointers stay valid during the call. An operation with six
        // reads and no waits shows 6 ms in the transport column.
        std::printf("| `%s` | %" PRIu64 " | %" PRIu64 " | %s | %" PRIu64 " | %s | %s | %" PRIu64 " | %s | %s |\n", r.op->name,
                    r.got.reads, r.got.writes, fmt_ms(r.got.wait_us).c_str(), r.floor.transfers(),
                    fmt_ms(r.floor.wait_us).c_str(), excess(r).c_str(), r.events.retries, fmt_ms(bridge_us).c_str(),
                    r.op->stated);
    }
}

void print_trace(const Result &r) {
    // Goes to stderr, so stdout holds just the summary line in check mode.
    std::fprintf(stderr, "rq57_opcost: %s: got %" PRIu64 " R %" PRIu64 " W %s ms, floor %" PRIu64 " R %" PRIu64
                         " W %s ms\n",
                 r.op->name, r.got.reads, r.got.writes, fmt_ms(r.got.wait_us).c_str(), r.floor.reads, r.floor.writes,
                 fmt_ms(r.floor.wait_us).c_str());
    // Long calibrations can leave very long traces, so printing stops after 120 entries and the
    // line below reports how many were left out.
    constexpr size_t kMaxLines = 120;
    for (size_t i = 0; i < r.slice.size() && i < kMaxLines; ++i)
        std::fprintf(stderr, "  %s\n", rq57sim::format_trace_entry(r.slice[i]).c_str());
    if (r.slice.size() > kMaxLines) std::fprintf(stderr, "  ... %zu more\n", r.slice.size() - kMaxLines);
}

}  // namespace

int main(int argc, char **argv) {
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    // Kept in a named vector for the whole of main because every Result points to its Op in here.
    const std::vector<Op> ops = operations();
    std::vector<Result> results;
    results.reserve(ops.size());
    for (const Op &op : ops) results.push_back(measure(op));

    if (check) {
        unsigned off = 0;
        for (const Result &r : results)
            if (!(r.got == r.floor)) {
                // Being below the floor counts as a difference too: it means the cost model no
                // longer describes the operation.
                print_trace(r);
                ++off;
            }
        std::printf("%zu operations: %zu at their floor, %u off it\n", results.size(), results.size() - off, off);
        // The exit status lets a script fail on a changed cost without reading the output.
        return off == 0 ? 0 : 1;
    }
    print_table(results);
    std::printf("\n");
    print_bus_model();
    return 0;
}

// host.h - the application-side flows: boot probe and bring-up, one sample,
// the calibrations with their save and restore, the block in and out. The
// Android bridge, the command-line tool, the Python module, the tests, the
// benchmarks and the fuzzers all run these flows from here.
//
// Every flow returns what the bridge hands its caller (0 or a core status) and
// fills an Account: which step failed, why, and with what status. A failed
// access never becomes a reading, a frequency, a block or a success.
//
// The host layer watches the bus through the callbacks it installs (bind):
// each access goes on to the host's own callbacks unchanged, and a failed one
// is counted with its status (the transport's errno). These flows work on the
// sensor in force: one per process, like the core, unless a host drives
// several through rq57host::Sensor (sensor.h), which puts each in force in
// turn. No allocation, no exceptions, no locking: callers serialise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rq57/rq57.h"

namespace rq57host {

// ---- the account of a flow --------------------------------------------------------
enum class Step : uint8_t {
    None,
    Arguments,         // the caller's arguments (mode, length, distance)
    BootProbe,         // direct 0x20 until it reads 1
    InitDevice,        // identification, OTP, frequency
    Frequency,         // OTP byte 7 names a modulation frequency
    Config,            // programming the ranging core
    Set3dMode,
    AutoExposure,
    RangeMode,
    StartMeasurement,
    StopMeasurement,
    ReadBlock,         // the calibration values from the chip
    SendBlock,         // the calibration block to the chip
    Sample,            // one ranging sample
    TargetCheck,       // a first measurement before a calibration
    Calibration,       // the core's calibration itself
    Restore,           // putting the chip back after a failed calibration
    Verification,      // the target measured with the new block in force
    Temperature,       // the temperature word and codes
    Address,           // moving the sensor to another I2C address
};

enum class Cause : uint8_t {
    None,
    BadArgument,   // refused before any bus traffic
    BusError,      // an access failed; bus_errno holds its status
    NoBoot,        // direct 0x20 never read 1 within the probe bound
    OtpTimeout,    // the OTP stayed busy or the mailbox gave no data
    NoFrequency,   // OTP byte 7 is no valid code (detail: the code)
    PollTimeout,   // a sample, gray value or DCS phase never came
    NoDistance,    // a sample the flow needs had no distance (detail: how many)
    TargetMismatch,// the target is not where the calibration needs it (detail: mm seen)
    Core,          // the core's own failure code (status)
    Interrupted,   // the caller asked the flow to stop; the chip was put back
    SetupUnchecked,// the set-up could not be checked (detail: mm seen, or -1: no distance)
    VerifyFailed,  // the new block read the target worse or off; the old one is back
    ImplausibleBlock, // a block no calibration can produce was refused
    ReadBack,      // the chip did not hold what was written (detail: the register)
    BelowZero,     // the chip is at or below 0 degC, where the core's conversion gives 0
    AddressTaken,  // another device answers at the address asked for (detail: it)
    NotMoved,      // the sensor is not found at the new address alone (detail: address_detail)
};

// The detail of NotMoved: the new address, and where the sensor answered after the move.
constexpr int kAnswersOld = 0x100, kAnswersNew = 0x200;
constexpr int address_detail(uint8_t to, bool answers_old, bool answers_new) {
    return to | (answers_old ? kAnswersOld : 0) | (answers_new ? kAnswersNew : 0);
}

struct Account {
    Step step = Step::None;    // the first step that failed
    Cause cause = Cause::None;
    int status = 0;            // that step's core status
    int bus_errno = 0;         // the first failed access's status (errno on Linux)
    uint32_t failed_accesses = 0;
    int detail = 0;            // cause-specific: OTP code, samples without distance, mm seen

    bool ok() const { return cause == Cause::None; }
};

const char *step_name(Step step);
// One line in words, e.g. "the bus transfer failed", without the step.
const char *cause_text(Cause cause);

// ---- an account in words ---------------------------------------------------------
// Where a flow ran, for the words that name it.
struct Where {
    const char *bus = "the bus";  // "/dev/i2c-1", "the virtual RQ57"
    uint8_t addr = RQ57_DEFAULT_I2C_ADDR;
};
// Each writes one line as snprintf does (at most `size` bytes with the final
// 0) and returns the length the whole line needs; kLineSize holds any of them.
constexpr size_t kLineSize = 512;
// A core status: "the DRNU steps are too uneven (-6)", "a bus transfer failed:
// Remote I/O error (121)"; codes are OR-ed, so any other negative one is a mix.
size_t status_text(int status, char *out, size_t size);
// Why the account's step failed: "a bus transfer failed: Remote I/O error (12
// failed accesses)", "no device acknowledges at 0x29 on /dev/i2c-1 (2000
// probes: No such device or address)", "the target reads 798 mm", ...
size_t reason_text(const Account &account, const Where &where, char *out, size_t size);
// The step, then the reason: "configuration: a bus transfer failed: ...". The
// step is left out where the reason names it (the boot probe, the frequency)
// or the caller names it first (a sample, a calibration, the temperature).
size_t explain(const Account &account, const Where &where, char *out, size_t size);

// ---- binding ----------------------------------------------------------------------
// A sensor's own way to its bus, for a host that drives several: the core's
// accesses and waits with the link's context, and a probe of an address that
// costs the sensor nothing. The ports of different sensors may be used at the
// same time, each from one thread at a time.
struct Port {
    int (*write_byte)(void *context, uint8_t addr, uint8_t reg, uint8_t value);
    int (*read_byte)(void *context, uint8_t addr, uint8_t reg, uint8_t *value);
    void (*wait_us)(void *context, uint64_t us);
    // 1 when a device acknowledges at `addr`, 0 when none does, else the
    // negative errno of a bus that could not tell.
    int (*probe)(void *context, uint8_t addr);
    void *context;
};

// Installs `callbacks` behind the host's watching callbacks and resets the count
// of failed accesses. Call once per bring-up, before any flow.
void bind(const RQ57_Func_Ptr_t &callbacks);
// The same with whatever callbacks are installed in the core now (the virtual
// sensor's binding, for instance). Does nothing when the host's are installed.
void bind_installed();
// The same over a port: the core's callbacks reach `port` through the watch.
void bind_port(const Port &port);

// Every access the host sees, after it happened (for progress displays and the
// calibration checks). One observer at a time; null removes it.
struct BusEvent {
    bool write;
    uint8_t addr, reg, value;
    int status;
};
using BusObserver = void (*)(const BusEvent &event, void *context);
struct ObserverScope {
    ObserverScope(BusObserver observer, void *context);
    ~ObserverScope();  // puts the previous observer back
    ObserverScope(const ObserverScope &) = delete;
    ObserverScope &operator=(const ObserverScope &) = delete;
    BusObserver previous_observer;
    void *previous_context;
};

// A request to stop: while a StopScope lives and `*flag` is non-zero, every
// access fails at once without reaching the bus (status EINTR) and every wait
// returns at once, so that a long core operation ends promptly. The flag may
// be set by a signal handler. Scopes nest; null keeps the one in force.
struct StopScope {
    explicit StopScope(const volatile int *flag);
    ~StopScope();
    StopScope(const StopScope &) = delete;
    StopScope &operator=(const StopScope &) = delete;
    const volatile int *previous;
};
bool stop_requested();
// Failed accesses the host has seen since the last bind. Every access of
// every flow goes through the host's watch, so this is the one count.
uint32_t failed_accesses();

// Errno values after which no retry can ever succeed: the node is no I2C
// adapter, or no descriptor is open.
bool is_fatal_bus_error(int status);

// ---- the sensor's address ---------------------------------------------------------
// A 7-bit I2C address. 0x00-0x07 and 0x78-0x7F are reserved by the bus itself:
// a caller takes one of those only when its user insists (i2c-tools' force).
constexpr unsigned kMaxAddr = 0x7F;
constexpr unsigned kFirstAddr = 0x08, kLastAddr = 0x77;
constexpr bool is_reserved_addr(unsigned addr) { return addr < kFirstAddr || addr > kLastAddr; }

// ---- bring-up ---------------------------------------------------------------------
constexpr uint8_t kSensorAddr = RQ57_DEFAULT_I2C_ADDR;
constexpr uint32_t kBootProbes = 2000;
constexpr uint16_t kAeTargetAmp = 1500;
constexpr uint16_t kAeAmpTolerance = 700;
constexpr uint32_t kSentinelPauseMs = 5;

// Modes of init: 0 single-shot, 1 continuous.
bool valid_mode(int mode);

// Probes direct 0x20 until it reads 1: read, wait 1 ms, test, at most 2000
// times. Stops at once on an error no retry can mend. 0, or -1 (NoBoot/BusError).
int probe_boot(RQ57_Dev_t &dev, Account &account);

// The bridge's init after the bus is chosen and bound: i2c_addr 0x55, boot
// probe, RQ57_InitDevice, the frequency check, RQ57_config, 3D mode,
// auto-exposure on, range mode `mode | 2` (continuous measurement started also
// when the mode was set already), the calibration values from the chip.
// 0, or -1 when the mode is invalid (no bus traffic) or any step failed.
// `addr` is the sensor's 7-bit address (the bridge always uses 0x55).
int bring_up(RQ57_Dev_t &dev, int mode, Account &account, uint8_t addr = kSensorAddr);

// Starts or stops measurement: the core's status.
int start_measurement(RQ57_Dev_t &dev, Account &account);
int stop_measurement(RQ57_Dev_t &dev, Account &account);

// ---- the sensor as the host set it ------------------------------------------------
// The host keeps what it set the sensor to: measuring or not, the range mode,
// 3D mode, the sample mode, the 2D and 3D exposures, the block in force and
// the ranging core's TOF 0x88/0x89. After an access that failed, a flow that
// timed out or one that was stopped, the chip is in doubt until put_back has
// written that state again and read it back. Every flow that uses the chip's
// settings puts it back first; healthy traffic never includes a put-back.
bool sensor_in_doubt();
// Puts the chip back when it is in doubt, with no bus traffic otherwise: at
// most kPutBackTries attempts, each ending at its first failure. 0, or the
// last attempt's status, with its failure in `account` (step Restore) unless
// the account holds an earlier one. After the last failed attempt the sensor
// needs a new init (bring_up): until then the flows refuse without bus
// traffic, with the put-back's failure as their account.
constexpr unsigned kPutBackTries = 3;
int put_back(RQ57_Dev_t &dev, Account &account);
bool needs_init();
const char *needs_init_text();  // for a message: "the sensor could not be put back ..."

// ---- one sample -------------------------------------------------------------------
enum class SampleStatus : uint8_t {
    Ok,           // dist_mm is the distance
    NoTarget,     // 65300: signal too weak
    Saturated,    // 65500
    BeyondRange,  // a raw distance past one modulation period: dist_mm is not the distance
    Failed,       // the sample could not be read; account says why
};
const char *sample_status_name(SampleStatus status);  // "ok", "no_target", ...
// What a reading shows a person: the status's name, or for a failed one its
// cause: "bus_error", "timeout" (no sample came), else "failed".
const char *reading_status_name(SampleStatus status, Cause cause);

struct Sample {
    SampleStatus status = SampleStatus::Failed;
    uint16_t dist = RQ57_DIST_NO_TARGET;  // what the bridge hands on: mm, or 65300 / 65500
    uint16_t raw = RQ57_DIST_NO_TARGET;   // raw phase distance after correction
    uint16_t amp = 0;                     // after crosstalk correction; 0 when failed
    uint16_t exp_us = 0;                  // 3D exposure in force after auto-exposure
    Account account;                      // Sample step when failed; AutoExposure when only it failed

    bool has_distance() const { return status == SampleStatus::Ok; }
};

// The bridge corrects every sample for crosstalk, whatever the record's flag
// says; a host that makes the correction switchable follows the flag.
enum class Xtalk : uint8_t { Always, AsFlag };

// RQ57_GetRangingData, XTalk_Main, AE_MainFunc (1500/700) when auto-exposure is
// on, millimetres. A sample whose reading failed skips the corrections and
// carries 65300, amplitude 0 and the current exposure. Samples without a
// distance wait 5 ms, which paces a caller polling in a loop.
Sample take_sample(RQ57_Dev_t &dev, Xtalk xtalk = Xtalk::Always);

// ---- a stream of readings ---------------------------------------------------------
// A stream of readings gives up when the sensor is gone: this many samples in
// a row failed. Readings without a distance (too weak, saturated) are no
// failure, and one good sample starts the count again.
constexpr unsigned kGoneAfterFailures = 3;

class StreamWatch {
public:
    // Enters the next reading; false once the stream should end.
    bool keep_going(const Sample &sample);
    // The last failed sample's account once the stream gave up; ok() before.
    const Account &gone() const { return gone_; }

private:
    unsigned failed_in_a_row_ = 0;
    Account gone_;
};
// Why the stream ended: "the sensor stopped answering: 3 samples in a row
// failed: a bus transfer failed: ...", written as explain() writes.
size_t stream_end_text(const Account &gone, const Where &where, char *out, size_t size);

// ---- temperature ------------------------------------------------------------------
struct Temperature {
    uint16_t word = 0;    // the chip temperature word, direct 0x47
    uint16_t tenths = 0;  // tenths of a degree Celsius, from the TOF temperature codes
};
// Reads the word, then the codes. A failed access or status fails it (step
// Temperature) and leaves `out` as it was.
int read_temperature(RQ57_Dev_t &dev, Temperature &out, Account &account);

// ---- the calibration block --------------------------------------------------------
// setCalibData: 1 to 96 bytes, the rest of the block 0, sent to the chip.
// -1 for a bad length (block unchanged, no bus traffic), else the send's status.
int set_block(RQ57_Dev_t &dev, const uint8_t *bytes, size_t len, Account &account);
// The calibration values from the chip into the block. When a read failed the
// block is left as it was before the call and the status is non-zero. Adds to
// `account` (bring-up runs it as its last step), so a caller starts it clean.
int read_block(RQ57_Dev_t &dev, Account &account);

// ---- calibrations -----------------------------------------------------------------
enum class CalibKind : uint8_t { Drnu, Xtalk, Steplsb };

// How a run goes, as the bus shows it (for its progress).
enum class CalibPace : uint8_t {
    Sweep,    // a preparation, then `steps` DLL steps of `samples` samples each
    Samples,  // `samples` samples
    Rounds,   // `warmup` samples, then rounds of `samples`, at most `steps` of them
};

// One calibration kind, all that the host, the tool, Python and the tests
// know of it.
struct CalibDescriptor {
    CalibKind kind;
    const char *name;                 // "drnu": its word in commands and in Python
    const char *title;                // "DRNU calibration", for messages
    uint32_t default_mm;              // where the target stands unless the caller says
    bool fixed_target;                // the distance is the calibration's own
    bool needs_every_distance;        // a counted sample without a distance fails the run
    int (*run)(RQ57_Dev_t *dev);      // the core's calibration
    void (*set_length)(uint32_t mm);  // hands the core the target distance; null when fixed
    CalibPace pace;
    uint16_t steps, samples, warmup;
    uint16_t discarded;               // first samples the core throws away
};
constexpr size_t kCalibKindCount = 3;
extern const CalibDescriptor kCalibKinds[kCalibKindCount];  // drnu, xtalk, steplsb
const CalibDescriptor &calib_descriptor(CalibKind kind);
const CalibDescriptor *find_calib(const char *name);  // null for no kind of that name
inline const char *calib_name(CalibKind kind) { return calib_descriptor(kind).name; }

// The distance (mm) the target must stand at: the one asked for, else the
// kind's default; a fixed target's always.
uint32_t calib_target_mm(CalibKind kind, uint32_t requested_mm);
// Refuses distances the sensor cannot measure: below kMinTargetMm or at or
// beyond the unambiguous range of the frequency (fields of 16 bits follow).
constexpr uint32_t kMinTargetMm = 20;
int check_target_arg(const RQ57_Dev_t &dev, CalibKind kind, uint32_t target_mm, Account &account);

// Where a calibration run is, read off its bus traffic.
struct CalibProgress {
    enum class Phase : uint8_t {
        Preparing,  // before the sweep (auto-exposure, bad pixels)
        Sweeping,   // DLL step `step` of the kind's `steps`
        Finishing,  // after the sweep: the checks and the block
        WarmingUp,  // the samples before the rounds
        Round,      // round `step` (from 0) of at most the kind's `steps`
        Sampling,   // sample `sample` (from 1) of the kind's `samples`
    };
    const CalibDescriptor *kind;
    Phase phase;
    unsigned step;      // Sweeping, Round
    unsigned restarts;  // Sweeping: sweeps begun again after the temperature moved
    unsigned sample;    // Sampling
    double fraction;    // of the whole run (of the longest run, for rounds), 0..1
    unsigned stage;     // changes exactly when phase, step, restarts or sample do
};
using ProgressObserver = void (*)(const CalibProgress &progress, void *context);

struct CalibOptions {
    uint32_t target_mm = 0;  // 0: the kind's default; ignored for a fixed target
    // Set (e.g. by a signal handler) while the core runs: from then on every
    // access fails at once (StopScope), the result is discarded and the chip
    // put back as after a failed run.
    const volatile int *abandon = nullptr;
    // Told of every sample and every step of the run.
    ProgressObserver progress = nullptr;
    void *progress_context = nullptr;
};

// The bridge's calibration: the core's status. The block, the range mode, the
// sample mode and the 3D exposure are saved first; when the run fails (or is
// abandoned) they go back to the chip, in 3D mode and measuring afresh, so the
// sensor ranges as before and the block is not a half-made one.
// A run that needs every distance (crosstalk) in which a counted sample had
// none fails with -2.
// The target's position is not checked here (calibrate_checked, checks.h).
int calibrate(RQ57_Dev_t &dev, CalibKind kind, const CalibOptions &options, Account &account);

}  // namespace rq57host

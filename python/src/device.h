// device.h - one RQ57 behind the Python module: the bus it sits on (i2c-dev
// or the in-process virtual sensor), its device record, and the host layer's
// flows run on it one at a time.
//
// Nothing here knows Python. Every method is called with the interpreter's
// lock released; failures come out as the exceptions below, which the module
// turns into rq57.Error, rq57.CalibrationError, OSError or ValueError.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rq57/rq57.h"
#include "rq57host/checks.h"
#include "rq57host/host.h"
#include "rq57host/scan.h"
#include "rq57host/sensor.h"
#include "rq57sim/sim.h"
#include "rq57transport/link.h"

namespace rq57py {

// A sensor or bus failure, with the host layer's account of it.
struct SensorFailure {
    bool calibration = false;   // rq57.CalibrationError rather than rq57.Error
    std::string message;        // the whole story in one line (plus transport lines)
    std::string step;           // step_name of the failed step, or empty
    std::string reason;         // cause_text, or a sentence of ours
    int status = 0;             // the core's status
    int bus_errno = 0;          // errno of the first failed access, 0 if none
    uint32_t failed_accesses = 0;
    std::vector<std::string> log;  // the transport's lines during the operation
};

// The caller's argument cannot be used (ValueError).
struct BadArgument : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The bus node cannot be opened (OSError with this errno).
struct BusOpenError {
    int err;
    std::string path;
};

// A signal handler raised while a calibration ran; the chip was put back.
// The module raises the pending Python exception (KeyboardInterrupt, ...).
struct Interrupted {};

// Told each factory step before it runs (the virtual sensor has placed its
// target already); false stops the sequence. It may throw Interrupted.
using FactoryPlace = std::function<bool(const rq57host::FactoryStep &step, size_t index)>;

// Lets the module look at pending signals from inside a long flow. Called
// every few hundred bus accesses with the interpreter's lock released; true
// when a handler raised and the flow should be abandoned.
using SignalCheck = bool (*)();

struct SampleResult {
    rq57host::SampleStatus status;
    rq57host::Cause cause;   // why a failed sample failed
    std::string reason;      // that in words; empty unless failed
    uint16_t dist_mm;        // millimetres when status is Ok
    uint16_t raw;
    uint16_t amp;
    uint16_t exp_us;
    uint64_t time_us;        // on the sensor's clock, when the sample was in
};

// A run of readings as columns, one entry per reading.
struct ReadingColumns {
    static constexpr size_t kStatusChars = 12;  // a status name, padded with zeros
    explicit ReadingColumns(size_t n)
        : dist_mm(n), no_distance(n), amp(n), exp_us(n), status(n * kStatusChars), time_s(n) {}
    std::vector<int32_t> dist_mm;      // 0 where there is no distance
    std::vector<uint8_t> no_distance;  // 1 where there is none
    std::vector<uint16_t> amp, exp_us;
    std::vector<char32_t> status;      // reading_status_name's text
    std::vector<double> time_s;        // time_us in seconds
};

struct Info {
    bool is_virtual;
    std::string where;       // "/dev/i2c-1" or "the virtual RQ57"
    uint8_t addr;
    int sdk_version;
    uint8_t fw_version[2];
    uint32_t otp_word0, otp_word8;
    uint8_t otp_byte4;
    uint8_t otp_revision[2];
    uint8_t freq_mhz;
    uint32_t unambiguous_mm;
    uint8_t range_mode;
    uint16_t exp3d_us;
    uint32_t max_exp_us;
    bool auto_exposure;
};

// What answers on /dev/i2c-<bus>, or on the bus of a virtual RQ57 looking at
// `scene` (rq57host::scan_bus), through a link of the scan's own.
std::vector<rq57host::Found> scan_bus(int bus);
std::vector<rq57host::Found> scan_sim(const std::string &scene);

class OpenClaim;

class Device {
public:
    // Brings a sensor up on /dev/i2c-<bus> through the i2c-dev transport.
    static std::unique_ptr<Device> open_bus(int bus, uint8_t addr, int mode);
    // The same on an in-process virtual RQ57 looking at `scene` (the scene syntax).
    static std::unique_ptr<Device> open_sim(const std::string &scene, uint8_t addr, int mode);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Stops measurement and closes the link. Throws SensorFailure when the
    // stop failed (the link is closed all the same).
    void close();
    bool is_open();

    // Moves the sensor to `to` (the host's checked move); it keeps the address
    // until it loses power. SensorFailure with the reason when refused.
    void change_address(uint8_t to);

    // One reading. In a stream, `watch` takes it in (rq57host::StreamWatch);
    // once the watch gives up, stream_failure() says why.
    SampleResult read(rq57host::StreamWatch *watch = nullptr);
    SensorFailure stream_failure(const rq57host::StreamWatch &watch) const;
    // n readings of a stream. Throws stream_failure once `watch` gives up, and
    // Interrupted when `signals` says a handler raised (looked at after every
    // reading on a bus, after every 1024th on the virtual sensor).
    ReadingColumns read_many(rq57host::StreamWatch &watch, size_t n, SignalCheck signals);
    // Lets `us` microseconds pass on the sensor's clock (virtual on the model).
    // On a bus, `signals` is looked at every tenth of a second: Interrupted.
    void wait_us(uint64_t us, SignalCheck signals);
    uint64_t now_us();

    std::vector<uint8_t> block();
    // A block no calibration makes is refused (BadArgument naming the field) unless `force`.
    void set_block(const std::vector<uint8_t> &bytes, bool force = false);
    // Returns the block the calibration made.
    std::vector<uint8_t> calibrate(rq57host::CalibKind kind, uint32_t target_mm, bool check_position,
                                   SignalCheck signals);
    // The host's factory sequence (rq57host::factory; box_mm, step_mm 0 for
    // the defaults); returns the block of all three steps.
    std::vector<uint8_t> factory(uint32_t box_mm, uint32_t step_mm, bool check, const FactoryPlace &place,
                                 SignalCheck signals);
    // Tenths of a degree Celsius.
    uint16_t temperature();
    Info info();

    // The virtual sensor only: KEY=VALUE pairs applied onto the scene it looks at.
    void update_scene(const std::string &text);
    std::string scene();

private:
    Device(std::unique_ptr<rq57transport::Link> link, uint8_t addr);
    std::string where() const;  // "/dev/i2c-1" or "the virtual RQ57"
    // The host layer's words about an account on this sensor's bus and address.
    using Words = size_t (*)(const rq57host::Account &, const rq57host::Where &, char *, size_t);
    std::string words(const rq57host::Account &account, Words words) const;
    SensorFailure failure(const rq57host::Account &account, const std::string &message, bool calibration = false) const;
    // "<what> failed (<step>): <reason>"
    SensorFailure failure_of(const std::string &what, const rq57host::Account &account,
                             bool calibration = false) const;
    void bring_up(int mode);
    void require_open();
    void release();  // the host Sensor, then the link
    std::vector<uint8_t> block_of_sensor();

    // One operation at a time. A second call from the thread that runs one
    // (a signal handler during a calibration) is refused instead of waiting
    // for itself.
    class Guard {
    public:
        explicit Guard(Device &d);
        ~Guard();
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        Device &d_;
    };
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    bool open_ = true;
    std::unique_ptr<OpenClaim> claim_;  // its bus address, open once in the process
    std::unique_ptr<rq57transport::Link> link_;
    std::unique_ptr<rq57host::Sensor> sensor_;  // its own lock, record and core state
    uint8_t addr_;                              // where it answers (no lock needed to name it)
};

}  // namespace rq57py

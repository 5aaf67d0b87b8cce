// model.h - what the sim's source files share: the sensor's state and the
// functions of each concern (registers, measurement, optics, DCS, temperature,
// faults). Not installed.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rq57/rq57_regs.h"
#include "rq57sim/sim.h"

namespace rq57sim {

constexpr double kPeriod = 30000.0;  // raw phase distance of one modulation period
constexpr double kPi = 3.14159265358979323846;
constexpr uint64_t kNever = UINT64_MAX;

// ---- deterministic noise -------------------------------------------------------------
// splitmix64; Gaussian-like values from the sum of four uniforms (only +, *, /, so the
// same bits on every platform).
class Rng {
public:
    explicit Rng(uint64_t seed = 1) : state_(seed) {}
    uint64_t next();
    double uniform();  // [0, 1)
    double normal();   // mean 0, variance 1, bounded to +-3.46
private:
    uint64_t state_;
};

// ---- the chip's own errors (optics.cpp) ----------------------------------------------
struct ChipErrors {
    double scale_error;            // epsilon: DLL steps (1+e) long, phases / (1+e)
    double offset_raw;             // constant phase offset
    double nonlinearity_raw;       // amplitude of the 4th-harmonic cyclic error
    std::array<double, 16> step_raw;  // per-DLL-step error
    double drift_raw_per_c;        // temperature drift, raw units per degC from 25 degC
};
ChipErrors chip_errors(const Scene &scene);

// The chip's calibration registers as the correction reads them.
struct Calibration {
    uint16_t steplsb, temp_calib, offset, amp_th, box_len, temp_coe, ct_dist, ct_amp;
    std::array<uint16_t, 10> drnu;
};

// What one frame sees.
struct FrameInput {
    double t_us;         // when the frame started
    double exposure_us;  // 3D exposure, from the TOF period count
    double integration;  // 1 in sample mode 0, 2 in sample mode 1
    unsigned dll_step;   // TOF 0x89 bits 0..3
    bool mode_3d;        // TOF 0x40/0x41 select 3D
    uint16_t temp_word;  // direct 0x47 now
    Calibration calib;
};

struct Signal {
    double amplitude;  // length of the received phasor (with crosstalk)
    double phase_raw;  // its angle as raw phase distance, [0, 30000)
};

// Where the target is at virtual time t (it may move).
double target_distance_mm(const Scene &scene, double t_us);
// The phasor at the receiver: target plus cover-glass crosstalk, minus the chip's own
// crosstalk compensation when the correction is active.
Signal received_signal(const Scene &scene, const FrameInput &in, double distance_mm);
// One distance/amplitude sample as the chip reports it (sentinels included).
void frame_sample(const Scene &scene, const FrameInput &in, Rng &rng, uint16_t *dist,
                  uint16_t *amp);
// The measured phase before the chip's correction, noise-free ([0, 30000)).
double measured_phase(const Scene &scene, const ChipErrors &err, const Signal &sig,
                      unsigned dll_step, double temperature_c);
// The chip's correction (active while Steplsb is non-zero).
double corrected_phase(double phase, unsigned dll_step, uint16_t temp_word, const Calibration &cal);
// The chip's factory calibration (its power-on calibration registers).
Calibration factory_calibration(const Scene &scene);

// ---- temperature (temperature.cpp) ---------------------------------------------------
double temperature_at(const Scene &scene, uint64_t t_us);
uint16_t temperature_word(double celsius);
// Codes A and B (24 bits each) that the host-side conversion turns into `celsius`.
void temperature_codes(double celsius, uint32_t *code_a, uint32_t *code_b);

// ---- DCS (dcs.cpp) -------------------------------------------------------------------
// The 16 pixels' samples of phase k (0..3) for a frame of the given signal.
std::array<uint16_t, 16> dcs_phase_samples(const Scene &scene, const Signal &sig, unsigned k,
                                           Rng &rng);

// ---- the sensor's state --------------------------------------------------------------
struct Sensor::Impl {
    explicit Impl(const Scene &s);

    Scene scene;
    uint64_t now = 0;
    uint64_t powered_at = 0;  // the last power-on
    std::array<uint8_t, 256> reg{};   // direct registers
    std::array<uint8_t, 256> tofr{};  // TOF registers
    std::array<uint8_t, 16> otpb{};   // OTP bytes
    uint8_t address = 0x55;

    std::vector<TraceEntry> trace;
    bool tracing = true;
    Sensor::TraceSink trace_sink = nullptr;  // null: entries go into `trace`
    void *trace_context = nullptr;
    uint64_t n_reads = 0, n_writes = 0, n_access = 0;
    std::array<uint64_t, 256> reads_of{}, writes_of{};  // accesses addressed to the sensor, by register
    Rng noise{1};
    Rng fault_rng{1};

    // mailbox: one request at a time, the latest wins
    enum class Mailbox { Idle, Tof, Otp } mailbox = Mailbox::Idle;
    uint64_t mailbox_ready = kNever;
    uint8_t mailbox_target = 0;
    uint8_t tof_write_addr = 0;
    uint64_t core_reset_until = 0;  // the ranging core ignores the mailbox meanwhile

    // measurement
    bool frame_active = false;
    bool frame_continuous = false;
    bool frame_waiting = false;  // continuous: the next frame waits until the host takes the sample
    uint64_t frame_start = 0, frame_end = kNever;
    FrameInput frame_in{};
    uint64_t gray_end = kNever;
    bool gray_pending = false;
    int dcs_phase = -1;        // phase being captured or waiting for its ack; -1 idle
    bool dcs_delivered = false;
    uint64_t dcs_ready = kNever;
    Signal dcs_signal{};

    // registers.cpp
    void power_on();
    void reset_core();
    uint8_t read_register(uint8_t r) const;
    void write_register(uint8_t r, uint8_t v);
    uint8_t read_tof(uint8_t t) const;
    Calibration calibration() const;
    uint16_t direct16(uint8_t r) const { return static_cast<uint16_t>(reg[r] | (reg[r + 1] << 8)); }
    void set_direct16(uint8_t r, uint16_t v) {
        reg[r] = static_cast<uint8_t>(v);
        reg[r + 1] = static_cast<uint8_t>(v >> 8);
    }
    bool booted() const { return !scene.never_boot && now >= powered_at + scene.boot_us; }

    // measurement.cpp
    void run_until(uint64_t t);  // processes every sensor event up to t
    bool continuing() const;  // a continuous run that goes on after this frame
    void control_written(uint8_t old_value, uint8_t value);  // direct 0x3E
    void status_written(uint8_t old_value, uint8_t value);   // direct 0x3C
    FrameInput frame_input() const;
    uint64_t frame_time_us(const FrameInput &in) const;

    // faults.cpp
    int injected_failure(uint8_t addr, uint8_t r, bool writes);  // status of the access about to happen, 0 = none
    void fill_garbage();

    void start_frame(bool continuous);
    void finish_frame();
    void finish_gray();
    void deliver_dcs_phase();

    void record(TraceEntry::Kind kind, uint8_t addr, uint8_t r, uint8_t v, int status,
                uint64_t wait_us);
};

// The mailbox answers the request in flight (registers.cpp).
void mailbox_answer(Sensor::Impl &m);

}  // namespace rq57sim

// measurement.cpp - the measurement engine: frames, the buffer-valid handshake, gray
// captures and DCS frames, on virtual time.
//
// Frame time (the sensor's timing budget): k (4 E' + 10000) + 3000 us, with k = 4 when
// range-mode bit 1 is set, else 1, and E' the 3D exposure (TOF 0x70..0x72 periods /
// MHz) times 2 in sample mode 1. A frame latches its inputs when it starts.
// - Single-shot (0x3D bit 0 clear): a write of 0x3E with bit 0 set starts one frame
//   unless one is running; at its end the sample is latched (0x22/0x23, 0x5A/0x5B),
//   0x3C bit 0 rises and the chip clears 0x3E bit 0.
// - Continuous (0x3D bit 0 set when the run bit is set): each frame raises 0x3C bit 0
//   and the next one starts when the host clears it (the buffer-valid handshake), so
//   an exposure written before the clear applies to the next sample. Clearing 0x3E
//   bit 0 stops at once; clearing 0x3D bit 0 stops after the frame in progress.
// - Gray: 0x3E bit 2 starts a capture of 2000 us + 4 us per 2D exposure unit; then the
//   gray value is in 0x4D/0x4E, 0x3C bit 2 rises and the chip clears 0x3E bit 2.
//   Gray = 64 + 150 x ambient[klux] x 2D exposure, at most 4095.
// - DCS: 0x3E bit 1 captures one frame's phasor; each of the four phases is ready
//   E' + 500 us after the request or the host's acknowledgement (clearing 0x3C bit 1),
//   announced by 0x3C bit 1 with its 24 bytes in 0x24..0x3B. After the fourth
//   acknowledgement the chip clears 0x3E bit 1.
// The host clears status bits by writing 0x3C; the chip only ever sets them.
#include <algorithm>
#include <cmath>

#include "model.h"

namespace rq57sim {
namespace {

constexpr uint64_t kGrayBaseUs = 2000;
constexpr uint64_t kDcsBaseUs = 500;

uint32_t exp2d_units(const std::array<uint8_t, 256> &t) {
    const uint32_t x4 = t[RQ57_TOF_EXP2D_0] | (t[RQ57_TOF_EXP2D_1] << 8) | (t[RQ57_TOF_EXP2D_2] << 16);
    return x4 / 4;
}

uint64_t dcs_phase_us(const FrameInput &in) {
    return static_cast<uint64_t>(std::llround(in.exposure_us * in.integration)) + kDcsBaseUs;
}

}  // namespace

FrameInput Sensor::Impl::frame_input() const {
    FrameInput in{};
    const uint32_t periods = (tofr[RQ57_TOF_EXP3D_2] << 16) | (tofr[RQ57_TOF_EXP3D_1] << 8) |
                             tofr[RQ57_TOF_EXP3D_0];
    in.t_us = static_cast<double>(now);
    in.exposure_us = static_cast<double>(periods) / scene.freq_mhz;
    in.integration = tofr[RQ57_TOF_SAMPLE_0D] == 0x18 ? 2.0 : 1.0;
    in.dll_step = tofr[RQ57_TOF_DLL_STEP] & 0x0Fu;
    in.mode_3d = (tofr[RQ57_TOF_MODE_SEL0] & 1u) && !(tofr[RQ57_TOF_MODE_SEL1] & 1u);
    in.temp_word = temperature_word(temperature_at(scene, now));
    in.calib = calibration();
    return in;
}

uint64_t Sensor::Impl::frame_time_us(const FrameInput &in) const {
    const double k = (reg[RQ57_REG_RANGE_MODE] & RQ57_RANGE_MODE_BIT1) ? 4.0 : 1.0;
    return static_cast<uint64_t>(std::llround(k * (4.0 * in.exposure_us * in.integration + 10000.0) + 3000.0));
}

void Sensor::Impl::start_frame(bool continuous) {
    frame_in = frame_input();
    frame_active = true;
    frame_continuous = continuous;
    frame_start = now;
    frame_end = now + frame_time_us(frame_in);
}

void Sensor::Impl::finish_frame() {
    uint16_t dist = 0, amp = 0;
    frame_sample(scene, frame_in, noise, &dist, &amp);
    set_direct16(RQ57_REG_DIST, dist);
    set_direct16(RQ57_REG_AMP, amp);
    if (!scene.buf_never) reg[RQ57_REG_MEAS_STATUS] |= RQ57_MEAS_BUF_VALID;
    frame_active = false;
    frame_end = kNever;
    if (continuing()) {
        // The next frame starts when the host has taken this sample, so a change the
        // host makes before it clears the flag applies to the very next sample.
        frame_waiting = true;
        return;
    }
    reg[RQ57_REG_MEAS_CTRL] &= static_cast<uint8_t>(~RQ57_MEAS_RUN);
}

void Sensor::Impl::finish_gray() {
    const double gray = std::min(4095.0, std::floor(64.0 + 150.0 * scene.ambient_klux * exp2d_units(tofr) + 0.5));
    set_direct16(RQ57_REG_GRAY, static_cast<uint16_t>(gray));
    reg[RQ57_REG_MEAS_STATUS] |= RQ57_MEAS_GRAY;
    reg[RQ57_REG_MEAS_CTRL] &= static_cast<uint8_t>(~RQ57_MEAS_GRAY);
    gray_pending = false;
    gray_end = kNever;
}

void Sensor::Impl::deliver_dcs_phase() {
    const auto samples = dcs_phase_samples(scene, dcs_signal, static_cast<unsigned>(dcs_phase), noise);
    const auto bytes = pack_dcs(samples);
    std::copy(bytes.begin(), bytes.end(), reg.begin() + RQ57_REG_DCS_DATA);
    reg[RQ57_REG_MEAS_STATUS] |= RQ57_MEAS_DCS;
    dcs_delivered = true;
    dcs_ready = kNever;
}

bool Sensor::Impl::continuing() const {
    return frame_continuous && (reg[RQ57_REG_RANGE_MODE] & RQ57_RANGE_CONTINUOUS) &&
           (reg[RQ57_REG_MEAS_CTRL] & RQ57_MEAS_RUN);
}

void Sensor::Impl::control_written(uint8_t old_value, uint8_t v) {
    // Only setting the run bit starts a frame: a read-modify-write of the other
    // request bits while a run waits for the host leaves it waiting.
    if ((v & RQ57_MEAS_RUN) && !(old_value & RQ57_MEAS_RUN) && !frame_active) {
        frame_waiting = false;
        start_frame(reg[RQ57_REG_RANGE_MODE] & RQ57_RANGE_CONTINUOUS);
    } else if (!(v & RQ57_MEAS_RUN)) {
        frame_active = false;
        frame_waiting = false;
        frame_end = kNever;
    }
    if ((v & RQ57_MEAS_GRAY) && !gray_pending) {
        gray_pending = true;
        gray_end = scene.gray_never ? kNever : now + kGrayBaseUs + 4u * exp2d_units(tofr);
    }
    if ((v & RQ57_MEAS_DCS) && dcs_phase < 0) {
        const FrameInput in = frame_input();
        dcs_signal = received_signal(scene, in, target_distance_mm(scene, in.t_us));
        dcs_phase = 0;
        dcs_delivered = false;
        dcs_ready = scene.dcs_never ? kNever : now + dcs_phase_us(in);
    }
}

void Sensor::Impl::status_written(uint8_t /*old_value*/, uint8_t v) {
    if (frame_waiting && !(v & RQ57_MEAS_BUF_VALID)) {
        frame_waiting = false;
        if (continuing()) start_frame(true);
    }
    if (dcs_phase < 0 || !dcs_delivered || (v & RQ57_MEAS_DCS)) return;
    // The host acknowledged the phase.
    dcs_delivered = false;
    if (++dcs_phase == 4) {
        dcs_phase = -1;
        reg[RQ57_REG_MEAS_CTRL] &= static_cast<uint8_t>(~RQ57_MEAS_DCS);
        return;
    }
    dcs_ready = now + dcs_phase_us(frame_input());
}

void Sensor::Impl::run_until(uint64_t t) {
    for (;;) {
        const uint64_t next = std::min({mailbox_ready, frame_active ? frame_end : kNever, gray_end, dcs_ready});
        if (next > t) break;
        now = std::max(now, next);
        if (next == mailbox_ready) mailbox_answer(*this);
        else if (frame_active && next == frame_end) finish_frame();
        else if (next == gray_end) finish_gray();
        else deliver_dcs_phase();
    }
    now = std::max(now, t);
}

}  // namespace rq57sim

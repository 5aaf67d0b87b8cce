// registers.cpp - the register file, power-on values, the TOF mailbox, the OTP, the
// ranging-core reset, the slave-address change and boot.
//
// Timing: a TOF read request (0x51) answers after `mailbox_us` (0x53 turns 1, 0x52
// holds the data); an OTP read request (0x01) keeps 0x53 at 2 for `otp_us`, then 0x53
// reads 0 and 0x52 the byte. A new request replaces the one in flight. After a reset
// of the ranging core (0x12 = 1) the core ignores the mailbox for 50 ms and its TOF
// registers are back at their power-on values. Until boot (0x20 = 1, after `boot_ms`)
// every read gives 0 and writes are dropped; the bus still acknowledges.
#include <algorithm>

#include "model.h"

namespace rq57sim {
namespace {

constexpr uint64_t kCoreResetUs = 50000;

// TOF registers at power-on and after a core reset: sample mode 0, 2D exposure 1,
// 3D mode, 3D exposure 100 us, DLL step 1.
void tof_power_on(std::array<uint8_t, 256> &t, unsigned freq_mhz) {
    t.fill(0);
    t[RQ57_TOF_SAMPLE_0D] = 0x28;
    t[RQ57_TOF_SAMPLE_0E] = 0x34;
    t[RQ57_TOF_SAMPLE_11] = 0x18;
    t[RQ57_TOF_SAMPLE_2B] = 0x26;
    t[RQ57_TOF_EXP2D_0] = 0x04;
    t[RQ57_TOF_MODE_SEL0] = 0x01;
    t[RQ57_TOF_MODE_SEL1] = 0x00;
    const uint32_t periods = 100u * freq_mhz;
    t[RQ57_TOF_EXP3D_0] = static_cast<uint8_t>(periods);
    t[RQ57_TOF_EXP3D_1] = static_cast<uint8_t>(periods >> 8);
    t[RQ57_TOF_EXP3D_2] = static_cast<uint8_t>(periods >> 16);
    t[RQ57_TOF_CORE_80] = 0x0E;
    t[RQ57_TOF_FREQ] = static_cast<uint8_t>(0x80u | (freq_mhz - 2u));
    t[RQ57_TOF_CORE_88] = 0x43;
    t[RQ57_TOF_DLL_STEP] = 0x01;
    t[RQ57_TOF_CORE_8A] = 0x9F;
    t[RQ57_TOF_VCSEL] = 0x27;
}

uint8_t frequency_code(unsigned freq_mhz) {
    switch (freq_mhz) {
    case 12: return 1;
    case 18: return 2;
    case 24: return 3;
    default: return 4;
    }
}

bool read_only(uint8_t r) {
    return r == RQ57_REG_BOOT_STATUS || r == RQ57_REG_DIST || r == RQ57_REG_DIST + 1 ||
           (r >= RQ57_REG_DCS_DATA && r < RQ57_REG_DCS_DATA + RQ57_REG_DCS_DATA_LEN) ||
           r == RQ57_REG_TEMPERATURE || r == RQ57_REG_TEMPERATURE + 1 ||
           r == RQ57_REG_FW_VERSION0 || r == RQ57_REG_FW_VERSION1 || r == RQ57_REG_GRAY ||
           r == RQ57_REG_GRAY + 1 || r == RQ57_REG_READ_DATA || r == RQ57_REG_READ_STATUS ||
           r == RQ57_REG_AMP || r == RQ57_REG_AMP + 1;
}

}  // namespace

Sensor::Impl::Impl(const Scene &s)
    : scene(s), noise(s.seed), fault_rng(s.seed ^ 0x6661756c74730000ull) {
    power_on();
}

void Sensor::Impl::power_on() {
    address = scene.addr & 0x7Fu;
    reg.fill(0);
    tof_power_on(tofr, scene.freq_mhz);

    // OTP: identification word "RQ57", byte 4, revision 1.3, frequency code, a serial
    // number from the seed, unused bytes erased.
    const uint64_t serial = scene.seed * 0x9E3779B97F4A7C15ull;
    otpb = {0x52, 0x51, 0x35, 0x37, 0x02, 0x01, 0x03, frequency_code(scene.freq_mhz),
            static_cast<uint8_t>(serial >> 56), static_cast<uint8_t>(serial >> 48),
            static_cast<uint8_t>(serial >> 40), static_cast<uint8_t>(serial >> 32),
            0xFF, 0xFF, 0xFF, 0xFF};
    if (scene.otp_blank_freq) otpb[RQ57_OTP_FREQ_CODE] = 0;

    reg[RQ57_REG_FW_VERSION0] = 0x02;
    reg[RQ57_REG_FW_VERSION1] = 0x15;
    set_direct16(RQ57_REG_EXP3D, 100);

    const Calibration f = factory_calibration(scene);
    set_direct16(RQ57_REG_STEPLSB, f.steplsb);
    set_direct16(RQ57_REG_TEMP_CALIB, f.temp_calib);
    set_direct16(RQ57_REG_TOF_BAD, 0);
    set_direct16(RQ57_REG_OFFSET, f.offset);
    set_direct16(RQ57_REG_AMP_TH, f.amp_th);
    set_direct16(RQ57_REG_BOX_LEN, f.box_len);
    set_direct16(RQ57_REG_TEMP_COE, f.temp_coe);
    set_direct16(RQ57_REG_CT_DIST, f.ct_dist);
    set_direct16(RQ57_REG_CT_AMP, f.ct_amp);
    for (unsigned i = 0; i < RQ57_REG_DRNU_ENTRIES; ++i)
        set_direct16(static_cast<uint8_t>(RQ57_REG_DRNU + 2 * i), f.drnu[i]);

    if (scene.garbage) fill_garbage();
}

void Sensor::Impl::reset_core() {
    tof_power_on(tofr, scene.freq_mhz);
    reg[RQ57_REG_MEAS_CTRL] = 0;
    reg[RQ57_REG_MEAS_STATUS] = 0;
    frame_active = false;
    frame_waiting = false;
    frame_end = kNever;
    gray_end = kNever;
    gray_pending = false;
    dcs_phase = -1;
    dcs_ready = kNever;
    mailbox = Mailbox::Idle;
    mailbox_ready = kNever;
    core_reset_until = now + kCoreResetUs;
}

Calibration Sensor::Impl::calibration() const {
    Calibration c{};
    c.steplsb = direct16(RQ57_REG_STEPLSB);
    c.temp_calib = direct16(RQ57_REG_TEMP_CALIB);
    c.offset = direct16(RQ57_REG_OFFSET);
    c.amp_th = direct16(RQ57_REG_AMP_TH);
    c.box_len = direct16(RQ57_REG_BOX_LEN);
    c.temp_coe = direct16(RQ57_REG_TEMP_COE);
    c.ct_dist = direct16(RQ57_REG_CT_DIST);
    c.ct_amp = direct16(RQ57_REG_CT_AMP);
    for (unsigned i = 0; i < RQ57_REG_DRNU_ENTRIES; ++i)
        c.drnu[i] = direct16(static_cast<uint8_t>(RQ57_REG_DRNU + 2 * i));
    return c;
}

// TOF registers as the ranging core presents them; the temperature codes are live.
uint8_t Sensor::Impl::read_tof(uint8_t t) const {
    if (t >= RQ57_TOF_TEMP_A0 && t <= RQ57_TOF_TEMP_B2) {
        uint32_t a = 0, b = 0;
        temperature_codes(temperature_at(scene, now), &a, &b);
        const unsigned i = t - RQ57_TOF_TEMP_A0;
        const uint32_t code = i < 3 ? a : b;
        return static_cast<uint8_t>(code >> (8 * (i % 3)));
    }
    return tofr[t];
}

uint8_t Sensor::Impl::read_register(uint8_t r) const {
    if (!booted()) return 0;
    switch (r) {
    case RQ57_REG_BOOT_STATUS: return 1;
    case RQ57_REG_TEMPERATURE: return static_cast<uint8_t>(temperature_word(temperature_at(scene, now)));
    case RQ57_REG_TEMPERATURE + 1:
        return static_cast<uint8_t>(temperature_word(temperature_at(scene, now)) >> 8);
    default: return reg[r];
    }
}

void Sensor::Impl::write_register(uint8_t r, uint8_t v) {
    if (!booted() || read_only(r)) return;
    const uint8_t old = reg[r];
    reg[r] = v;
    switch (r) {
    case RQ57_REG_OTP_ADDR:
        mailbox = Mailbox::Otp;
        mailbox_target = v;
        reg[RQ57_REG_READ_STATUS] = RQ57_OTP_BUSY;
        mailbox_ready = scene.otp_busy ? kNever : now + scene.otp_us;
        break;
    case RQ57_REG_SLAVE_ADDR:
        address = v & 0x7Fu;
        break;
    case RQ57_REG_TOF_RESET:
        if (v & 0x01u) reset_core();
        break;
    case RQ57_REG_MEAS_STATUS:
        status_written(old, v);
        break;
    case RQ57_REG_MEAS_CTRL:
        control_written(old, v);
        break;
    case RQ57_REG_TOF_WRITE_ADDR:
        tof_write_addr = v;
        break;
    case RQ57_REG_TOF_WRITE_DATA:
        if (now >= core_reset_until) tofr[tof_write_addr] = v;
        break;
    case RQ57_REG_TOF_READ_ADDR:
        mailbox = Mailbox::Tof;
        mailbox_target = v;
        reg[RQ57_REG_READ_STATUS] = 0;
        mailbox_ready = scene.mailbox_never ? kNever : std::max(now, core_reset_until) + scene.mailbox_us;
        break;
    default:
        break;
    }
}

// The mailbox answers (called by run_until at mailbox_ready).
void mailbox_answer(Sensor::Impl &m) {
    if (m.mailbox == Sensor::Impl::Mailbox::Tof) {
        m.reg[RQ57_REG_READ_DATA] = m.read_tof(m.mailbox_target);
        m.reg[RQ57_REG_READ_STATUS] = 1;
    } else if (m.mailbox == Sensor::Impl::Mailbox::Otp) {
        m.reg[RQ57_REG_READ_DATA] = m.mailbox_target < m.otpb.size() ? m.otpb[m.mailbox_target] : 0xFF;
        m.reg[RQ57_REG_READ_STATUS] = 0;
    }
    m.mailbox = Sensor::Impl::Mailbox::Idle;
    m.mailbox_ready = kNever;
}

}  // namespace rq57sim

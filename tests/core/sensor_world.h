// sensor_world.h - a small sensor on the scripted bus for the calibration
// tests: samples on demand, a temperature source, DCS frames delivered phase
// by phase, and every ready flag up at once (except DCS phases held back).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "scripted_bus.h"

namespace rq57test {

constexpr unsigned kDcsPixels = 16;
constexpr unsigned kDcsPhases = 4;
constexpr unsigned kDcsPhaseBytes = 24;

// Sixteen 12-bit samples of one phase into the 24 bytes the sensor sends.
inline void pack_dcs_phase(const uint16_t *px, uint8_t *out) {
    for (unsigned g = 0; g < 4; ++g) {
        const uint16_t *p = px + 4 * g;
        uint8_t *b = out + 6 * g;
        for (unsigned i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(p[i] & 0xFF);
        b[4] = static_cast<uint8_t>(((p[0] >> 8) & 0x0F) | (((p[1] >> 8) & 0x0F) << 4));
        b[5] = static_cast<uint8_t>(((p[2] >> 8) & 0x0F) | (((p[3] >> 8) & 0x0F) << 4));
    }
}

struct SensorWorld {
    ScriptedBus bus;

    // The sample behind the n-th distance read (n counts from 0); `since_dll`
    // counts the samples since the last write of the DLL step register.
    std::function<RQ57_RangingData_t(unsigned n, unsigned since_dll)> sample = [](unsigned, unsigned) {
        return RQ57_RangingData_t{3000, 1000};
    };
    // The temperature word of the n-th temperature read.
    std::function<uint16_t(unsigned n)> temperature = [](unsigned) { return uint16_t{1000}; };

    // The DCS frame the sensor sends on request: 96 raw bytes, phase k at 24 k.
    std::array<uint8_t, kDcsPhases * kDcsPhaseBytes> dcs_raw{};
    // Phases the sensor delivers before it falls silent.
    unsigned dcs_phases_ready = kDcsPhases;

    unsigned samples = 0;
    unsigned temperature_reads = 0;
    unsigned dll_writes = 0;
    unsigned since_dll = 0;
    unsigned dcs_requests = 0;

    SensorWorld() {
        bus.mailbox = true;
        bus.on_read = [this](uint8_t reg) { on_read(reg); };
        bus.on_write = [this](uint8_t reg, uint8_t v) { on_write(reg, v); };
    }

    // Gives pixel p the amplitude a (a <= 2047): D2 - D0 = 2a, D3 = D1.
    void set_pixel_amp(unsigned p, uint16_t a) {
        pixel_samples_[p] = static_cast<uint16_t>(2048 - a);
        pixel_samples_[2 * kDcsPixels + p] = static_cast<uint16_t>(2048 + a);
        pixel_samples_[kDcsPixels + p] = 2048;
        pixel_samples_[3 * kDcsPixels + p] = 2048;
        for (unsigned k = 0; k < kDcsPhases; ++k)
            pack_dcs_phase(&pixel_samples_[kDcsPixels * k], &dcs_raw[kDcsPhaseBytes * k]);
    }
    void set_pixel_amps(const std::array<uint16_t, kDcsPixels> &amps) {
        for (unsigned p = 0; p < kDcsPixels; ++p) set_pixel_amp(p, amps[p]);
    }

private:
    static void put16(ScriptedBus &bus, uint8_t reg, uint16_t v) {
        bus.regs[reg] = static_cast<uint8_t>(v & 0xFF);
        bus.regs[reg + 1] = static_cast<uint8_t>(v >> 8);
    }

    void load_phase() {
        for (unsigned i = 0; i < kDcsPhaseBytes; ++i)
            bus.regs[RQ57_REG_DCS_DATA + i] = dcs_raw[kDcsPhaseBytes * phase_ + i];
    }

    void on_read(uint8_t reg) {
        switch (reg) {
        case RQ57_REG_DIST + 1:  // the high byte is read first: a new sample
            {
                RQ57_RangingData_t s = sample(samples++, since_dll++);
                put16(bus, RQ57_REG_DIST, s.dist);
                put16(bus, RQ57_REG_AMP, s.amp);
            }
            break;
        case RQ57_REG_TEMPERATURE + 1: put16(bus, RQ57_REG_TEMPERATURE, temperature(temperature_reads++)); break;
        case RQ57_REG_MEAS_STATUS: {
            bool dcs_ready = frame_active_ && phase_ < dcs_phases_ready;
            bus.regs[reg] = static_cast<uint8_t>(RQ57_MEAS_BUF_VALID | RQ57_MEAS_GRAY | (dcs_ready ? RQ57_MEAS_DCS : 0));
            break;
        }
        default: break;
        }
    }

    void on_write(uint8_t reg, uint8_t v) {
        if (reg == RQ57_REG_MEAS_CTRL) {
            bool request = (v & RQ57_MEAS_DCS) && !(ctrl_ & RQ57_MEAS_DCS);
            ctrl_ = v;
            if (request && !frame_active_) {
                ++dcs_requests;
                frame_active_ = true;
                phase_ = 0;
                load_phase();
            }
        } else if (reg == RQ57_REG_MEAS_STATUS && frame_active_ && !(v & RQ57_MEAS_DCS)) {
            // Acknowledged: the next phase, or the end of the frame.
            if (++phase_ < kDcsPhases) load_phase();
            else frame_active_ = false;
        } else if (reg == RQ57_REG_TOF_WRITE_DATA && bus.regs[RQ57_REG_TOF_WRITE_ADDR] == RQ57_TOF_DLL_STEP) {
            ++dll_writes;
            since_dll = 0;
        }
    }

    std::array<uint16_t, kDcsPixels * kDcsPhases> pixel_samples_{};
    uint8_t ctrl_ = 0;
    bool frame_active_ = false;
    unsigned phase_ = 0;
};

}  // namespace rq57test

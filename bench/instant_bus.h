// instant_bus.h - a bus that answers at once: every handshake flag up, the
// mailbox ready at the first poll, waits that take no time. It measures the
// host's own cost of an operation without any bus or sensor time.
#pragma once

#include <cstdint>

#include "rq57/rq57.h"

namespace rq57bench {

// The hot path's sample: 800 mm at 24 MHz, an amplitude in the auto-exposure
// window, a low gray value, a calibrated crosstalk value.
constexpr uint16_t kHotDist = 3840;
constexpr uint16_t kHotAmp = 1500;
constexpr uint16_t kHotGray = 500;
constexpr uint32_t kHotXtAmpVal = 3500;

// Installs the instant callbacks and puts a sample (distance, amplitude) and
// a gray value into its registers.
void install_instant_bus(uint16_t dist, uint16_t amp, uint16_t gray);

// A brought-up record on the instant bus serving the hot path's sample: 24 MHz,
// continuous, exposure 1000 us, crosstalk calibrated, 2D exposure already 1
// (so a gray capture sets no new value).
RQ57_Dev_t make_hot_path_device();

// Auto-exposure settled on the hot path's sample: probe done, no gray capture
// due, the target where it was.
void settle_auto_exposure(RQ57_Dev_t &dev);

}  // namespace rq57bench

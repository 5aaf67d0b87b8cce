// calib_watch.h - a calibration run read off its bus traffic: its progress,
// and the counted samples that had no distance.
#pragma once

#include "watch.h"

namespace rq57host {

class CalibWatch {
public:
    CalibWatch(const CalibDescriptor &kind, ProgressObserver progress, void *context);
    CalibWatch(const CalibWatch &) = delete;
    CalibWatch &operator=(const CalibWatch &) = delete;

    // Samples past the discarded ones that failed or had no distance.
    uint32_t without_distance() const { return without_distance_; }

private:
    static void observe(const BusEvent &e, void *context);
    void on_dll_step(uint8_t value);
    void on_sample(bool has_distance);
    void tell();

    ObserverScope scope_;
    const CalibDescriptor &kind_;
    ProgressObserver progress_;
    void *context_;
    int pending_tof_reg_ = -1;  // the TOF register written to 0x4F, until its value comes
    uint8_t dist_high_ = 0;     // the distance word's high byte, read first
    uint32_t samples_ = 0, without_distance_ = 0;
    // The run so far: samples into the step (sweep) or the run, the step, restarts.
    bool sweeping_ = false, finishing_ = false;
    int step_ = -1;
    uint32_t step_samples_ = 0, restarts_ = 0, rounds_ = 0;
};

}  // namespace rq57host

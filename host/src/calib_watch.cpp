// calib_watch.cpp - a calibration's samples and steps as the bus shows them:
// a sample is over when its distance's low byte has been read (high byte
// first); a DLL step begins with a write of TOF 0x89 through the mailbox
// (the register to 0x4F, then the value to 0x50); a step-LSB round ends with
// a new Steplsb written to the chip.
#include "calib_watch.h"

#include <algorithm>

#include "rq57/rq57_regs.h"

namespace rq57host {

CalibWatch::CalibWatch(const CalibDescriptor &kind, ProgressObserver progress, void *context)
    : scope_(&CalibWatch::observe, this), kind_(kind), progress_(progress), context_(context) {}

void CalibWatch::observe(const BusEvent &e, void *context) {
    auto &w = *static_cast<CalibWatch *>(context);
    if (e.write && e.reg == RQ57_REG_TOF_WRITE_ADDR) {
        w.pending_tof_reg_ = e.value;
    } else if (e.write && e.reg == RQ57_REG_TOF_WRITE_DATA && w.pending_tof_reg_ >= 0) {
        if (w.pending_tof_reg_ == RQ57_TOF_DLL_STEP && w.kind_.pace == CalibPace::Sweep) w.on_dll_step(e.value);
        w.pending_tof_reg_ = -1;
    } else if (e.write && e.reg == RQ57_REG_STEPLSB) {
        ++w.rounds_;
    } else if (!e.write && e.reg == RQ57_REG_DIST + 1) {
        if (e.status == 0) w.dist_high_ = e.value;
    } else if (!e.write && e.reg == RQ57_REG_DIST) {
        const uint16_t dist = static_cast<uint16_t>(w.dist_high_ << 8 | (e.status == 0 ? e.value : 0));
        w.on_sample(e.status == 0 && dist < RQ57_DIST_NO_TARGET);
    }
    // Whoever watched before goes on seeing every access.
    if (w.scope_.previous_observer != nullptr) w.scope_.previous_observer(e, w.scope_.previous_context);
}

void CalibWatch::on_dll_step(uint8_t value) {
    const int next = value & 0x0F;
    if (!sweeping_)
        sweeping_ = true;
    else if (next == 0 && step_ > 0)
        ++restarts_;  // the temperature moved: the sweep begins again
    else if (next != step_ + 1)
        finishing_ = true;  // the DLL goes back to its working step
    step_ = next;
    step_samples_ = 0;
    tell();
}

void CalibWatch::on_sample(bool has_distance) {
    if (samples_++ >= kind_.discarded && !has_distance) ++without_distance_;
    ++step_samples_;
    tell();
}

void CalibWatch::tell() {
    if (progress_ == nullptr) return;
    CalibProgress p{&kind_, CalibProgress::Phase::Sampling, 0, 0, 0, 0.0, 0};
    switch (kind_.pace) {
    case CalibPace::Sweep: {
        if (!sweeping_) {
            p.phase = CalibProgress::Phase::Preparing;
            break;
        }
        if (finishing_) {
            p.phase = CalibProgress::Phase::Finishing;
            p.fraction = 1.0;
            p.stage = 1;
            break;
        }
        // The preparation counts for a twentieth of the run.
        const double within = std::min<uint32_t>(step_samples_, kind_.samples) / double(kind_.samples);
        p.phase = CalibProgress::Phase::Sweeping;
        p.step = static_cast<unsigned>(step_);
        p.restarts = restarts_;
        p.fraction = 0.05 + 0.95 * (step_ + within) / kind_.steps;
        p.stage = 2 + p.step + kind_.steps * restarts_;
        break;
    }
    case CalibPace::Samples:
        p.sample = samples_;
        p.fraction = double(samples_) / kind_.samples;
        p.stage = samples_;
        break;
    case CalibPace::Rounds: {
        const bool warming = samples_ <= kind_.warmup;
        p.phase = warming ? CalibProgress::Phase::WarmingUp : CalibProgress::Phase::Round;
        p.step = rounds_;
        p.fraction = double(samples_) / (kind_.warmup + kind_.steps * kind_.samples);
        p.stage = warming ? 0 : 1 + rounds_;
        break;
    }
    }
    progress_(p, context_);
}

}  // namespace rq57host

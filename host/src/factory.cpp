// factory.cpp - the factory sequence: DRNU, crosstalk and step-LSB in that
// order, each set-up checked and each result verified; the block from before
// the sequence goes back unless all three passed.
#include <cstring>

#include "rq57host/checks.h"
#include "watch.h"

namespace rq57host {

void factory_steps(uint32_t box_mm, uint32_t step_mm, FactoryStep (&steps)[kFactorySteps]) {
    // DRNU and step-LSB want a grey card; at the crosstalk calibration's
    // 12000 us a grey one saturates, and even a 2 % one near 800 mm.
    steps[0] = {CalibKind::Drnu, calib_target_mm(CalibKind::Drnu, box_mm), "grey (about 50 %) target", 0.5};
    steps[1] = {CalibKind::Xtalk, calib_target_mm(CalibKind::Xtalk, 0), "dark (about 1 %) target", 0.01};
    steps[2] = {CalibKind::Steplsb, calib_target_mm(CalibKind::Steplsb, step_mm), "grey (about 50 %) target", 0.5};
}

int factory(RQ57_Dev_t &dev, const FactoryOptions &options, FactoryReport &report, Account &account) {
    account = Account{};
    report = FactoryReport{};
    FactoryStep steps[kFactorySteps];
    factory_steps(options.box_mm, options.step_mm, steps);
    uint8_t before[sizeof dev.calib];
    std::memcpy(before, dev.calib, sizeof before);

    int status = 0;
    for (size_t i = 0; i < kFactorySteps && status == 0; ++i) {
        const FactoryStep &step = steps[i];
        if (options.place != nullptr && !options.place(step, i, options.context)) {
            record(account, Step::TargetCheck, Cause::Interrupted, -1, mark_bus());
            status = -1;
            break;
        }
        CheckedOptions one;
        one.target_mm = step.target_mm;
        one.check = options.check;
        one.abandon = options.abandon;
        one.progress = options.progress;
        one.checked = options.checked;
        one.context = options.context;
        status = calibrate_checked(dev, step.kind, one, report.steps[i], account);
        if (status == 0 && !account.ok()) status = -1;
        if (status == 0) ++report.passed;
        if (options.done != nullptr) options.done(step, i, report.steps[i], status, account, options.context);
    }
    if (status == 0) return 0;
    if (report.passed == 0) return status;  // the failed step put its own block back
    Account back;
    const StopHold hold;  // the blocks before go back even when asked to stop
    set_block(dev, before, sizeof before, back);
    account.failed_accesses += back.failed_accesses;
    return status;
}

}  // namespace rq57host

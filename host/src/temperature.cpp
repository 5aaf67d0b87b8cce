// temperature.cpp - the chip's temperature word and its temperature in degrees.
#include "watch.h"

namespace rq57host {

int read_temperature(RQ57_Dev_t &dev, Temperature &out, Account &account) {
    account = Account{};
    Temperature t;
    int s = 0;
    if (!run_step(account, Step::Temperature, [&] { return s = RQ57_GetTemperatureFromRQ57(&dev, &t.word); }) ||
        !run_step(account, Step::Temperature, [&] { return s = RQ57_temperature(&dev, &t.tenths); }))
        return s != 0 ? s : -1;
    // The core's conversion gives 0 for anything below +0.05 degC: a chip that
    // cold has no reading, and 0.0 would pass for one.
    if (t.tenths == 0) {
        account.step = Step::Temperature;
        account.cause = Cause::BelowZero;
        return -1;
    }
    out = t;
    return 0;
}

}  // namespace rq57host

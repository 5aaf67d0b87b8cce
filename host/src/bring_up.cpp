// bring_up.cpp - the boot probe and the bridge's init flow.
#include "rq57/rq57_regs.h"
#include "watch.h"

namespace rq57host {

bool valid_mode(int mode) { return static_cast<uint32_t>(mode) < 2u; }

int probe_boot(RQ57_Dev_t &dev, Account &account) {
    const BusMark mark = mark_bus();
    for (uint32_t i = 0; i < kBootProbes; ++i) {
        // A booting sensor may not answer yet: a failed read is probed again,
        // unless no retry can ever succeed (not an I2C adapter, no descriptor).
        const int s = RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &dev.boot_status);
        if (is_fatal_bus_error(s)) {
            record(account, Step::BootProbe, Cause::BusError, s, mark);
            return -1;
        }
        RQ57_Delay1ms(1);
        if (dev.boot_status == 1) return 0;
    }
    // Nothing ever answered: say so rather than "never booted".
    record(account, Step::BootProbe, failures_since(mark) == kBootProbes ? Cause::BusError : Cause::NoBoot, -1, mark);
    return -1;
}

namespace {

// OTP byte 7 again, to tell a blank code from an OTP that did not answer.
void explain_missing_frequency(RQ57_Dev_t &dev, Account &account) {
    uint8_t code = 0;
    const BusMark mark = mark_bus();
    const int s = RQ57_OTPReadByte(&dev, RQ57_OTP_FREQ_CODE, &code);
    if (s != 0 || failures_since(mark) != 0)
        record(account, Step::Frequency, Cause::None, s, mark);
    else
        record(account, Step::Frequency, Cause::NoFrequency, RQ57_ERR_NO_FREQ, mark, code);
}

}  // namespace

int bring_up(RQ57_Dev_t &dev, int mode, Account &account, uint8_t addr) {
    account = Account{};
    if (!valid_mode(mode)) {
        record(account, Step::Arguments, Cause::BadArgument, -1, mark_bus(), mode);
        return -1;
    }
    // Until it has gone through, nothing is known of the chip.
    keeper_forget();
    dev.i2c_addr = addr;
    if (probe_boot(dev, account) != 0) return -1;
    // Every step must go through: a sensor configured on a lost write, or a
    // frequency taken from a failed OTP read, would range wrong without a sign.
    if (!run_step(account, Step::InitDevice, [&] { return RQ57_InitDevice(&dev); })) return -1;
    if (dev.freq_mhz == 0) {
        explain_missing_frequency(dev, account);
        return -1;
    }
    if (!run_step(account, Step::Config, [&] { return RQ57_config(&dev); })) return -1;
    if (!run_step(account, Step::Set3dMode, [&] { return RQ57_Set3dMode(&dev); })) return -1;
    RQ57_SetAeFlag(&dev, 1);

    const uint8_t range_mode = static_cast<uint8_t>(static_cast<uint32_t>(mode) | RQ57_RANGE_MODE_BIT1);
    // After an earlier init in the same power cycle 0x3D still reads the mode,
    // so the setter sends nothing, while configuration has stopped measuring.
    const bool already_set = dev.range_mode == range_mode;
    if (!run_step(account, Step::RangeMode, [&] { return RQ57_SetRangeMode(&dev, range_mode); })) return -1;
    if (already_set && (range_mode & RQ57_RANGE_CONTINUOUS) &&
        !run_step(account, Step::StartMeasurement, [&] { return RQ57_StartMeasurement(&dev); }))
        return -1;
    if (read_block(dev, account) != 0) return -1;
    keeper_brought_up(range_mode & RQ57_RANGE_CONTINUOUS);
    return 0;
}

// Measuring is part of the state the host keeps: a start or stop that failed
// is put back as a whole (the chip then measures, or not, as asked).
int start_measurement(RQ57_Dev_t &dev, Account &account) {
    account = Account{};
    keeper_set_measuring(true);
    if (const int s = put_back(dev, account)) return s;
    int s = 0;
    if (run_step(account, Step::StartMeasurement, [&] { return s = RQ57_StartMeasurement(&dev); })) return 0;
    Account again;
    put_back(dev, again);
    return s != 0 ? s : -1;
}

// A sensor that needs a new init is still told to stop.
int stop_measurement(RQ57_Dev_t &dev, Account &account) {
    account = Account{};
    keeper_set_measuring(false);
    int s = 0;
    if (run_step(account, Step::StopMeasurement, [&] { return s = RQ57_StopMeasurement(&dev); })) return 0;
    Account again;
    put_back(dev, again);
    return s != 0 ? s : -1;
}

}  // namespace rq57host

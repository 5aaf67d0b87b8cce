// cmd_info.cpp - what the sensor is: identification, temperatures, OTP dump.
#include <cstdio>

#include "calib_text.h"
#include "command.h"
#include "commands.h"
#include "failure.h"
#include "rq57/rq57_regs.h"

namespace rq57tool {
namespace {

// Tests the continuous bit alone, so a mode byte without it reads as single-shot whatever its
// other bits are.
const char *range_mode_text(uint8_t mode) {
    return (mode & RQ57_RANGE_CONTINUOUS) ? "continuous" : "single-shot";
}

}  // namespace

// Prints in two stages: identification first, which needs no modulation frequency, then the values
// that depend on one. The account from bring_up is kept so that the failure can be raised between
// the two.
int cmd_info(Session &s) {
    // A blank frequency code still leaves the identification to show.
    const rq57host::Account a = bring_up(s, false, true);
    const bool up = a.ok();
    const RQ57_Dev_t &d = s.dev;
    std::printf("sensor          %s, address 0x%02x\n", s.backend.name().c_str(), d.i2c_addr);
    std::printf("library         %d\n", RQ57_GetSdkVersion());
    std::printf("firmware        %u.%u (0x%02x 0x%02x)\n", d.fw_version[0], d.fw_version[1], d.fw_version[0],
                d.fw_version[1]);
    std::printf("OTP id          0x%08x 0x%08x, byte 4 0x%02x, revision 0x%02x 0x%02x\n", d.otp_word0, d.otp_word8,
                d.otp_byte4, d.otp_revision[0], d.otp_revision[1]);
    // Must stay ahead of the lines below, which divide by freq_mhz and summarize the calibration
    // for it. Throwing after the prints keeps the identification on stdout while the command still
    // fails.
    if (!up) {
        std::printf("modulation      none: OTP frequency code %d is not 1..4\n", a.detail);
        throw failure_of(s, a);
    }
    // Integer division, with the multiplication done first so that only the final quotient loses
    // its fraction.
    std::printf("modulation      %u MHz (unambiguous range %u mm)\n", d.freq_mhz,
                RQ57_PHASE_PERIOD * 5u / d.freq_mhz);
    // The raw byte is shown too, because the text reflects just one bit of it.
    std::printf("range mode      0x%02x (%s)\n", d.range_mode, range_mode_text(d.range_mode));
    std::printf("exposure        %u us, ceiling %u us, auto-exposure %s\n", d.exp3d_us, d.max_exp_us,
                d.ae_enable ? "on" : "off");
    // No newline follows the summary here, so its text has to end its own last line.
    std::printf("calibration block from %s:\n%s", s.block_source().c_str(),
                summarize_block(block_of(d), d.freq_mhz).c_str());
    return 0;
}

int cmd_temp(Session &s) {
    bring_up(s, false);
    rq57host::Temperature t;
    rq57host::Account a;
    // The reading in t is used only once the status is 0; otherwise the account supplies the
    // cause.
    if (rq57host::read_temperature(s.dev, t, a) != 0) throw failure_of(s, a, "reading the temperature failed: ");
    std::printf("chip temperature word (direct 0x47)   %u\n", t.word);
    // The value is in tenths of a degree: 253 prints as 25.3, and 7 as 0.7.
    std::printf("temperature (TOF codes)               %u.%u C\n", t.tenths / 10u, t.tenths % 10u);
    return 0;
}

int cmd_otp(Session &s) {
    // Has to come first: the dump below takes no session argument and shows what bring-up read.
    bring_up(s, false);
    check_stdout();
    RQ57_PrintOtpCalibData();  // the library's own dump of what bring-up read
    return 0;
}

// A command with no options of its own that runs `action` on the sensor.
template <int (*action)(Session &), bool names_sensor = false>
struct SensorCommand : Command {
    void declare(CLI::App &) override {}
    Plan plan(CLI::App &, const Globals &) override {
        Plan p = on_sensor(action);
        p.several = true;  // each in turn
        // True for info, whose first line already gives the sensor's name and address.
        p.names_sensor = names_sensor;
        return p;
    }
};

namespace {
const Registration info_command{{"info", "firmware, OTP identification, frequency, range mode, calibration summary",
                                 10, make_command<SensorCommand<cmd_info, true>>}};
// Leaves names_sensor false, since cmd_temp's output does not say which sensor it came from.
const Registration temp_command{{"temp", "chip temperature word and temperature in degrees Celsius", 50,
                                 make_command<SensorCommand<cmd_temp>>}};
const Registration otp_command{{"otp", "print the OTP calibration values read at bring-up", 60,
                                make_command<SensorCommand<cmd_otp>>}};
}  // namespace

}  // namespace rq57tool

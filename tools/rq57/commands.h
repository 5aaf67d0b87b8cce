// commands.h - the tool's commands. Each returns the process's exit status or
// throws Failure with a one-line message.
#pragma once

#include <cstdint>
#include <string>

#include "output.h"
#include "session.h"

namespace rq57tool {

// info, temp, otp (cmd_info.cpp)
int cmd_info(Session &s);
int cmd_temp(Session &s);
int cmd_otp(Session &s);

// range (cmd_range.cpp)
struct RangeOptions {
    uint64_t count = 0;  // 0: until a stop signal
    bool continuous = false;
    Format format = Format::Text;
    Stamp stamp = Stamp::None;
    uint64_t interval_ms = 0;  // at least this long from one reading's start to the next
    bool no_ae = false;
    bool no_xtalk = false;
    bool fast = false;  // virtual sensor without a count: no pacing to real time
};
int cmd_range(Session &s, const RangeOptions &o);
class Fleet;
int cmd_range_several(Fleet &fleet, const RangeOptions &o);

// calibrate drnu|xtalk|steplsb (cmd_calibrate.cpp)
using rq57host::CalibKind;
struct CalibrateOptions {
    CalibKind kind = CalibKind::Drnu;
    uint32_t target_mm = 0;  // drnu: box length; steplsb: target distance; 0: the default
    std::string save_file;   // the block after a successful calibration
    bool no_check = false;   // go on when the set-up cannot be checked
    bool force = false;      // replace a write-protected save_file of the user's own
};
// Refuses distances no RQ57 frequency can measure (`given`: the option was
// on the command line, so 0 is no default); no bus traffic. Throws Failure
// with status 2.
void check_calibrate_args(const CalibrateOptions &o, bool given);
int cmd_calibrate(Session &s, const CalibrateOptions &o);

// calibrate factory: the three in order, one block saved when all passed.
struct FactoryCliOptions {
    uint32_t box_mm = 0;   // 0: 150
    uint32_t step_mm = 0;  // 0: 800
    bool yes = false;      // a station places the targets: no waiting for Enter
    bool no_check = false;
    std::string save_file;
    bool force = false;  // as CalibrateOptions::force
};
int cmd_calibrate_factory(Session &s, const FactoryCliOptions &o);
// One calibration on a sensor already brought up: the target checked first
// (DRNU, step LSB), progress on stderr, the result in words on stdout.
// Throws Failure when the calibration fails, and when a stop signal came
// (status 128 + the signal, after the sensor was put back as it was).
void run_calibration(Session &s, const CalibrateOptions &o);

// calib show|save|load (cmd_calib.cpp)
int cmd_calib_show(Session &s);
int cmd_calib_show_file(const std::string &path);  // no sensor needed
int cmd_calib_save(Session &s, const std::string &path, bool force);
int cmd_calib_load(Session &s, const std::string &path);

// regs get|set|dump (cmd_regs.cpp)
struct RegsOptions {
    enum Op { Get, Set, Dump } op = Get;
    bool tof = false;  // TOF registers through the mailbox instead of direct ones
    uint8_t reg = 0;
    uint8_t value = 0;
};
int cmd_regs(Session &s, const RegsOptions &o);

// sim (cmd_sim.cpp): argv[0] is "sim"; runs a program on the emulated /dev/i2c-N
int cmd_sim(int argc, char **argv);

// demo (cmd_demo.cpp), virtual sensor only
int cmd_demo(Session &s);
// The scene the demo starts from; --sim keys apply on top of it.
extern const char *const kDemoScene;

}  // namespace rq57tool

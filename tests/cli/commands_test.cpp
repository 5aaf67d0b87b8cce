// commands_test.cpp - info, temp, otp, regs, demo; the command line's rules;
// exit codes and one-line messages for what goes wrong.
#include <gtest/gtest.h>

#include <cstdio>

#include "tool_runner.h"

using namespace clitest;

// Runs the rq57 tool with one command line after another and judges it by its exit status, stdout
// and stderr, as a shell script would. run_tool hands these back as a Result, and the checks then
// search the text whole or line by line. Without --bus the commands work on the virtual RQ57, and
// --sim sets its scene and injects faults. Status 0 means success, 1 a failure met while working,
// and 2 a command line that was refused. Tests share no state: where files are needed, a test
// makes its own TempDir and reads back what the tool wrote there.
TEST(Info, ShowsIdentificationFrequencyModeAndBlockSummary) {
    const Result r = run_tool({"info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "sensor          the virtual RQ57, address 0x55")) << r.out;
    EXPECT_TRUE(contains(r.out, "firmware        ")) << r.out;
    EXPECT_TRUE(contains(r.out, "OTP id          0x")) << r.out;
    EXPECT_TRUE(contains(r.out, "modulation      24 MHz (unambiguous range 6250 mm)")) << r.out;
    EXPECT_TRUE(contains(r.out, "range mode      0x02 (single-shot)")) << r.out;
    EXPECT_TRUE(contains(r.out, "box length      720 raw (150.0 mm)")) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

// The expected ranges are half the wavelength of the modulation, 150000 / MHz in mm, cut to whole
// millimetres and not rounded: 150000 / 18 = 8333.3 gives 8333, and 150000 / 36 = 4166.7 gives
// 4166. A change to rounding would break the 36 MHz case only.
TEST(Info, FollowsTheOtpFrequencyCode) {
    const struct { const char *scene, *line; } cases[] = {
        {"freq=12", "modulation      12 MHz (unambiguous range 12500 mm)"},
        {"freq=18", "modulation      18 MHz (unambiguous range 8333 mm)"},
        {"freq=36", "modulation      36 MHz (unambiguous range 4166 mm)"},
    };
    for (const auto &c : cases) {
        const Result r = run_tool({"--sim", c.scene, "info"});
        EXPECT_EQ(r.exit_code, 0) << c.scene;
        EXPECT_TRUE(contains(r.out, c.line)) << c.scene << "\n" << r.out;
    }
}

// A blank code and an OTP that never answered are different faults.
TEST(Info, BlankFrequencyCodeAndOtpTimeOutAreToldApart) {
    // With a blank code info still prints its report, with the modulation line saying why there is
    // none, and then fails with status 1. Stderr is compared whole, so any further line there
    // breaks the test.
    const Result blank = run_tool({"--sim", "fault=otp_blank_freq", "info"});
    EXPECT_EQ(blank.exit_code, 1);
    EXPECT_TRUE(contains(blank.out, "modulation      none: OTP frequency code 0 is not 1..4")) << blank.out;
    EXPECT_EQ(blank.err, "rq57: OTP holds no valid modulation frequency code (byte 7 = 0); the sensor cannot range\n");

    // When the OTP does not answer there is nothing to report, so stdout has to stay empty. The
    // last check of this group keeps a timeout from being passed off as a blank code.
    const Result busy = run_tool({"--sim", "fault=otp_busy", "info"});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_TRUE(busy.out.empty()) << busy.out;
    EXPECT_TRUE(contains(busy.err, "gave no data in time")) << busy.err;
    EXPECT_FALSE(contains(busy.err, "no valid modulation frequency")) << busy.err;

    // Commands that range refuse at once.
    const Result range = run_tool({"--sim", "fault=otp_blank_freq", "range", "-n", "1"});
    EXPECT_EQ(range.exit_code, 1);
    EXPECT_TRUE(contains(range.err, "no valid modulation frequency code")) << range.err;
    EXPECT_TRUE(range.out.empty());
}

// The number is parsed out of the report and compared with the scene's temperature, because the
// conversion from chip codes need not hit it exactly. A reading for 47.5 may lie from 47.0 to
// 48.0.
TEST(Temp, ReportsTheChipWordAndTheConvertedTemperature) {
    for (const char *t : {"25", "47.5"}) {
        const Result r = run_tool({"--sim", std::string("temperature=") + t, "temp"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "chip temperature word (direct 0x47)   ")) << r.out;
        // The label itself holds no digit, so the first digit found from here on begins the value.
        // A minus sign would be skipped by that search, which is why the scene temperatures must
        // not be negative.
        const auto at = r.out.find("temperature (TOF codes)");
        ASSERT_NE(at, std::string::npos) << r.out;
        const double shown = std::stod(r.out.substr(r.out.find_first_of("0123456789", at)));
        EXPECT_NEAR(shown, std::stod(t), 0.5) << r.out;
    }
}

// The dump is matched with its \r\n line ends, so turning them into plain newlines would fail
// here. The 720 is the same raw box length that info shows as 150.0 mm.
TEST(Otp, PrintsTheLibrarysDump) {
    const Result r = run_tool({"otp"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "*************OTP Data**************\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "pcalib_data->calib_box_len = 720;\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "*************OTP Data end**************\r\n"));
}

TEST(Regs, GetSetAndDumpDirectAndTofRegisters) {
    // Direct register 0x20 reads 1 once the sensor has booted, so its value is known without
    // setting anything first. The decimal form 32 names the same register and must give the same
    // output.
    const Result boot = run_tool({"regs", "get", "0x20"});
    ASSERT_EQ(boot.exit_code, 0) << boot.err;
    EXPECT_EQ(boot.out, "0x01\n");
    EXPECT_EQ(run_tool({"regs", "get", "32"}).out, "0x01\n");

    TempDir dir;
    const std::string trace = dir.file("trace");
    // Stdout does not show what reached the bus, so the write is looked up in the trace file
    // instead.
    const Result set = run_tool({"--trace", trace, "regs", "set", "0x3e", "1"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_TRUE(trace_has_write(read_file(trace), 0x3e, 0x01)) << read_file(trace);
    const Result tof = run_tool({"--trace", trace, "regs", "set", "--tof", "0x89", "0x05"});
    ASSERT_EQ(tof.exit_code, 0) << tof.err;
    const std::string t = read_file(trace);
    // A TOF register is reached through two direct writes: its number 0x89 goes to 0x4f, then the
    // value 0x05 to 0x50. A smaller position in the trace means an earlier access, so comparing
    // the two positions checks the order.
    EXPECT_LT(t.find(" W 55 4f 89"), t.find(" W 55 50 05")) << "mailbox address, then data";

    const Result dump = run_tool({"regs", "dump"});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const auto lines = lines_of(dump.out);
    // One heading line and 16 rows of 16 registers make 17 lines. The row of register 0x20 is
    // therefore at index 0x20 / 16 + 1 = 3, and its first byte is the boot value 01. The size is
    // asserted first because lines[3] would otherwise read past the end of a short dump.
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[3].substr(0, 6), "20: 01") << lines[3];
}

// Sets the two kinds of failure side by side: a register access that fails on the sensor gives
// status 1, and a register number that cannot be parsed gives status 2 before any value is
// printed.
TEST(Regs, FailedAccessAndBadNumbersAreReported) {
    const Result mailbox = run_tool({"--sim", "fault=mailbox_never", "regs", "get", "--tof", "0x87"});
    EXPECT_EQ(mailbox.exit_code, 1);
    EXPECT_EQ(mailbox.err,
              "rq57: reading TOF 0x87 failed: the sensor's mailbox or OTP gave no data in time, or a fit failed (-1)\n");
    // One input for each way to go wrong: one past the largest byte, a negative number that could
    // be mistaken for an option, a hex prefix without digits, and a word.
    for (const char *bad : {"256", "-1", "0x", "twelve"}) {
        const Result r = run_tool({"regs", "get", bad});
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

TEST(Errors, EveryFailureIsOneLineOnStderrWithANonZeroStatus) {
    // Each message is only the start of the expected line, so a case can be as short as its point
    // needs. Several numbers sit just past a limit: 18446744073709551616 is 2^64, 4294967296 is
    // 2^32 and 86400001 is one millisecond over a day. 18446744073709552 fits in 64 bits as
    // milliseconds, but times 1000 it is 384 past 2^64, so a conversion to microseconds before the
    // range check would wrap to a tiny interval.
    const struct { std::vector<std::string> args; int code; const char *message; } cases[] = {
        {{"range", "--format", "xml"}, 2, "rq57: --format: 'xml' is not one of text, csv, json"},
        {{"--sim", "colour=red", "info"}, 2, "rq57: --sim: unknown scene key 'colour'"},
        {{"--bus", "1", "--sim", "info"}, 2, "rq57: --bus and --sim exclude each other"},
        {{"--addr", "0x80", "info"}, 2, "rq57: --addr: '0x80' is not a number from 0 to 127"},
        {{"--addr", "0x03", "info"}, 2, "rq57: --addr: 0x03 is reserved on the I2C bus (0x08 to 0x77 unless --force)"},
        {{"--addr", "0x78", "info"}, 2, "rq57: --addr: 0x78 is reserved"},
        {{"--bus", "1", "demo"}, 2, "rq57: demo runs on the virtual RQ57 only; leave out --bus"},
        {{"--calib", "x.bin", "regs", "dump"}, 2, "rq57: --calib does not apply to regs"},
        {{"range", "-n", "0"}, 2, "rq57: -n/--count: '0' is not a whole decimal number from 1"},
        {{"range", "-n", "-1"}, 2, "rq57: -n"},
        {{"range", "--count", "18446744073709551616"}, 2, "rq57: -n/--count: '18446744073709551616' is not"},
        {{"range", "-n", "0x10"}, 2, "rq57: -n/--count: '0x10' is not"},
        {{"range", "-n", "+3"}, 2, "rq57: -n/--count: '+3' is not"},
        {{"range", "--interval", "soon"}, 2, "rq57: --interval: 'soon' is not"},
        // Every number has a range, and the option is named when it is left.
        {{"range", "-n", ""}, 2, "rq57: -n/--count: '' is not a whole decimal number from 1 to 4294967295"},
        {{"range", "-n", "4294967296"}, 2, "rq57: -n/--count: '4294967296' is not"},
        {{"range", "--interval", "18446744073709552"}, 2,
         "rq57: --interval: '18446744073709552' is not a whole decimal number from 0 to 86400000"},
        {{"range", "--interval", "86400001"}, 2, "rq57: --interval: '86400001' is not"},
        {{"--bus", "65536", "info"}, 2, "rq57: --bus: '65536' is not a whole decimal number from 0 to 65535"},
        {{"--bus", "-1", "info"}, 2, "rq57: --bus: '-1' is not"},
        {{"calibrate", "drnu", "--box-mm", "4294967296"}, 2, "rq57: --box-mm: '4294967296' is not"},
        {{"regs", "set", "0x20", "256"}, 2, "rq57: VALUE: '256' is not a number from 0 to 255"},
        // No parser's own words: what was wrong, and where it belongs.
        {{"--interval", "100", "range"}, 2, "rq57: --interval belongs to range: rq57 range --interval MS"},
        {{"-n", "3", "range"}, 2, "rq57: -n/--count belongs to range: rq57 range -n N"},
        {{"--save", "x.bin", "calibrate", "drnu"}, 2, "rq57: --save belongs to calibrate drnu"},
        {{"range", "--bogus"}, 2, "rq57: range: unknown option --bogus (rq57 range --help)"},
        {{"range", "extra"}, 2, "rq57: range: unexpected argument 'extra' (rq57 range --help)"},
        {{"range", "-n"}, 2, "rq57: -n/--count needs a value: N"},
        {{"--bus"}, 2, "rq57: --bus needs a value: N"},
        {{"--bus", "1", "--bus", "2", "info"}, 2, "rq57: --bus is given more than once"},
        {{"regs", "get"}, 2, "rq57: regs get: REG is required (rq57 regs get --help)"},
        {{"calib", "save"}, 2, "rq57: calib save: FILE is required (rq57 calib save --help)"},
        {{"info", "sim"}, 2, "rq57: info: unexpected argument 'sim' (rq57 info --help)"},
        {{"--addr", "0x55", "sim", "--", "true"}, 2,
         "rq57: sim takes its own command line and comes first: rq57 sim --help"},
        {{"--sim", "fault=never_boot", "info"}, 1,
         "rq57: no RQ57 booted at 0x55 on the virtual RQ57 (direct register 0x20 never read 1 in 2000 probes)"},
        // One lost write in bring-up (the OTP address of byte 7, the eighth OTP address) fails it.
        {{"--sim", "fail_write=0x01@8", "range", "-n", "1"}, 1, "rq57: device initialisation: a bus transfer failed"},
        {{"--addr", "0x29", "temp"}, 1, "rq57: no device acknowledges at 0x29 on the virtual RQ57 (2000 probes: "},
        {{"--trace", "/nonexistent/dir/t", "info"}, 2, "rq57: --trace /nonexistent/dir/t: No such file or directory"},
    };
    for (const auto &c : cases) {
        const Result r = run_tool(c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.message;
        // Exactly one line, so neither a usage text nor a second message from a deeper layer may
        // follow the first.
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        // rfind with position 0 can match only at the very start, which makes it a starts-with
        // test.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        // A failed command leaves stdout empty, so a program reading it through a pipe does not
        // take an error for data.
        EXPECT_TRUE(r.out.empty()) << c.message;
    }
}

// The trace is written as it grows: a long traced run needs no more memory
// than a short one (it once kept every access until the end).
TEST(Trace, LongRunKeepsConstantMemoryAndTheWholeTrace) {
    TempDir dir;
    // AddressSanitizer's quarantine would hold freed memory: keep it out of the figure.
    const Env env = {{"ASAN_OPTIONS", "quarantine_size_mb=0"}};
    // The short run is the baseline: it carries the tool's fixed memory cost, so only growth with
    // the number of samples is left in the comparison.
    const Result shortrun = run_tool({"--trace", dir.file("short"), "range", "-n", "10"}, env);
    const Result longrun = run_tool({"--trace", dir.file("long"), "range", "-n", "5000"}, env);
    ASSERT_EQ(longrun.exit_code, 0) << longrun.err;
    // 5,000 samples are over half a million entries, some 25 MB kept in memory.
    EXPECT_GT(lines_of(read_file(dir.file("long"))).size(), 500000u);
    // The limit is 8 MiB above the short run, well under the 25 MB or so that keeping the entries
    // would add, yet wide enough for ordinary variation between runs.
    EXPECT_LT(longrun.max_rss_kb, shortrun.max_rss_kb + 8 * 1024) << shortrun.max_rss_kb;
}

// A missing or unknown command is named, with the usage line after it.
TEST(Errors, MissingOrUnknownCommandsShowTheUsage) {
    // The usage line depends on how far the command line was understood: an unknown command gets
    // the tool's own usage, while calib or calibrate without a subcommand gets the usage of that
    // command. The 'ragne' case has options after the misspelt word, and the word itself must be
    // reported, not -n.
    const struct { std::vector<std::string> args; const char *message, *usage; } cases[] = {
        {{}, "rq57: no command given", "usage: rq57 [--bus N"},
        {{"bogus"}, "rq57: unknown command 'bogus'", "usage: rq57 [--bus N"},
        {{"--sim", "distance=500", "ragne", "-n", "2"}, "rq57: unknown command 'ragne'", "usage: rq57 [--bus N"},
        {{"calib"}, "rq57: calib: a subcommand is required", "usage: rq57 calib {show, save, load}"},
        {{"calibrate"}, "rq57: calibrate: a subcommand is required", "usage: rq57 calibrate {drnu, xtalk, steplsb, factory}"},
    };
    for (const auto &c : cases) {
        const Result r = run_tool(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.message;
        const auto lines = lines_of(r.err);
        // The count is asserted before lines[0] and lines[1] are read, and it also holds the
        // output to one message and one usage line.
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0], c.message);
        EXPECT_EQ(lines[1].rfind(c.usage, 0), 0u) << lines[1];
    }
}

TEST(Arguments, GlobalOptionsMayFollowTheCommand) {
    // Both orders must give the same bytes. That works because two runs of one scene yield the
    // same readings, so anything that varies from run to run in the default CSV output would break
    // this comparison.
    const Result before = run_tool({"--sim", "distance=500", "--addr", "0x55", "range", "-n", "2", "--format", "csv"});
    const Result after = run_tool({"range", "-n", "2", "--format", "csv", "--sim", "distance=500", "--addr", "0x55"});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(after.out, before.out);
    // A global option must also be accepted after a subcommand, two levels down.
    const Result nested = run_tool({"calibrate", "drnu", "--sim", "distance=150"});
    EXPECT_EQ(nested.exit_code, 0) << nested.err;
    // On a bus that is not there: refused for the bus, not for the order.
    const Result bus = run_tool({"range", "-n", "2", "--bus", "97"});
    EXPECT_EQ(bus.err, "rq57: /dev/i2c-97: No such file or directory\n");
}

// Status 1 is the point here: the same address without --force is refused with status 2 before the
// bus is touched, so a 1 with the probe's message proves that the address check was passed.
TEST(Arguments, ForceAllowsAReservedAddress) {
    // Nothing answers there on the virtual bus, but the probe is made.
    const Result r = run_tool({"--addr", "0x03", "--force", "regs", "get", "0x20"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "no device acknowledges at 0x03")) << r.err;
}

TEST(Arguments, VersionAndHelp) {
    const Result v = run_tool({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out.rfind("rq57 ", 0), 0u) << v.out;
    EXPECT_EQ(lines_of(v.out).size(), 1u);

    const Result h = run_tool({"--help"});
    EXPECT_EQ(h.exit_code, 0);
    // The newline, the two spaces before and the space after each name tie the match to an entry
    // of the command list. Without them "calib" would be found inside "calibrate" and "sim" inside
    // "--sim".
    for (const char *cmd : {"info", "range", "calibrate", "calib", "temp", "otp", "regs", "demo", "sim", "doctor",
                            "scan"})
        EXPECT_TRUE(contains(h.out, "\n  " + std::string(cmd) + " ")) << cmd;
    EXPECT_TRUE(contains(h.out, "RQ57_CALIB")) << h.out;
    EXPECT_TRUE(contains(h.out, "rq57 --sim help")) << h.out;

    // The scene's keys have their own list.
    const Result keys = run_tool({"--sim", "help"});
    EXPECT_EQ(keys.exit_code, 0);
    for (const char *key : {"distance", "reflectivity", "ambient", "xtalk", "temperature", "dist_noise", "seed",
                            "fault", "fail_rate", "drop_ms", "never_boot"})
        EXPECT_TRUE(contains(keys.out, "\n  " + std::string(key) + " ")) << key;
}

// A command's help shows its own options with the names of their arguments,
// and neither the parser's type names nor the scene's keys.
TEST(Arguments, EachCommandsHelpIsItsOwn) {
    // Each case pairs a help request with fragments that its text must show, argument names
    // included.
    const struct { std::vector<std::string> args; std::vector<const char *> shows; } cases[] = {
        {{"range", "--help"}, {"-n,--count N", "--interval MS", "--format FORMAT", "--timestamp [iso|epoch]"}},
        {{"calibrate", "drnu", "--help"}, {"--box-mm MM", "--save FILE"}},
        {{"calibrate", "steplsb", "--help"}, {"--target-mm MM", "--save FILE"}},
        {{"calib", "save", "--help"}, {"FILE REQUIRED"}},
        {{"regs", "set", "--help"}, {"REG REQUIRED", "VALUE REQUIRED", "--tof"}},
        {{"doctor", "--help"}, {"--format FORMAT"}},
    };
    for (const auto &c : cases) {
        const Result r = run_tool(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0];
        for (const char *s : c.shows) EXPECT_TRUE(contains(r.out, s)) << s << "\n" << r.out;
        // These are plain, case-sensitive substring searches over the whole help text. A new
        // description or argument name with INT or TEXT in capitals, even inside a longer word,
        // would fail here.
        for (const char *never : {"TEXT", "UINT", "INT", "reflectivity", "Scene keys"})
            EXPECT_FALSE(contains(r.out, never)) << never << "\n" << r.out;
    }
}

// A lost write to stdout is a failure: status 1 and one line.
TEST(Output, FailedWritesToStdoutFailTheCommand) {
    // Writes to /dev/full fail with "No space left on device". Short output such as that of
    // --version can stay in a buffer until the end, so the error may show only when the buffer is
    // flushed, and a command that checks just its earlier writes would wrongly return 0.
    const std::vector<std::vector<std::string>> commands = {
        {"range", "-n", "3"}, {"range", "-n", "3", "--format", "json"}, {"info"}, {"temp"}, {"otp"},
        {"regs", "dump"},     {"calib", "show"},                        {"demo"},  {"--help"},
        {"--version"},        {"range", "--help"},                      {"--sim", "help"}, {"doctor"},
    };
    for (const auto &args : commands) {
        const Result r = run_tool_to("/dev/full", args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        const auto lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty()) << args[0];
        // Only the last line is compared, since a command such as demo writes its progress to
        // stderr before the failure is reported.
        EXPECT_EQ(lines.back(), "rq57: writing to stdout failed: No space left on device") << args[0];
    }
}

// A command that saved a block says so when its report is lost.
TEST(Output, ASavedFileIsNamedWhenStdoutFails) {
    TempDir dir;
    const std::string cal = dir.file("cal.bin");
    // Covers both ways to save a block: directly from the sensor, and as the result of a
    // calibration.
    for (const auto &args : {std::vector<std::string>{"calib", "save", cal},
                             std::vector<std::string>{"--sim", "distance=150", "calibrate", "drnu", "--save", cal}}) {
        // Removes the file of the previous round, so the size check below cannot be met by an old
        // copy. In the first round there is nothing to remove, and the result is ignored.
        std::remove(cal.c_str());
        const Result r = run_tool_to("/dev/full", args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(lines_of(r.err).back(),
                  "rq57: " + cal + " was written, but writing to stdout failed: No space left on device");
        // The saved block must be complete, all 96 bytes, although the command as a whole reports
        // failure.
        EXPECT_EQ(read_file(cal).size(), 96u);
    }
}

// The tool carries the transport itself: neither the JNI bridge nor Android's
// log. It carries its core too, whose state the host swaps for each sensor.
TEST(Build, ToolLinksNoJniLibraryAndNoLiblog) {
    // The path is joined to the command by literal concatenation, so RQ57_TOOL_PATH has to be a
    // string literal. readelf lists the libraries the program asks for without running it.
    std::FILE *p = popen("readelf -d " RQ57_TOOL_PATH, "r");
    ASSERT_NE(p, nullptr);
    std::string dynamic;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) dynamic += buf;
    // pclose returns the exit status of the shell, so a missing or failing readelf stops the test
    // here.
    ASSERT_EQ(pclose(p), 0);
    // Guards the three checks below, which would all pass on empty or unexpected output.
    ASSERT_TRUE(contains(dynamic, "(NEEDED)")) << dynamic;
    EXPECT_FALSE(contains(dynamic, "librq57sdk")) << dynamic;
    EXPECT_FALSE(contains(dynamic, "liblog")) << dynamic;
    EXPECT_FALSE(contains(dynamic, "librq57_lib")) << dynamic;
}

// Follows the demo from bring-up to the final comparison. The report is looked for on stdout and
// the progress on stderr, so moving text from one stream to the other fails the test.
TEST(Demo, RunsTheWholeDriverAndShowsCalibrationHelping) {
    const Result r = run_tool({"demo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char *part : {"== 1. bring-up", "== 2. a target moving away", "== 4. factory calibration",
                             "DRNU calibration: success", "crosstalk calibration: success",
                             "step-LSB calibration: success", "== 5. ranging error before and after"})
        EXPECT_TRUE(contains(r.out, part)) << part;
    EXPECT_TRUE(contains(r.err, "drnu: sweep step 16/16")) << "progress on stderr";
    // Every set-up is checked, the crosstalk target behind the demo's strong cover glass too.
    for (const char *kind : {"drnu", "xtalk", "steplsb"}) {
        // Takes the first set-up line of each calibration, cuts it at its newline and looks at its
        // last 8 characters, the length of ": passed".
        const auto at = r.err.find(std::string(kind) + ": set-up: ");
        ASSERT_NE(at, std::string::npos) << kind;
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_EQ(line.substr(line.size() - 8), ": passed") << line;
    }
    // "largest error: 22.1 mm before, 13.6 mm after calibration"
    const auto at = r.out.find("largest error: ");
    ASSERT_NE(at, std::string::npos);
    // 15 is the length of "largest error: " and 8 that of "before, "; std::stod then reads the
    // number and stops at " mm". Rewording the line means changing these offsets as well.
    const double before = std::stod(r.out.substr(at + 15));
    const double after = std::stod(r.out.substr(r.out.find("before, ", at) + 8));
    // Calibration has to take off more than a quarter of the largest error. With the figures
    // above, 22.1 * 0.75 = 16.6, and 13.6 is below it.
    EXPECT_LT(after, before * 0.75) << r.out.substr(at);
}

// The tool ignores SIGPIPE for its own writes; a program `rq57 sim` runs must
// not inherit that (`yes | head` would complain of a broken pipe).
TEST(Arguments, ProgramsRunBySimKeepTheDefaultSigpipe) {
    // Under AddressSanitizer the emulation preloaded into sh brings its runtime late.
    const Result r = run_tool({"sim", "--", "sh", "-c", "yes | head -n 1 > /dev/null"},
                              {{"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
    // The status of a pipeline is that of its last command, so this speaks for head and not for
    // yes.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // This is the check that notices an inherited setting: with SIGPIPE ignored, yes would live on
    // after head exits, see its write fail and complain on stderr. With the default action the
    // signal ends it silently.
    EXPECT_EQ(r.err, "");
}

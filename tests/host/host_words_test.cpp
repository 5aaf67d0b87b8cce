// host_words_test.cpp - accounts and statuses in words: the one line the
// tool, Python and the bridge show for a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "rq57host/host.h"

namespace {

using rq57host::Account;
using rq57host::Cause;
using rq57host::Step;

// The trailing arguments default to 0, so a table row names only what its line depends on. What
// detail means varies with the cause: a count of samples in one row, a distance in mm in another.
Account account(Step step, Cause cause, int status, int bus_errno = 0, uint32_t failed = 0, int detail = 0) {
    Account a;
    a.step = step;
    a.cause = cause;
    a.status = status;
    a.bus_errno = bus_errno;
    a.failed_accesses = failed;
    a.detail = detail;
    return a;
}

// Device and address are fixed, so the expected lines can spell them out. The return copies the
// text into a string before the local buffer goes away.
std::string explained(const Account &a) {
    char line[rq57host::kLineSize];
    rq57host::explain(a, rq57host::Where{"/dev/i2c-1", 0x29}, line, sizeof line);
    return line;
}

// The same step and cause can read differently: a boot probe's bus error blames the address for
// ENXIO and the adapter for ENOTTY. A count of 2008 failed accesses is shown, a count of 1 is not.
// The system's error texts are spelled out as Linux gives them in English.
TEST(HostWords, EachFailureReadsAsOneLine) {
    struct Case {
        Account account;
        const char *line;
    } cases[] = {
        {account(Step::BootProbe, Cause::BusError, -1, ENXIO, 2000),
         "no device acknowledges at 0x29 on /dev/i2c-1 (2000 probes: No such device or address)"},
        {account(Step::BootProbe, Cause::BusError, ENOTTY, ENOTTY, 1),
         "/dev/i2c-1 is not an I2C adapter (Inappropriate ioctl for device)"},
        {account(Step::BootProbe, Cause::NoBoot, -1),
         "no RQ57 booted at 0x29 on /dev/i2c-1 (direct register 0x20 never read 1 in 2000 probes)"},
        {account(Step::Config, Cause::BusError, EREMOTEIO, EREMOTEIO, 1),
         "configuration: a bus transfer failed: Remote I/O error"},
        {account(Step::Sample, Cause::BusError, EIO, EIO, 2008),
         "a bus transfer failed: Input/output error (2008 failed accesses)"},
        {account(Step::Frequency, Cause::NoFrequency, RQ57_ERR_NO_FREQ, 0, 0, 0),
         "OTP holds no valid modulation frequency code (byte 7 = 0); the sensor cannot range"},
        {account(Step::Frequency, Cause::OtpTimeout, -1),
         "the OTP gave no data in time when its frequency code was read"},
        {account(Step::Config, Cause::OtpTimeout, -1), "configuration: the sensor's OTP or mailbox gave no data in time"},
        {account(Step::Calibration, Cause::Core, RQ57_ERR_DRNU_STEP), "the DRNU steps are too uneven (-6)"},
        {account(Step::Calibration, Cause::Core, -9), "several failures at once (-9)"},  // no code of its own
        {account(Step::Calibration, Cause::NoDistance, -2, 0, 0, 10),
         "10 of the samples counted had no distance (saturated or too weak): nothing was measured"},
        {account(Step::TargetCheck, Cause::TargetMismatch, -1, 0, 0, 798), "target check: the target reads 798 mm"},
        {account(Step::Temperature, Cause::Core, EIO), "a bus transfer failed: Input/output error (5)"},
    };
    for (const Case &c : cases) EXPECT_EQ(explained(c.account), c.line);
}

// The table above has this same account with "configuration: " in front; here only the part after
// it may remain.
TEST(HostWords, ReasonLeavesTheStepOut) {
    char line[rq57host::kLineSize];
    rq57host::reason_text(account(Step::Config, Cause::OtpTimeout, -1), rq57host::Where{}, line, sizeof line);
    EXPECT_STREQ(line, "the sensor's OTP or mailbox gave no data in time");
}

// A short buffer gets what fits, ended, and the length the whole line needs.
TEST(HostWords, ShortBufferIsCutAndEnded) {
    const Account a = account(Step::Config, Cause::BusError, EIO, EIO, 1);
    const std::string whole = explained(a);
    // The whole line has 56 characters. Size 1 leaves room for the terminator alone, 10 for nine
    // characters, 56 loses the last one and 57 fits exactly.
    for (size_t size : {size_t{1}, size_t{10}, whole.size(), whole.size() + 1}) {
        char line[rq57host::kLineSize];
        // The fill serves two checks: a missing terminator would drag x's into the string, and a
        // write past the given size would replace the x at line[size].
        std::memset(line, 'x', sizeof line);
        // The result is the full length even when the text is cut, as with snprintf, so a caller
        // can tell that its buffer was too small.
        EXPECT_EQ(rq57host::explain(a, rq57host::Where{"/dev/i2c-1", 0x29}, line, size), whole.size()) << size;
        EXPECT_EQ(std::string(line), whole.substr(0, size - 1)) << size;
        EXPECT_EQ(line[size], 'x') << "wrote past the buffer at size " << size;
    }
    // With no buffer and size 0 nothing may be written, and the call only measures.
    EXPECT_EQ(rq57host::status_text(RQ57_ERR_XTALK, nullptr, 0), std::strlen("the crosstalk amplitude is above 50 (-7)"));
}

}  // namespace

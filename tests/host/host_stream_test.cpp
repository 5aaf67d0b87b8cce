// host_stream_test.cpp - when a stream of readings gives up, and why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host_world.h"

namespace {

using rq57host::SampleStatus;
using rq57host::StreamWatch;

rq57host::Sample sample_of(char kind, int n) {
    rq57host::Sample s;
    s.status = kind == 'F' ? SampleStatus::Failed : kind == 'n' ? SampleStatus::NoTarget : SampleStatus::Ok;
    if (kind == 'F') {
        s.account.step = rq57host::Step::Sample;
        s.account.cause = rq57host::Cause::BusError;
        s.account.bus_errno = EIO;
        s.account.detail = n;  // which reading, to tell them apart
    }
    return s;
}

// F a failed sample, n one without a target, o a distance. `ends` is the
// index of the reading after which the stream gives up, or -1.
TEST(HostStream, GivesUpAfterThreeFailedInARow) {
    struct Case {
        const char *readings;
        int ends;
    } cases[] = {
        {"FFF", 2},
        {"oFFFo", 3},
        {"FFoFFoFFo", -1},  // one good reading starts the count again
        {"FFnFF", -1},      // no target is a reading, not a failure
        {"nnnnnn", -1},
        {"FFoFFF", 5},
    };
    for (const Case &c : cases) {
        StreamWatch watch;
        int ended = -1;
        for (int i = 0; c.readings[i] != '\0'; ++i) {
            if (!watch.keep_going(sample_of(c.readings[i], i))) {
                ended = i;
                break;
            }
        }
        EXPECT_EQ(ended, c.ends) << c.readings;
        EXPECT_EQ(watch.gone().ok(), c.ends < 0) << c.readings;
        if (c.ends >= 0) {
            EXPECT_EQ(watch.gone().detail, c.ends) << "the last failure says why: " << c.readings;
        }
    }
}

TEST(HostStream, StaysEndedAndSaysWhy) {
    StreamWatch watch;
    for (int i = 0; i < 3; ++i) watch.keep_going(sample_of('F', i));
    EXPECT_FALSE(watch.keep_going(sample_of('o', 3)));
    char line[rq57host::kLineSize];
    const size_t len = rq57host::stream_end_text(watch.gone(), rq57host::Where{}, line, sizeof line);
    const std::string expected = "the sensor stopped answering: 3 samples in a row failed: a bus transfer failed: " +
                                 std::string(std::strerror(EIO));
    EXPECT_EQ(line, expected);
    EXPECT_EQ(len, expected.size());
    char short_line[12];
    EXPECT_EQ(rq57host::stream_end_text(watch.gone(), rq57host::Where{}, short_line, sizeof short_line), len);
    EXPECT_EQ(std::string(short_line), expected.substr(0, sizeof short_line - 1));
}

// On the virtual sensor: it drops off, and the stream ends three readings later.
TEST(HostStream, EndsWhenTheSensorDropsOff) {
    rq57test::HostWorld w("drop_ms=1000");
    rq57host::Account a;
    ASSERT_EQ(w.bring_up(0, a), 0);
    StreamWatch watch;
    int readings = 0, first_failed = -1;
    while (readings < 100) {
        const rq57host::Sample s = rq57host::take_sample(w.dev);
        if (s.status == SampleStatus::Failed && first_failed < 0) first_failed = readings;
        ++readings;
        if (!watch.keep_going(s)) break;
    }
    ASSERT_GE(first_failed, 1);
    EXPECT_EQ(readings, first_failed + 3);
    EXPECT_EQ(watch.gone().cause, rq57host::Cause::BusError);
}

}  // namespace

// hostlib_api_test.cpp - librq57host's C interface: what each call refuses and
// how it says so, a stream that ends when its sensor is gone, calibrations
// with their progress, the block and the address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rq57/rq57host.h"

namespace {

struct Open {
    const char *name;
    int bus;  // -1: the virtual RQ57 with `scene`
    const char *scene;
    unsigned addr, flags;
    int code;
    const char *words;  // the start of rq57host_last_error()
};

TEST(HostLibrary, OpeningRefusesWhatCannotWorkAndSaysWhy) {
    const Open cases[] = {
        {"unknown scene key", -1, "distanse=3", 0, 0, RQ57HOST_E_ARGUMENT, "unknown scene key 'distanse'"},
        {"no sensor boots", -1, "fault=never_boot", 0, 0, RQ57HOST_E_NO_BOOT, "no RQ57 booted at 0x55 on the virtual RQ57"},
        {"blank frequency", -1, "fault=otp_blank_freq", 0, 0, RQ57HOST_E_NO_FREQUENCY, "OTP holds no valid"},
        {"reserved address", 97, nullptr, 0x03, 0, RQ57HOST_E_ARGUMENT, "address 0x3 is no 7-bit address"},
        {"eight bits", 97, nullptr, 0x80, RQ57HOST_FORCE, RQ57HOST_E_ARGUMENT, "address 0x80 is no 7-bit address"},
        {"no such node", 97, nullptr, 0x03, RQ57HOST_FORCE, RQ57HOST_E_OPEN, "/dev/i2c-97: No such file or directory"},
    };
    for (const Open &c : cases) {
        rq57host_sensor *s = reinterpret_cast<rq57host_sensor *>(&s);
        const int code = c.bus < 0 ? rq57host_open_sim(c.scene, 0, &s) : rq57host_open(c.bus, c.addr, c.flags, &s);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(s, nullptr) << c.name;
        EXPECT_EQ(std::string(rq57host_last_error()).rfind(c.words, 0), 0u) << c.name << ": " << rq57host_last_error();
        EXPECT_STRNE(rq57host_strerror(code), "unknown code") << c.name;
    }
}

TEST(HostLibrary, AStreamEndsWhenItsSensorIsGone) {
    rq57host_sensor *s = nullptr;
    ASSERT_EQ(rq57host_open_sim("distance=500,drop_ms=1500", RQ57HOST_CONTINUOUS, &s), 0) << rq57host_last_error();
    rq57host_reading r;
    int code = 0, failed = 0;
    for (int i = 0; i < 40 && code != RQ57HOST_E_GONE; ++i) {
        code = rq57host_read(s, &r);
        if (r.status == RQ57HOST_READING_OK) {
            EXPECT_EQ(code, 0);
            EXPECT_NEAR(r.distance_mm, 500, 15);
        } else {
            ++failed;
            EXPECT_EQ(r.status, RQ57HOST_READING_FAILED);
            EXPECT_EQ(r.distance_mm, 0);
            EXPECT_NE(r.error, 0);
        }
    }
    EXPECT_EQ(code, RQ57HOST_E_GONE);
    EXPECT_EQ(failed, 3);
    EXPECT_EQ(std::string(rq57host_last_error()).rfind("the sensor stopped answering: 3 samples in a row failed", 0), 0u)
        << rq57host_last_error();
    EXPECT_NE(rq57host_close(s), 0);  // the stop cannot reach it either
}

struct Progress {
    int calls = 0;
    double last = -1.0;
    bool rising = true;
    static void told(const rq57host_progress *p, void *self) {
        auto &me = *static_cast<Progress *>(self);
        ++me.calls;
        me.rising = me.rising && p->fraction >= me.last && std::strcmp(p->kind, "xtalk") == 0;
        me.last = p->fraction;
    }
};

TEST(HostLibrary, CalibrationBlockAndAddress) {
    rq57host_sensor *s = nullptr;
    ASSERT_EQ(rq57host_open_sim("distance=800,reflectivity=0.01,xtalk=40", 0, &s), 0) << rq57host_last_error();
    uint8_t before[RQ57HOST_BLOCK_SIZE], after[RQ57HOST_BLOCK_SIZE];
    ASSERT_EQ(rq57host_get_block(s, before), 0);
    EXPECT_EQ(rq57host_calibrate(s, "nonsense", 0, 0, nullptr, nullptr), RQ57HOST_E_ARGUMENT);
    Progress p;
    ASSERT_EQ(rq57host_calibrate(s, "xtalk", 0, RQ57HOST_CALIB_NO_CHECK, Progress::told, &p), 0)
        << rq57host_last_error();
    EXPECT_GT(p.calls, 10);
    EXPECT_TRUE(p.rising);
    EXPECT_DOUBLE_EQ(p.last, 1.0);
    ASSERT_EQ(rq57host_get_block(s, after), 0);
    EXPECT_NE(std::memcmp(before, after, sizeof before), 0);

    // A block no calibration makes is refused unless forced.
    uint8_t odd[RQ57HOST_BLOCK_SIZE];
    std::memset(odd, 0x11, sizeof odd);
    EXPECT_EQ(rq57host_set_block(s, odd, 0), RQ57HOST_E_BLOCK);
    ASSERT_EQ(rq57host_get_block(s, before), 0);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
    EXPECT_EQ(rq57host_set_block(s, odd, RQ57HOST_FORCE), 0) << rq57host_last_error();
    ASSERT_EQ(rq57host_get_block(s, before), 0);
    EXPECT_EQ(std::memcmp(before, odd, sizeof odd), 0);

    EXPECT_EQ(rq57host_set_address(s, 0x78, 0), RQ57HOST_E_ARGUMENT);
    ASSERT_EQ(rq57host_set_address(s, 0x56, 0), 0) << rq57host_last_error();
    rq57host_info info;
    ASSERT_EQ(rq57host_info_of(s, &info), 0);
    EXPECT_EQ(info.addr, 0x56);
    EXPECT_EQ(info.bus, -1);
    double celsius = 0.0;
    EXPECT_EQ(rq57host_temperature(s, &celsius), 0);
    EXPECT_NEAR(celsius, 40.0, 3.0);
    EXPECT_EQ(rq57host_close(s), 0);
}

}  // namespace

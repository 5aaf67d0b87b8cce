// hostlib_bus_test.cpp - librq57host on /dev/i2c-1 of the i2c-dev emulation
// (preloaded), which holds two sensors at 0x55 and 0x56: each reads its own
// target, an address change meets the other one, and the transport's log
// lines go to the callback and nowhere else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rq57/rq57host.h"

namespace {

// The emulation reads its sensors at the first open (a list cannot pass
// through the test's environment property).
const bool scene_set = setenv("RQ57_SIM", "addr=0x55,distance=700;addr=0x56,distance=300", 1) == 0;

rq57host_sensor *open_at(unsigned addr, unsigned flags = 0) {
    rq57host_sensor *s = nullptr;
    EXPECT_EQ(rq57host_open(1, addr, flags, &s), 0) << rq57host_last_error();
    return s;
}

uint16_t distance(rq57host_sensor *s) {
    rq57host_reading r;
    for (int i = 0; i < 3; ++i) rq57host_read(s, &r);  // auto-exposure settles
    EXPECT_EQ(r.status, RQ57HOST_READING_OK);
    return r.distance_mm;
}

TEST(HostLibraryOnABus, TwoSensorsReadTheirOwnTargets) {
    rq57host_sensor *near = open_at(0x56), *far = open_at(0x55, RQ57HOST_CONTINUOUS);
    ASSERT_TRUE(near != nullptr && far != nullptr);
    EXPECT_NEAR(distance(far), 700, 15);
    EXPECT_NEAR(distance(near), 300, 15);
    rq57host_info info;
    ASSERT_EQ(rq57host_info_of(near, &info), 0);
    EXPECT_EQ(info.bus, 1);
    EXPECT_EQ(info.addr, 0x56);
    EXPECT_EQ(rq57host_close(near), 0);
    EXPECT_EQ(rq57host_close(far), 0);
}

TEST(HostLibraryOnABus, AMoveMeetsTheOtherSensor) {
    rq57host_sensor *s = open_at(0x55);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rq57host_set_address(s, 0x56, 0), RQ57HOST_E_ADDRESS_TAKEN);
    EXPECT_STREQ(rq57host_last_error(), "address change: another device answers at 0x56 on /dev/i2c-1");
    ASSERT_EQ(rq57host_set_address(s, 0x57, 0), 0) << rq57host_last_error();
    EXPECT_NEAR(distance(s), 700, 15);
    // Nothing answers at 0x55 now: a sensor opened there is not found.
    rq57host_sensor *gone = nullptr;
    EXPECT_EQ(rq57host_open(1, 0x55, 0, &gone), RQ57HOST_E_BUS);
    EXPECT_EQ(std::string(rq57host_last_error()).rfind("no device acknowledges at 0x55 on /dev/i2c-1", 0), 0u)
        << rq57host_last_error();
    EXPECT_EQ(rq57host_close(s), 0);
}

std::vector<std::string> logged;
void keep(int priority, const char *line, void *context) {
    EXPECT_EQ(priority, RQ57HOST_LOG_ERROR);
    EXPECT_EQ(context, &logged);
    logged.push_back(line);
}

TEST(HostLibraryOnABus, TheTransportsLogGoesToTheCallback) {
    rq57host_sensor *s = nullptr;
    rq57host_set_log(keep, &logged);
    EXPECT_NE(rq57host_open(1, 0x29, 0, &s), 0);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], "i2c_dev_read, rq57's iic ioctl failed(errno=No such device or address).");
    rq57host_set_log(nullptr, nullptr);
    const size_t seen = logged.size();
    EXPECT_NE(rq57host_open(1, 0x29, 0, &s), 0);
    EXPECT_EQ(logged.size(), seen);
}

}  // namespace

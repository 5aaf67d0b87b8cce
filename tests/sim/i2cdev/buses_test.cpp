// Several sensors on the emulated nodes: each answers at its address on its own
// node, a moved one at its new address only, a fault stays with its sensor, and
// the sensors share the process's clock. Each case runs in its own process with
// the emulation preloaded and sets RQ57_SIM before the first open.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rq57/rq57_regs.h"

namespace {

constexpr uint8_t kPlain = RQ57_REG_STEPLSB;  // keeps what is written

class Buses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(dlopen("librq57sim_i2cdev.so", RTLD_NOLOAD | RTLD_LAZY), nullptr)
            << "run with LD_PRELOAD=librq57sim_i2cdev.so";
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
    }
    int node(int bus) {
        const int fd = open(("/dev/i2c-" + std::to_string(bus)).c_str(), O_RDWR);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // A byte read or write at `addr` with one I2C_RDWR: the value read, or -errno.
    static int read_at(int fd, uint8_t addr, uint8_t reg) {
        uint8_t value = 0;
        i2c_msg msgs[] = {{addr, 0, 1, &reg}, {addr, I2C_M_RD, 1, &value}};
        i2c_rdwr_ioctl_data d{msgs, 2};
        return ioctl(fd, I2C_RDWR, &d) < 0 ? -errno : value;
    }
    static int write_at(int fd, uint8_t addr, uint8_t reg, uint8_t value) {
        uint8_t bytes[] = {reg, value};
        i2c_msg msg{addr, 0, 2, bytes};
        i2c_rdwr_ioctl_data d{&msg, 1};
        return ioctl(fd, I2C_RDWR, &d) < 0 ? -errno : 0;
    }
    static int smbus_read_at(int fd, uint8_t addr, uint8_t reg) {
        if (ioctl(fd, I2C_SLAVE, addr) != 0) return -errno;
        i2c_smbus_data d{};
        i2c_smbus_ioctl_data a{I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &d};
        return ioctl(fd, I2C_SMBUS, &a) < 0 ? -errno : d.byte;
    }
    std::vector<int> fds_;
};

struct At {
    int fd;
    uint8_t addr;
};

// Each sensor answers at its address on its own node and keeps its own
// registers; an address nobody answers at is not acknowledged.
TEST_F(Buses, EachSensorAnswersAtItsAddressOnItsNode) {
    setenv("RQ57_SIM", "bus=1,addr=0x55,boot_ms=0;bus=1,addr=0x56,boot_ms=0;bus=3,addr=0x55,boot_ms=0", 1);
    const int one = node(1), three = node(3);
    ASSERT_GE(one, 0);
    ASSERT_GE(three, 0);
    EXPECT_LT(node(2), 0) << "no sensor placed on node 2";
    EXPECT_EQ(errno, ENOENT);
    const At sensors[] = {{one, 0x55}, {one, 0x56}, {three, 0x55}};
    for (size_t i = 0; i < std::size(sensors); ++i)
        ASSERT_EQ(write_at(sensors[i].fd, sensors[i].addr, kPlain, static_cast<uint8_t>(0xA1 + i)), 0) << i;
    for (size_t i = 0; i < std::size(sensors); ++i) {
        EXPECT_EQ(read_at(sensors[i].fd, sensors[i].addr, kPlain), 0xA1 + static_cast<int>(i)) << i;
        EXPECT_EQ(smbus_read_at(sensors[i].fd, sensors[i].addr, kPlain), 0xA1 + static_cast<int>(i)) << i;
    }
    for (const At &nobody : {At{one, 0x57}, At{three, 0x56}, At{one, 0x00}}) {
        EXPECT_EQ(read_at(nobody.fd, nobody.addr, kPlain), -ENXIO) << int(nobody.addr);
        EXPECT_EQ(write_at(nobody.fd, nobody.addr, kPlain, 1), -ENXIO) << int(nobody.addr);
    }
}

// A sensor moved through direct 0x02 answers at the new address only; moved
// onto another one's address, both answer and the bytes read collide.
TEST_F(Buses, MovedSensorAnswersAtItsNewAddressOnly) {
    setenv("RQ57_SIM", "addr=0x55,boot_ms=0;addr=0x56,boot_ms=0", 1);
    setenv("RQ57_SIM_BUS", "1,2", 1);
    const int one = node(1), two = node(2);
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    ASSERT_EQ(write_at(one, 0x55, kPlain, 0xF0), 0);
    ASSERT_EQ(write_at(one, 0x56, kPlain, 0x3C), 0);
    ASSERT_EQ(write_at(one, 0x55, RQ57_REG_SLAVE_ADDR, 0x60), 0);
    EXPECT_EQ(read_at(one, 0x55, kPlain), -ENXIO);
    EXPECT_EQ(read_at(one, 0x60, kPlain), 0xF0);
    EXPECT_EQ(smbus_read_at(one, 0x60, kPlain), 0xF0);
    EXPECT_EQ(read_at(two, 0x55, kPlain), read_at(two, 0x56, kPlain)) << "node 2 has its own two sensors, unmoved";
    EXPECT_EQ(read_at(two, 0x60, kPlain), -ENXIO);

    ASSERT_EQ(write_at(one, 0x56, RQ57_REG_SLAVE_ADDR, 0x60), 0);
    EXPECT_EQ(read_at(one, 0x56, kPlain), -ENXIO);
    EXPECT_EQ(read_at(one, 0x60, kPlain), 0x30) << "0xF0 AND 0x3C";

    // Until they lose power: then each is back at its power-on address, as it powered on.
    auto power_cycle = reinterpret_cast<int (*)(long)>(dlsym(RTLD_DEFAULT, "rq57sim_i2cdev_power_cycle"));
    ASSERT_NE(power_cycle, nullptr);
    ASSERT_EQ(power_cycle(1), 0);
    EXPECT_EQ(power_cycle(5), -1) << "no such node";
    EXPECT_EQ(read_at(one, 0x60, kPlain), -ENXIO);
    EXPECT_EQ(read_at(one, 0x55, kPlain), read_at(two, 0x55, kPlain));
    EXPECT_EQ(read_at(one, 0x56, kPlain), read_at(two, 0x56, kPlain));
    EXPECT_NE(read_at(one, 0x55, kPlain), 0xF0);
}

// A fault of one entry (by register, by request, named) fails that sensor's
// accesses only.
TEST_F(Buses, FaultsStayWithTheSensorThatNamesThem) {
    setenv("RQ57_SIM",
           "addr=0x55,boot_ms=0,fail_code=121,fail_read=0x41@*;addr=0x56,boot_ms=0,fail_request=smbus@*;"
           "addr=0x57,fault=never_boot",
           1);
    const int fd = node(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_at(fd, 0x55, kPlain), -EREMOTEIO);
    EXPECT_EQ(smbus_read_at(fd, 0x55, kPlain), -EREMOTEIO);
    EXPECT_GE(smbus_read_at(fd, 0x55, kPlain + 1), 0);
    EXPECT_GE(read_at(fd, 0x56, kPlain), 0);
    EXPECT_EQ(smbus_read_at(fd, 0x56, kPlain), -EIO);
    EXPECT_EQ(smbus_read_at(fd, 0x56, RQ57_REG_BOOT_STATUS), -EIO);
    EXPECT_EQ(read_at(fd, 0x56, RQ57_REG_BOOT_STATUS), 1);
    EXPECT_EQ(smbus_read_at(fd, 0x57, RQ57_REG_BOOT_STATUS), 0);
    EXPECT_EQ(smbus_read_at(fd, 0x55, RQ57_REG_BOOT_STATUS), 1);
}

// One clock for the process: a sleep lets the sensors of every node run on.
TEST_F(Buses, SensorsOfEveryNodeShareTheProcessClock) {
    setenv("RQ57_SIM", "bus=1,boot_ms=3;bus=3,boot_ms=8", 1);
    const int one = node(1), three = node(3);
    ASSERT_GE(one, 0);
    ASSERT_GE(three, 0);
    EXPECT_EQ(read_at(one, 0x55, RQ57_REG_BOOT_STATUS), 0);
    EXPECT_EQ(read_at(three, 0x55, RQ57_REG_BOOT_STATUS), 0);
    usleep(5000);
    EXPECT_EQ(read_at(one, 0x55, RQ57_REG_BOOT_STATUS), 1);
    EXPECT_EQ(read_at(three, 0x55, RQ57_REG_BOOT_STATUS), 0);
    usleep(5000);
    EXPECT_EQ(read_at(three, 0x55, RQ57_REG_BOOT_STATUS), 1);
}

// A fault campaign's checkpoint keeps every sensor of the node.
TEST_F(Buses, RewindPutsBackEverySensorOfTheNode) {
    setenv("RQ57_SIM", "addr=0x55,boot_ms=0;addr=0x56,boot_ms=0", 1);
    auto checkpoint = reinterpret_cast<int (*)(long)>(dlsym(RTLD_DEFAULT, "rq57sim_i2cdev_checkpoint"));
    auto rewind = reinterpret_cast<int (*)(long, long)>(dlsym(RTLD_DEFAULT, "rq57sim_i2cdev_rewind"));
    ASSERT_TRUE(checkpoint && rewind);
    const int fd = node(1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write_at(fd, 0x55, kPlain, 0x11), 0);
    ASSERT_EQ(write_at(fd, 0x56, kPlain, 0x22), 0);
    ASSERT_EQ(checkpoint(1), 0);
    ASSERT_EQ(write_at(fd, 0x55, kPlain, 0x33), 0);
    ASSERT_EQ(write_at(fd, 0x56, RQ57_REG_SLAVE_ADDR, 0x60), 0);
    ASSERT_EQ(rewind(1, -1), 0);
    EXPECT_EQ(read_at(fd, 0x55, kPlain), 0x11);
    EXPECT_EQ(read_at(fd, 0x56, kPlain), 0x22);
    EXPECT_EQ(read_at(fd, 0x60, kPlain), -ENXIO);
}

// The dump names each sensor of a node of several, at its address now.
TEST_F(Buses, DumpHoldsEverySensorOfANode) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "a child of the test program cannot run under user-mode emulation";
#endif
    const std::string dump = ::testing::TempDir() + "rq57_buses_dump_" + std::to_string(getpid());
    std::remove(dump.c_str());
    setenv("RQ57_SIM", "addr=0x55,boot_ms=0;addr=0x56,boot_ms=0", 1);
    setenv("RQ57_SIM_DUMP", dump.c_str(), 1);
    EXPECT_EXIT(
        {
            const int fd = node(1);
            write_at(fd, 0x56, kPlain, 0x5A);
            write_at(fd, 0x56, RQ57_REG_SLAVE_ADDR, 0x29);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(dump);
    std::vector<std::string> heads;
    std::string last_plain;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("node", 0) == 0 || line.rfind("sensor", 0) == 0) heads.push_back(line);
        if (line.rfind("direct 41 ", 0) == 0) last_plain = line;
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"node 1", "sensor 55", "sensor 29"}));
    EXPECT_EQ(last_plain, "direct 41 5a");
    std::remove(dump.c_str());
}

// A scene list that places its sensors on nodes RQ57_SIM_BUS leaves out, or
// names the bus in some entries only, stops the process naming the variable.
TEST(BusesConfig, RefusesListsThatDoNotFit) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "a child of the test program cannot run under user-mode emulation";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *scene, *buses, *says;
    } cases[] = {
        {"bus=1,addr=0x55;bus=3,addr=0x55", "1", "RQ57_SIM_BUS: '1' does not list node 3"},
        {"bus=1,addr=0x55;addr=0x56", nullptr, "RQ57_SIM: sensor 2: either every sensor names its bus"},
        {"addr=0x55;addr=0x56,distance=far", nullptr, "RQ57_SIM: sensor 2: bad value 'far'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scene);
        EXPECT_EXIT(
            {
                setenv("RQ57_SIM", c.scene, 1);
                if (c.buses) setenv("RQ57_SIM_BUS", c.buses, 1);
                open("/dev/i2c-1", O_RDWR);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(2), std::string("rq57sim_i2cdev: ") + c.says);
    }
}

}  // namespace

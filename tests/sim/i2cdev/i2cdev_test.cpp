// The i2c-dev emulation answers as the kernel's i2c-dev does on an adapter
// with plain I2C and SMBus emulation: the ioctls and their errors, the
// transfer limits, bad pointers, read()/write(), descriptors that are
// duplicated or closed behind its back, node names, its environment, and
// every way of sleeping. Each case runs in its own process with the emulation
// preloaded; it reads its environment at the first /dev/i2c- open or sleep, so
// a case sets the environment first.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rq57/rq57_regs.h"

namespace {

constexpr uint8_t kSensor = 0x55;
constexpr uint8_t kPlain = RQ57_REG_STEPLSB;  // a register that keeps what is written (0x41, 0x42)
#ifdef RQ57_UNDER_EMULATION
constexpr int kNoSuchIoctl = ENOSYS;  // what user-mode emulation answers for an ioctl it does not know
#else
constexpr int kNoSuchIoctl = ENOTTY;  // what the kernel answers on a file that is no i2c-dev node
#endif

// errno of a call that returned -1, or 0 when it succeeded.
int err_of(long result) { return result < 0 ? errno : 0; }

class Emulation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(dlopen("librq57sim_i2cdev.so", RTLD_NOLOAD | RTLD_LAZY), nullptr)
            << "run with LD_PRELOAD=librq57sim_i2cdev.so";
        setenv("RQ57_SIM", "boot_ms=0", 1);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }
    // Opens node 1 and addresses the sensor.
    int bus() {
        if (fd_ < 0) {
            fd_ = open("/dev/i2c-1", O_RDWR);
            EXPECT_GE(fd_, 0) << std::strerror(errno);
            EXPECT_EQ(ioctl(fd_, I2C_SLAVE, kSensor), 0);
        }
        return fd_;
    }

    int rdwr(std::vector<i2c_msg> msgs) {
        i2c_rdwr_ioctl_data d{msgs.data(), static_cast<uint32_t>(msgs.size())};
        return err_of(ioctl(bus(), I2C_RDWR, &d));
    }

    int smbus(uint8_t rw, uint8_t cmd, uint32_t size, i2c_smbus_data *data) {
        i2c_smbus_ioctl_data a{rw, cmd, size, data};
        return err_of(ioctl(bus(), I2C_SMBUS, &a));
    }

    uint8_t read_byte_data(uint8_t reg) {
        i2c_smbus_data d{};
        EXPECT_EQ(smbus(I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &d), 0);
        return d.byte;
    }

    void write_byte_data(uint8_t reg, uint8_t v) {
        i2c_smbus_data d{};
        d.byte = v;
        EXPECT_EQ(smbus(I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &d), 0);
    }

    int fd_ = -1;
};

TEST_F(Emulation, AnswersTheAdapterAndAddressIoctlsAsI2cDev) {
    unsigned long funcs = 0;
    ASSERT_EQ(err_of(ioctl(bus(), I2C_FUNCS, &funcs)), 0);
    EXPECT_EQ(funcs, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL));
    EXPECT_EQ(funcs & (I2C_FUNC_10BIT_ADDR | I2C_FUNC_SMBUS_READ_BLOCK_DATA | I2C_FUNC_PROTOCOL_MANGLING), 0u);

    struct Case {
        const char *what;
        unsigned long request, arg;
        int err;
    };
    const Case cases[] = {
        {"funcs into nothing", I2C_FUNCS, 0, EFAULT},
        {"7-bit address", I2C_SLAVE, 0x29, 0},
        {"address beyond 7 bits", I2C_SLAVE, 0x80, EINVAL},
        {"forced address", I2C_SLAVE_FORCE, 0x55, 0},
        {"forced address beyond 7 bits", I2C_SLAVE_FORCE, 0x3FF, EINVAL},
        {"7-bit addressing", I2C_TENBIT, 0, 0},
        {"10-bit addressing: no such adapter", I2C_TENBIT, 1, EOPNOTSUPP},
        {"PEC on", I2C_PEC, 1, 0},
        {"PEC off", I2C_PEC, 0, 0},
        {"retries", I2C_RETRIES, 3, 0},
        {"timeout", I2C_TIMEOUT, 100, 0},
        {"timeout beyond INT_MAX", I2C_TIMEOUT, static_cast<unsigned long>(INT_MAX) + 1, EINVAL},
        {"a terminal's request", TCGETS, 0, ENOTTY},
        {"no request of i2c-dev", 0x0799, 0, ENOTTY},
    };
    for (const Case &c : cases)
        EXPECT_EQ(err_of(ioctl(bus(), c.request, c.arg)), c.err) << c.what;
}

TEST_F(Emulation, RdwrHasTheKernelsLimitsAndRefusesBadPointers) {
    // With a trace, which reads the buffers too.
    const std::string trace = ::testing::TempDir() + "rq57_emu_limits_" + std::to_string(getpid()) + ".trace";
    setenv("RQ57_SIM_TRACE", trace.c_str(), 1);
    uint8_t reg = RQ57_REG_BOOT_STATUS, byte = 0;
    std::vector<uint8_t> big(8193);
    uint8_t zero = 0;
    auto msg = [](uint16_t addr, uint16_t flags, uint16_t len, uint8_t *buf) { return i2c_msg{addr, flags, len, buf}; };
    struct Case {
        const char *what;
        std::vector<i2c_msg> msgs;
        int err;
    };
    const std::vector<Case> cases = {
        {"write with no buffer", {msg(kSensor, 0, 2, nullptr)}, EFAULT},
        {"read into no buffer", {msg(kSensor, 0, 1, &reg), msg(kSensor, I2C_M_RD, 1, nullptr)}, EFAULT},
        {"buffer the process cannot read", {msg(kSensor, 0, 2, reinterpret_cast<uint8_t *>(8))}, EFAULT},
        {"message longer than 8192", {msg(kSensor, 0, 8193, big.data())}, EINVAL},
        {"10-bit address", {msg(kSensor, I2C_M_TEN, 1, &reg)}, EOPNOTSUPP},
        {"protocol mangling", {msg(kSensor, I2C_M_IGNORE_NAK, 1, &reg)}, EOPNOTSUPP},
        {"length-prefixed read without room", {msg(kSensor, I2C_M_RD | I2C_M_RECV_LEN, 1, &zero)}, EINVAL},
        {"address beyond 7 bits", {msg(0x80, 0, 1, &reg)}, EINVAL},
        {"nobody at the address", {msg(0x54, 0, 1, &reg)}, ENXIO},
        {"zero-length write probes the address", {msg(kSensor, 0, 0, nullptr)}, 0},
        {"8192 bytes are allowed", {msg(kSensor, 0, 1, &reg), msg(kSensor, I2C_M_RD, 8192, big.data())}, 0},
        {"register then byte", {msg(kSensor, 0, 1, &reg), msg(kSensor, I2C_M_RD, 1, &byte)}, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(rdwr(c.msgs), c.err) << c.what;

    i2c_msg one = msg(kSensor, 0, 1, &reg);
    std::vector<i2c_msg> many(43, one);
    struct Request {
        const char *what;
        i2c_rdwr_ioctl_data data;
        int err;
    } requests[] = {
        {"no messages", {&one, 0}, EINVAL},
        {"no message array", {nullptr, 1}, EINVAL},
        {"43 messages", {many.data(), 43}, EINVAL},
        {"42 messages", {many.data(), 42}, 0},
    };
    for (Request &r : requests) {
        const long result = ioctl(bus(), I2C_RDWR, &r.data);
        EXPECT_EQ(err_of(result), r.err) << r.what;
        if (r.err == 0) {
            EXPECT_EQ(result, 42) << r.what;
        }
    }
    EXPECT_EQ(err_of(ioctl(bus(), I2C_RDWR, nullptr)), EFAULT) << "no request";
    std::remove(trace.c_str());
}

TEST_F(Emulation, FailedRequestDeliversNoReadBytes) {
    uint8_t reg = RQ57_REG_BOOT_STATUS, got = 0xAA, stray = 0;
    // The read succeeds on the bus, the message after it is not acknowledged.
    EXPECT_EQ(rdwr({{kSensor, 0, 1, &reg}, {kSensor, I2C_M_RD, 1, &got}, {0x54, 0, 1, &stray}}), ENXIO);
    EXPECT_EQ(got, 0xAA);
    EXPECT_EQ(rdwr({{kSensor, 0, 1, &reg}, {kSensor, I2C_M_RD, 1, &got}}), 0);
    EXPECT_EQ(got, 1);
}

TEST_F(Emulation, SmbusTransfersReachTheRegistersAsI2cMessages) {
    write_byte_data(kPlain, 0x12);
    EXPECT_EQ(read_byte_data(kPlain), 0x12);

    i2c_smbus_data w{};
    w.word = 0xBEEF;  // low byte first
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, kPlain, I2C_SMBUS_WORD_DATA, &w), 0);
    EXPECT_EQ(read_byte_data(kPlain), 0xEF);
    EXPECT_EQ(read_byte_data(kPlain + 1), 0xBE);
    i2c_smbus_data r{};
    EXPECT_EQ(smbus(I2C_SMBUS_READ, kPlain, I2C_SMBUS_WORD_DATA, &r), 0);
    EXPECT_EQ(r.word, 0xBEEF);

    i2c_smbus_data block{};
    block.block[0] = 2;
    block.block[1] = 0x34;
    block.block[2] = 0x56;
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, kPlain, I2C_SMBUS_I2C_BLOCK_DATA, &block), 0);
    i2c_smbus_data back{};
    back.block[0] = 2;
    EXPECT_EQ(smbus(I2C_SMBUS_READ, kPlain, I2C_SMBUS_I2C_BLOCK_DATA, &back), 0);
    EXPECT_EQ(back.block[1], 0x34);
    EXPECT_EQ(back.block[2], 0x56);

    // Send byte sets the sensor's register pointer; receive byte reads from it.
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, RQ57_REG_BOOT_STATUS, I2C_SMBUS_BYTE, nullptr), 0);
    i2c_smbus_data b{};
    EXPECT_EQ(smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &b), 0);
    EXPECT_EQ(b.byte, 1);

    // An SMBus block write is the count, then the bytes.
    i2c_smbus_data counted{};
    counted.block[0] = 1;
    counted.block[1] = 0x77;
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, kPlain, I2C_SMBUS_BLOCK_DATA, &counted), 0);
    EXPECT_EQ(read_byte_data(kPlain), 1);
    EXPECT_EQ(read_byte_data(kPlain + 1), 0x77);
}

TEST_F(Emulation, SmbusRefusesWhatI2cDevRefuses) {
    i2c_smbus_data d{};
    d.block[0] = 33;
    struct Case {
        const char *what;
        uint8_t rw;
        uint32_t size;
        i2c_smbus_data *data;
        int err;
    };
    const Case cases[] = {
        {"no such size", I2C_SMBUS_READ, 9, &d, EINVAL},
        {"neither read nor write", 2, I2C_SMBUS_BYTE_DATA, &d, EINVAL},
        {"byte data without data", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, nullptr, EINVAL},
        {"data the process cannot write", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, reinterpret_cast<i2c_smbus_data *>(8), EFAULT},
        {"block longer than 32", I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, &d, EINVAL},
        {"length-prefixed block read", I2C_SMBUS_READ, I2C_SMBUS_BLOCK_DATA, &d, EOPNOTSUPP},
    };
    for (const Case &c : cases) EXPECT_EQ(smbus(c.rw, kPlain, c.size, c.data), c.err) << c.what;

    i2c_smbus_ioctl_data none{};
    EXPECT_EQ(err_of(ioctl(bus(), I2C_SMBUS, nullptr)), EFAULT);
    none.size = I2C_SMBUS_QUICK;
    none.read_write = I2C_SMBUS_WRITE;
    EXPECT_EQ(err_of(ioctl(bus(), I2C_SMBUS, &none)), 0);
    ASSERT_EQ(ioctl(bus(), I2C_SLAVE, 0x54), 0);
    EXPECT_EQ(err_of(ioctl(bus(), I2C_SMBUS, &none)), ENXIO) << "a quick write nobody acknowledges";
}

// CRC-8, x^8 + x^2 + x + 1, over the bytes of the SMBus frame.
uint8_t crc8(std::initializer_list<uint8_t> bytes) {
    uint8_t c = 0;
    for (uint8_t b : bytes) {
        c ^= b;
        for (int i = 0; i < 8; ++i) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

TEST_F(Emulation, PecIsSentAndCheckedAsTheKernelDoes) {
    ASSERT_EQ(ioctl(bus(), I2C_PEC, 1), 0);
    write_byte_data(kPlain, 0x12);  // the sensor knows no PEC: the PEC byte lands in the next register
    ASSERT_EQ(ioctl(bus(), I2C_PEC, 0), 0);
    EXPECT_EQ(read_byte_data(kPlain + 1), crc8({kSensor << 1, kPlain, 0x12}));

    // A read with PEC checks the byte after the data: right here, wrong after a change.
    ASSERT_EQ(ioctl(bus(), I2C_PEC, 1), 0);
    i2c_smbus_data d{};
    const uint8_t pec = crc8({kSensor << 1, kPlain, (kSensor << 1) | 1, 0x12});
    ASSERT_EQ(ioctl(bus(), I2C_PEC, 0), 0);
    write_byte_data(kPlain + 1, pec);
    ASSERT_EQ(ioctl(bus(), I2C_PEC, 1), 0);
    EXPECT_EQ(smbus(I2C_SMBUS_READ, kPlain, I2C_SMBUS_BYTE_DATA, &d), 0);
    EXPECT_EQ(d.byte, 0x12);
    ASSERT_EQ(ioctl(bus(), I2C_PEC, 0), 0);
    write_byte_data(kPlain + 1, pec ^ 1);
    ASSERT_EQ(ioctl(bus(), I2C_PEC, 1), 0);
    d.byte = 0xAA;
    EXPECT_EQ(smbus(I2C_SMBUS_READ, kPlain, I2C_SMBUS_BYTE_DATA, &d), EBADMSG);
    EXPECT_EQ(d.byte, 0xAA) << "a failed transfer delivers nothing";
}

TEST_F(Emulation, ReadAndWriteMoveRawBytesAtTheSlaveAddress) {
    const int fd = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t buf[2] = {RQ57_REG_BOOT_STATUS, 0};
    EXPECT_EQ(err_of(write(fd, buf, 1)), ENXIO) << "address 0 before I2C_SLAVE: nobody answers";
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, kSensor), 0);
    EXPECT_EQ(write(fd, buf, 1), 1);
    EXPECT_EQ(read(fd, buf, 1), 1);
    EXPECT_EQ(buf[0], 1);

    const uint8_t set[3] = {kPlain, 0x21, 0x43};
    EXPECT_EQ(write(fd, set, 3), 3);
    EXPECT_EQ(read_byte_data(kPlain), 0x21);
    EXPECT_EQ(read_byte_data(kPlain + 1), 0x43);

    std::vector<uint8_t> lots(10000);
    EXPECT_EQ(read(fd, lots.data(), lots.size()), 8192) << "one transfer is at most 8192 bytes";
    void *volatile nothing = nullptr;  // hidden from the compiler's own check
    EXPECT_EQ(err_of(read(fd, nothing, 1)), EFAULT);
    EXPECT_EQ(err_of(write(fd, nothing, 1)), EFAULT);
    close(fd);
}

// RQ57_SIM_IOCTL_FAIL counts every transfer request, whatever its kind, and the
// trace shows each as the emulation's header describes.
TEST_F(Emulation, InjectedFailuresCountEveryKindOfRequestAndTheTraceShowsThem) {
    const std::string trace = ::testing::TempDir() + "rq57_emu_kinds_" + std::to_string(getpid()) + ".trace";
    std::remove(trace.c_str());
    setenv("RQ57_SIM_TRACE", trace.c_str(), 1);
    setenv("RQ57_SIM_IOCTL_FAIL", "1:3", 1);
    setenv("RQ57_SIM_IOCTL_ERRNO", "121", 1);
    const int fd = bus();
    uint8_t reg = RQ57_REG_BOOT_STATUS, v = 0;
    i2c_smbus_data d{};
    EXPECT_EQ(smbus(I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &d), 0);  // request 0
    EXPECT_EQ(smbus(I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &d), EREMOTEIO);  // 1
    EXPECT_EQ(write(fd, &reg, 1), 1);  // 2
    EXPECT_EQ(err_of(read(fd, &v, 1)), EREMOTEIO);  // 3
    EXPECT_EQ(rdwr({{kSensor, 0, 1, &reg}, {kSensor, I2C_M_RD, 1, &v}}), 0);  // 4
    EXPECT_EQ(v, 1);
    usleep(10);
    timespec t{0, 2000};
    nanosleep(&t, nullptr);

    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    const std::vector<std::string> expected = {
        "open /dev/i2c-1 fd=" + std::to_string(fd),
        "ioctl fd=" + std::to_string(fd) + " slave 55 -> 0",
        "smbus fd=" + std::to_string(fd) + " read byte_data 55 20 -> 01",
        "smbus fd=" + std::to_string(fd) + " read byte_data 55 20 -> errno=121",
        "write fd=" + std::to_string(fd) + " 55 20 -> 1",
        "read fd=" + std::to_string(fd) + " 55 1 -> errno=121",
        "rdwr fd=" + std::to_string(fd) + " msgs=2 [55 0000 1 20] [55 0001 1 01] -> 2",
        "usleep 10",
        "nanosleep 2",
    };
    EXPECT_EQ(lines, expected);
    std::remove(trace.c_str());
}

// The scene's counted faults reach a client: a register's read fails in the middle
// of a block read (no bytes delivered), and requests fail by kind and occurrence,
// with the scene's fail code as errno.
TEST_F(Emulation, SceneFailsRegistersAndRequestsAsCounted) {
    setenv("RQ57_SIM", "boot_ms=0,fail_code=121,fail_read=0x42@2,fail_request=smbus@3:write@2+", 1);
    const int fd = bus();
    uint8_t pair[2] = {0xEE, 0xEE};
    uint8_t reg = kPlain;
    EXPECT_EQ(rdwr({{kSensor, 0, 1, &reg}, {kSensor, I2C_M_RD, 2, pair}}), 0);  // the first read of 0x42
    EXPECT_EQ(rdwr({{kSensor, 0, 1, &reg}, {kSensor, I2C_M_RD, 2, pair}}), EREMOTEIO);
    i2c_smbus_data d{};
    EXPECT_EQ(smbus(I2C_SMBUS_READ, kPlain, I2C_SMBUS_BYTE_DATA, &d), 0);
    EXPECT_EQ(smbus(I2C_SMBUS_READ, kPlain, I2C_SMBUS_BYTE_DATA, &d), 0);
    EXPECT_EQ(smbus(I2C_SMBUS_READ, kPlain, I2C_SMBUS_BYTE_DATA, &d), EREMOTEIO);  // the third SMBus request
    EXPECT_EQ(smbus(I2C_SMBUS_READ, kPlain, I2C_SMBUS_BYTE_DATA, &d), 0);
    EXPECT_EQ(write(fd, &reg, 1), 1);
    EXPECT_EQ(err_of(write(fd, &reg, 1)), EREMOTEIO);
    EXPECT_EQ(err_of(write(fd, &reg, 1)), EREMOTEIO);
    EXPECT_EQ(read(fd, pair, 1), 1);
}

// Every way of looking at the node by name or descriptor sees i2c-dev's
// character device 89:1; a node RQ57_SIM_BUS does not list stays absent.
TEST_F(Emulation, NodeIsTheKernelsCharacterDeviceToEveryCallThatLooksAtIt) {
    const int fd = bus();
    const auto is_node = [](const struct stat &st) {
        return S_ISCHR(st.st_mode) && major(st.st_rdev) == 89 && minor(st.st_rdev) == 1 && st.st_size == 0;
    };
    struct stat by_path{}, by_link{}, by_fd{}, by_at{}, relative{};
    ASSERT_EQ(stat("/dev/i2c-1", &by_path), 0);
    ASSERT_EQ(lstat("/dev/i2c-1", &by_link), 0);
    ASSERT_EQ(fstat(fd, &by_fd), 0);
    ASSERT_EQ(fstatat(fd, "", &by_at, AT_EMPTY_PATH), 0);
    const int dev = open("/dev", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(fstatat(dev, "i2c-1", &relative, 0), 0);
    for (const struct stat &st : {by_path, by_link, by_fd, by_at, relative}) EXPECT_TRUE(is_node(st)) << st.st_mode;
    EXPECT_EQ(by_path.st_ino, by_fd.st_ino) << "the name and the descriptor are the same node";
    struct statx x{};
    ASSERT_EQ(statx(AT_FDCWD, "/dev/i2c-1", 0, STATX_BASIC_STATS, &x), 0);
    EXPECT_TRUE(S_ISCHR(x.stx_mode) && x.stx_rdev_major == 89 && x.stx_rdev_minor == 1);
    EXPECT_EQ(access("/dev/i2c-1", R_OK | W_OK), 0);
    EXPECT_EQ(faccessat(dev, "i2c-1", F_OK, 0), 0);
    EXPECT_EQ(err_of(access("/dev/i2c-1", X_OK)), EACCES);
    close(dev);

    struct stat none{};
    EXPECT_EQ(err_of(stat("/dev/i2c-2", &none)), ENOENT);
    EXPECT_EQ(err_of(access("/dev/i2c-01", F_OK)), ENOENT);

    // A descriptor answers fcntl, lseek and poll as the kernel's node does.
    const int ro = open("/dev/i2c-1", O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(fcntl(ro, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(err_of(lseek(fd, 0, SEEK_CUR)), ESPIPE);
    pollfd p{fd, POLLIN | POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLIN | POLLOUT);
    close(ro);
}

// A listing of /dev shows each emulated node once, as a character device, and
// nothing that RQ57_SIM_BUS does not list; rewinding shows it again.
TEST_F(Emulation, ListingOfDevShowsTheEmulatedNodes) {
    setenv("RQ57_SIM_BUS", "1,4", 1);
    auto listed = [](DIR *d) {
        std::vector<std::string> nodes;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("i2c-", 0) == 0) {
                nodes.push_back(name);
                EXPECT_EQ(e->d_type, DT_CHR) << name;
            }
        }
        return nodes;
    };
    DIR *d = opendir("/dev");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(listed(d), (std::vector<std::string>{"i2c-1", "i2c-4"}));
    rewinddir(d);
    EXPECT_EQ(listed(d), (std::vector<std::string>{"i2c-1", "i2c-4"}));
    closedir(d);
    DIR *by_fd = fdopendir(open("/dev", O_RDONLY | O_DIRECTORY));
    ASSERT_NE(by_fd, nullptr);
    EXPECT_EQ(listed(by_fd).size(), 2u);
    closedir(by_fd);
    DIR *other = opendir("/");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(listed(other).size(), 0u);
    closedir(other);
}

// Each sysfs folder that lists adapters shows every emulated bus as a link
// "i2c-N" whose name file says it is virtual; a folder the machine lacks lists
// only the dots and those entries. The name file is read-only, and names of
// buses that are not emulated, or not written as the kernel writes them, and
// /proc/bus/i2c reach the real file system.
TEST_F(Emulation, SysfsListsEachEmulatedAdapterWithAVirtualName) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "a 32-bit program's folder listing under user-mode emulation stops at the host's large offsets";
#endif
    setenv("RQ57_SIM_BUS", "1,4", 1);
    const std::string kName = "rq57 virtual I2C adapter\n";
    auto real_open_err = [](const std::string &path) {
        const long fd = syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY);
        const int err = err_of(fd);
        if (fd >= 0) close(static_cast<int>(fd));
        return err;
    };
    for (const std::string folder : {"/sys/class/i2c-dev", "/sys/class/i2c-adapter", "/sys/bus/i2c/devices"}) {
        SCOPED_TRACE(folder);
        const bool exists = syscall(SYS_faccessat, AT_FDCWD, folder.c_str(), F_OK) == 0;
        DIR *d = opendir((folder + "/").c_str());
        ASSERT_NE(d, nullptr) << std::strerror(errno);
        std::vector<std::string> ours, others;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "i2c-1" || name == "i2c-4") {
                ours.push_back(name);
                if (!exists) EXPECT_EQ(e->d_type, DT_LNK) << name;
            } else if (name != "." && name != "..") {
                others.push_back(name);
            }
        }
        closedir(d);
        EXPECT_EQ(ours, (std::vector<std::string>{"i2c-1", "i2c-4"}));
        if (!exists) EXPECT_EQ(others, std::vector<std::string>{});

        const std::string one = folder + "/i2c-1/name";
        FILE *f = fopen(one.c_str(), "re");
        ASSERT_NE(f, nullptr) << std::strerror(errno);
        char line[64] = {};
        EXPECT_NE(fgets(line, sizeof line, f), nullptr);
        EXPECT_EQ(line, kName);
        EXPECT_EQ(fgets(line, sizeof line, f), nullptr);
        fclose(f);
        const int fd = open((folder + "/i2c-4/name").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char buf[64];
        EXPECT_EQ(read(fd, buf, sizeof buf), static_cast<ssize_t>(kName.size()));
        EXPECT_EQ(std::string(buf, kName.size()), kName);
        EXPECT_EQ(err_of(write(fd, "x", 1)), EBADF);
        close(fd);
        EXPECT_EQ(err_of(open(one.c_str(), O_RDWR)), EACCES);
        errno = 0;
        EXPECT_EQ(fopen(one.c_str(), "w"), nullptr);
        EXPECT_EQ(errno, EACCES);

        for (const std::string other : {folder + "/i2c-2/name", folder + "/i2c-01/name", folder + "/i2c-1/name2"}) {
            errno = 0;
            FILE *real = fopen(other.c_str(), "r");
            EXPECT_EQ(real == nullptr ? errno : 0, real_open_err(other)) << other;
            if (real != nullptr) fclose(real);
        }
    }
    errno = 0;
    FILE *proc = fopen("/proc/bus/i2c", "r");
    EXPECT_EQ(proc == nullptr ? errno : 0, real_open_err("/proc/bus/i2c"));
    if (proc != nullptr) fclose(proc);
}

// pread and pwrite ignore the offset; each piece of a vector is a transfer of
// its own, and the sensor's register pointer runs on from one to the next.
TEST_F(Emulation, PositionedAndVectoredCallsActAsReadAndWrite) {
    const int fd = bus();
    uint8_t reg = RQ57_REG_BOOT_STATUS, v = 0;
    ASSERT_EQ(write(fd, &reg, 1), 1);
    ASSERT_EQ(pread(fd, &v, 1, 4096), 1);
    EXPECT_EQ(v, 1) << "the boot flag, whatever the offset";

    uint8_t a[2] = {kPlain, 0x12}, b[2] = {kPlain + 1, 0x34};
    iovec out[2] = {{a, 2}, {b, 2}};
    ASSERT_EQ(pwritev(fd, out, 2, 77), 4);
    ASSERT_EQ(pwrite(fd, &a[0], 1, 3), 1);
    uint8_t first = 0, second = 0;
    iovec in[2] = {{&first, 1}, {&second, 1}};
    ASSERT_EQ(readv(fd, in, 2), 2);
    EXPECT_EQ(first, 0x12);
    EXPECT_EQ(second, 0x34);
    volatile int negative = -1;
    EXPECT_EQ(err_of(readv(fd, in, negative)), EINVAL);
    iovec *volatile nowhere = nullptr;
    EXPECT_EQ(err_of(writev(fd, nowhere, 1)), EFAULT);
}

// gettimeofday with only the zone. The C library declares the time value never
// null; passing null is what this call is about.
__attribute__((no_sanitize("nonnull-attribute"))) int zone_only(struct timezone *tz) {
    timeval *volatile no_time = nullptr;
    return gettimeofday(no_time, tz);
}

// Arguments the C library allows, each once a crash: no time value, only the zone;
// an I2C block read of no bytes.
TEST_F(Emulation, NullTimeValuesAndEmptyBlocksAreAnswered) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "crashes a 32-bit program under user-mode emulation; not yet understood";
#endif
    usleep(1000);  // the clocks now run ahead
    struct timezone tz{};
    EXPECT_EQ(zone_only(&tz), 0);
    i2c_smbus_data d{};
    d.block[0] = 0;
    EXPECT_EQ(smbus(I2C_SMBUS_READ, RQ57_REG_BOOT_STATUS, I2C_SMBUS_I2C_BLOCK_DATA, &d), 0);
    EXPECT_EQ(d.block[0], 0);
}

// Each request takes its time on a 400 kHz bus: a client that polls without
// sleeping sees the sensor boot, and its clock moved on by the bus time.
TEST_F(Emulation, RequestsTakeTheirBusTime) {
    setenv("RQ57_SIM", "boot_ms=5", 1);
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    int polls = 0;
    while (read_byte_data(RQ57_REG_BOOT_STATUS) != 1 && polls < 1000) ++polls;
    clock_gettime(CLOCK_MONOTONIC, &after);
    // A byte-data read: start, address, register, repeated start, address, data,
    // stop: 39 clocks of 2.5 us, 97.5 us. The 53rd poll is the first after the boot at 5 ms.
    EXPECT_EQ(polls, 52);
    const int64_t ns = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    EXPECT_GE(ns, 5000000);
}

TEST_F(Emulation, DuplicatesShareTheOpenFileAndClosesItDidNotSeeAreNoticed) {
    const int fd = bus();
    unsigned long funcs = 0;

    const int copy = dup(fd);
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    ASSERT_GE(copy, 0);
    ASSERT_GE(high, 100);
    ASSERT_EQ(ioctl(copy, I2C_SLAVE, 0x54), 0);  // the address belongs to the open file
    uint8_t reg = kPlain;
    EXPECT_EQ(err_of(write(high, &reg, 1)), ENXIO);
    EXPECT_EQ(err_of(write(fd, &reg, 1)), ENXIO);
    ASSERT_EQ(ioctl(high, I2C_SLAVE, kSensor), 0);
    EXPECT_EQ(write(copy, &reg, 1), 1);
    close(fd);
    fd_ = -1;
    EXPECT_EQ(err_of(ioctl(copy, I2C_FUNCS, &funcs)), 0) << "the open file lives while a copy does";

    // dup2 over an emulated number: it names /dev/null now.
    const int null = open("/dev/null", O_RDWR);
    ASSERT_EQ(dup2(null, copy), copy);
    EXPECT_EQ(err_of(ioctl(copy, I2C_FUNCS, &funcs)), kNoSuchIoctl);
    EXPECT_EQ(write(copy, &reg, 1), 1) << "/dev/null takes the byte";

    // Closed where the emulation cannot see it, the number reused by a regular file.
    const int gone = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(syscall(SYS_close, gone), 0);
    ASSERT_EQ(dup2(null, gone), gone);
    EXPECT_EQ(err_of(ioctl(gone, I2C_FUNCS, &funcs)), kNoSuchIoctl);

    const int ranged = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(ranged, 0);
    ASSERT_EQ(close_range(ranged, ranged, 0), 0);
    const std::string path = ::testing::TempDir() + "rq57_emu_regular";
    const int regular = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(regular, ranged) << "the lowest free number is reused";
    EXPECT_EQ(err_of(ioctl(regular, I2C_FUNCS, &funcs)), kNoSuchIoctl);
    EXPECT_EQ(write(regular, "x", 1), 1);
    close(regular);
    std::remove(path.c_str());
    close(null);
    close(high);
}

TEST_F(Emulation, OpensOnlyNodesNamedAsTheKernelNamesThem) {
    setenv("RQ57_SIM_BUS", "1,10", 1);
    struct Case {
        const char *path;
        int err;
    };
    const Case cases[] = {
        {"/dev/i2c-1", 0},     {"/dev/i2c-10", 0},   {"/dev/i2c-01", ENOENT}, {"/dev/i2c-+1", ENOENT},
        {"/dev/i2c- 1", ENOENT}, {"/dev/i2c-1 ", ENOENT}, {"/dev/i2c-1x", ENOENT}, {"/dev/i2c-", ENOENT},
        {"/dev/i2c-2", ENOENT}, {"/dev/i2c--0", ENOENT}, {"/dev/i2c-4294967297", ENOENT},
    };
    for (const Case &c : cases) {
        const int fd = open(c.path, O_RDWR);
        EXPECT_EQ(err_of(fd), c.err) << c.path;
        if (fd >= 0) close(fd);
    }
}

int open_with(const char *var, const char *value) {
    setenv(var, value, 1);
    open("/dev/i2c-1", O_RDWR);
    return 0;
}

// A bad value stops the process with one message naming the variable.
TEST(EmulationEnvironment, EveryBadSettingStopsTheProcessNamingTheVariable) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "a child of the test program cannot run under user-mode emulation";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *var, *value;
    };
    const Case cases[] = {
        {"RQ57_SIM_BUS", ""},          {"RQ57_SIM_BUS", "01"},         {"RQ57_SIM_BUS", "1,,2"},
        {"RQ57_SIM_BUS", "1,1"},       {"RQ57_SIM_BUS", " 1"},         {"RQ57_SIM_IOCTL_FAIL", ""},
        {"RQ57_SIM_IOCTL_FAIL", "::"}, {"RQ57_SIM_IOCTL_FAIL", "1::2"}, {"RQ57_SIM_IOCTL_FAIL", "from="},
        {"RQ57_SIM_IOCTL_FAIL", "-1"}, {"RQ57_SIM_IOCTL_FAIL", "al"},  {"RQ57_SIM_IOCTL_ERRNO", ""},
        {"RQ57_SIM_IOCTL_ERRNO", "0"}, {"RQ57_SIM_IOCTL_ERRNO", "+5"}, {"RQ57_SIM_IOCTL_ERRNO", "4096"},
        {"RQ57_SIM_CLOCK", ""},        {"RQ57_SIM_CLOCK", "fast"},     {"RQ57_SIM_DUMP", "/nonexistent/dir/dump"},
        {"RQ57_SIM_TRACE", "/nonexistent/dir/trace"}, {"RQ57_SIM_SESSION", ""}, {"RQ57_SIM", "distance=far"},
        {"RQ57_SIM_IOCTL_FAILS", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        EXPECT_EXIT(std::_Exit(open_with(c.var, c.value)), ::testing::ExitedWithCode(2),
                    std::string("^rq57sim_i2cdev: ") + c.var + ": [^\n]*\n$");
    }
}

// 0 when the sensor (booting after 5 ms) is unbooted before `sleep_5ms` and
// booted after it, and the monotonic clock moved on by the 5 ms.
int boots_after(const std::function<void()> &sleep_5ms) {
    setenv("RQ57_SIM", "boot_ms=5", 1);
    const int fd = open("/dev/i2c-1", O_RDWR);
    ioctl(fd, I2C_SLAVE, kSensor);
    auto boot_flag = [&] {
        i2c_smbus_data d{};
        i2c_smbus_ioctl_data a{I2C_SMBUS_READ, RQ57_REG_BOOT_STATUS, I2C_SMBUS_BYTE_DATA, &d};
        return ioctl(fd, I2C_SMBUS, &a) == 0 ? d.byte : 0xFF;
    };
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const int unbooted = boot_flag();
    sleep_5ms();
    const int booted = boot_flag();
    clock_gettime(CLOCK_MONOTONIC, &after);
    const long long waited = (after.tv_sec - before.tv_sec) * 1000000000ll + after.tv_nsec - before.tv_nsec;
    return unbooted == 0 && booted == 1 && waited >= 5000000 ? 0 : 1;
}

// Every way of sleeping lets the sensor's time pass.
TEST(EmulationTime, EverySleepAdvancesTheSensor) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "a child of the test program cannot run under user-mode emulation";
#endif
    struct Way {
        const char *name;
        std::function<void()> sleep_5ms;
    };
    const Way ways[] = {
        {"usleep", [] { usleep(5000); }},
        {"nanosleep", [] { timespec t{0, 5000000}; nanosleep(&t, nullptr); }},
        {"clock_nanosleep", [] { timespec t{0, 5000000}; clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr); }},
        {"clock_nanosleep to a deadline",
         [] {
             timespec t{};
             clock_gettime(CLOCK_MONOTONIC, &t);
             t.tv_nsec += 5000000;
             if (t.tv_nsec >= 1000000000) t.tv_sec += 1, t.tv_nsec -= 1000000000;
             clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
         }},
        {"sleep", [] { sleep(1); }},
        {"select", [] { timeval t{0, 5000}; select(0, nullptr, nullptr, nullptr, &t); }},
        {"poll", [] { poll(nullptr, 0, 5); }},
    };
    for (const Way &w : ways) {
        SCOPED_TRACE(w.name);
        EXPECT_EXIT(std::_Exit(boots_after(w.sleep_5ms)), ::testing::ExitedWithCode(0), "");
    }
}

TEST(EmulationTime, RealClockRunsTheSensorOnTheMonotonicClock) {
    // A real sleep: this is what it tests.
    setenv("RQ57_SIM", "boot_ms=200", 1);
    setenv("RQ57_SIM_CLOCK", "real", 1);
    // The sensor's clock starts at the first open, not before `opened`.
    timespec opened{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &opened);
    const int fd = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, kSensor), 0);
    auto boot_flag = [&] {
        i2c_smbus_data d{};
        i2c_smbus_ioctl_data a{I2C_SMBUS_READ, RQ57_REG_BOOT_STATUS, I2C_SMBUS_BYTE_DATA, &d};
        EXPECT_EQ(ioctl(fd, I2C_SMBUS, &a), 0);
        return d.byte;
    };
    const int early = boot_flag();
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long since_ms = (now.tv_sec - opened.tv_sec) * 1000ll + (now.tv_nsec - opened.tv_nsec) / 1000000;
    // Booted only if the 200 ms can have passed: a busy machine may take that long.
    EXPECT_TRUE(early == 0 || since_ms >= 200) << "booted after " << since_ms << " ms";
    timespec t{0, 250000000};
    nanosleep(&t, nullptr);
    EXPECT_EQ(boot_flag(), 1);
    close(fd);
}

// In a session, the processes drive one sensor on one clock.
// A journal that is not one this emulation wrote is refused with one line naming
// the file, before it can take the process's time or memory.
TEST(EmulationSession, HostileJournalsAreRefusedNamingTheFile) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "a child of the test program cannot run under user-mode emulation";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Record {
        int32_t bus;
        uint8_t kind, addr, value, pad;
        uint64_t arg;
    };
    const struct {
        const char *what;
        std::vector<Record> records;
    } cases[] = {
        {"an endless advance", {{0, 5, 0, 0, 0, UINT64_MAX}}},
        {"advances that add up beyond the bound", {{0, 5, 0, 0, 0, 1ull << 41}, {0, 5, 0, 0, 0, 1ull << 41}, {0, 5, 0, 0, 0, 1}}},
        {"a sensor on a node not emulated", {{7, 1, 0, 0, 0, 0}}},
        {"an unknown request kind", {{1, 1, 0, 0, 0, 0}, {0, 6, 0, 9, 0, 0}}},
    };
    const std::string session = ::testing::TempDir() + "rq57_emu_hostile_journal";  // the death tests' children name it too
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream out(session, std::ios::binary | std::ios::trunc);
        const uint64_t start = 1;
        out.write("RQ57SIM1", 8);
        out.write(reinterpret_cast<const char *>(&start), 8);
        for (const Record &r : c.records) out.write(reinterpret_cast<const char *>(&r), sizeof r);
        out.close();
        EXPECT_EXIT(std::_Exit(open_with("RQ57_SIM_SESSION", session.c_str())), ::testing::ExitedWithCode(2),
                    "^rq57sim_i2cdev: RQ57_SIM_SESSION: " + session + ": [^\n]*\n$");
    }
    std::remove(session.c_str());
}

TEST(EmulationSession, ProcessesShareTheSensorAndItsTime) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "a child of the test program cannot run under user-mode emulation";
#endif
    const std::string session = ::testing::TempDir() + "rq57_emu_session_" + std::to_string(getpid());
    std::remove(session.c_str());
    setenv("RQ57_SIM_SESSION", session.c_str(), 1);
    setenv("RQ57_SIM", "boot_ms=5", 1);
    const int fd = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, kSensor), 0);
    auto smbus = [&](uint8_t rw, uint8_t reg, uint8_t v) {
        i2c_smbus_data d{};
        d.byte = v;
        i2c_smbus_ioctl_data a{rw, reg, I2C_SMBUS_BYTE_DATA, &d};
        return ioctl(fd, I2C_SMBUS, &a) == 0 ? d.byte : -1;
    };
    EXPECT_EQ(smbus(I2C_SMBUS_READ, RQ57_REG_BOOT_STATUS, 0), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(5000);  // the sensor boots in the child's time
        const int mine = open("/dev/i2c-1", O_RDWR);
        ioctl(mine, I2C_SLAVE, kSensor);
        i2c_smbus_data d{};
        d.byte = 0x5A;
        i2c_smbus_ioctl_data a{I2C_SMBUS_WRITE, kPlain, I2C_SMBUS_BYTE_DATA, &d};
        std::_Exit(ioctl(mine, I2C_SMBUS, &a) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(smbus(I2C_SMBUS_READ, RQ57_REG_BOOT_STATUS, 0), 1);
    EXPECT_EQ(smbus(I2C_SMBUS_READ, kPlain, 0), 0x5A);
    close(fd);
    std::remove(session.c_str());
}

}  // namespace

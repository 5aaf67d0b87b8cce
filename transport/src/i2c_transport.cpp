// i2c_transport.cpp - the core's four callbacks over Linux i2c-dev.
//
// One module-level descriptor names the bus node and carries the transfer in
// progress. The node is opened at the first transfer, registered in a small
// table so that descriptors naming the same node share one open file, and
// kept open. Choosing another bus makes the next transfer register that node
// (opening it, or taking its descriptor from the table); a node that failed to
// open is tried again at the first transfer after the next choice. Every read
// is one combined write-then-read I2C_RDWR request followed by a 1 ms sleep.
//
// Nothing here is locked: the callers serialise (the JNI natives hold one lock
// for each native's whole run).
#include "rq57/rq57transport.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rq57transport/bus.h"
#include "rq57transport/log.h"

namespace {

using rq57transport::kNodePathSize;
constexpr int kBusSlots = 5;
constexpr useconds_t kReadSettleUs = 1000;

struct I2cDevice {
    const char *bus_path;
    const char *dev_name;
    uint8_t slave_addr;
    int fd;
    uint8_t *write_buf;
    uint16_t write_len;
    uint8_t *read_buf;
    uint16_t read_len;
};

struct BusSlot {
    char path[kNodePathSize];  // empty: free slot
    int fd;
    int users;
};

// The transfer's bytes live in the module, so no transfer allocates.
uint8_t write_data[2];
uint8_t read_data[1];
char bus_path_buf[kNodePathSize];

I2cDevice i2c_dev = {"/dev/i2c-1", "rq57", 0, 0, nullptr, 0, nullptr, 0};
BusSlot bus_table[kBusSlots];
// 0 until a transfer has registered the descriptor's bus path; set back to 0
// when i2c_dev_set_bus names another node, or after the node failed to open.
uint8_t dev_init_done = 0;

bool in_bus_table(int fd) {
    for (const BusSlot &slot : bus_table)
        if (slot.path[0] != '\0' && slot.fd == fd) return true;
    return false;
}

void i2c_bus_register(const char *path) {
    for (BusSlot &slot : bus_table) {
        if (std::strcmp(slot.path, path) == 0) {
            i2c_dev.fd = slot.fd;
            ++slot.users;
            return;
        }
    }
    i2c_dev.fd = open(path, O_RDWR);
    if (i2c_dev.fd < 0) {
        RQ57_LOGE("%s, open failed(errno=%s)", "i2c_bus_register", std::strerror(errno));
        return;
    }
    for (BusSlot &slot : bus_table) {
        if (slot.path[0] == '\0') {
            slot.fd = i2c_dev.fd;
            std::snprintf(slot.path, sizeof slot.path, "%s", path);
            slot.users = 1;
            return;
        }
    }
    // Every slot taken: the file stays open in the descriptor, unregistered.
}

void i2c_dev_init() {
    i2c_bus_register(i2c_dev.bus_path);
    if (i2c_dev.fd < 0) RQ57_LOGE("%s, %s is error\n", "i2c_dev_init", i2c_dev.dev_name);
}

// The bus is registered at the first transfer after it was chosen; a failed
// open leaves a negative descriptor on which every request fails until
// i2c_dev_set_bus is called again.
void first_transfer_check() {
    if (dev_init_done == 0) {
        dev_init_done = 1;
        i2c_dev_init();
    }
}

// One I2C_RDWR request on `fd`. Returns 0 or the positive errno, logged as `who`.
int rdwr(int fd, const char *who, i2c_msg *msgs, uint32_t count) {
    i2c_rdwr_ioctl_data request = {msgs, count};
    if (ioctl(fd, I2C_RDWR, &request) >= 0) return 0;
    const int err = errno != 0 ? errno : EIO;
    RQ57_LOGE("%s, %s's iic ioctl failed(errno=%s).\n", who, i2c_dev.dev_name, std::strerror(err));
    return err;
}

int write_on(int fd, uint8_t addr, uint8_t *buf, uint16_t len) {
    i2c_msg msg = {addr, 0, len, buf};
    return rdwr(fd, "i2c_dev_write", &msg, 1);
}

// Register pointer and data in one combined transfer (repeated start).
int read_on(int fd, uint8_t addr, uint8_t *pointer, uint16_t pointer_len, uint8_t *data, uint16_t data_len) {
    i2c_msg msgs[2] = {
        {addr, 0, pointer_len, pointer},
        {addr, I2C_M_RD, data_len, data},
    };
    return rdwr(fd, "i2c_dev_read", msgs, 2);
}

// The sensor needs the pause after every read, failed or not.
int settle(int status, uint8_t byte, uint8_t *value) {
    usleep(kReadSettleUs);
    *value = status == 0 ? byte : 0;
    return status;
}

int i2c_dev_write() { return write_on(i2c_dev.fd, i2c_dev.slave_addr, i2c_dev.write_buf, i2c_dev.write_len); }

int i2c_dev_read() {
    return read_on(i2c_dev.fd, i2c_dev.slave_addr, i2c_dev.write_buf, i2c_dev.write_len, i2c_dev.read_buf,
                   i2c_dev.read_len);
}

}  // namespace

extern "C" {

void i2c_dev_set_bus(int bus) {
    char path[kNodePathSize];
    rq57transport::node_path(bus, path);
    // The node in use again: nothing to open. One that failed to open, or
    // another node, is registered at the next transfer.
    const bool failed_open = dev_init_done != 0 && i2c_dev.fd < 0;
    if (std::strcmp(path, i2c_dev.bus_path) == 0 && !failed_open) return;
    // A descriptor that found no slot is nobody else's: leaving it, close it.
    if (dev_init_done != 0 && i2c_dev.fd >= 0 && !in_bus_table(i2c_dev.fd)) close(i2c_dev.fd);
    std::memcpy(bus_path_buf, path, sizeof path);
    i2c_dev.bus_path = bus_path_buf;
    i2c_dev.fd = 0;
    dev_init_done = 0;
}

int i2c_write_byte(uint8_t addr, uint8_t reg, uint8_t value) {
    i2c_dev.slave_addr = addr;
    write_data[0] = reg;
    write_data[1] = value;
    i2c_dev.write_buf = write_data;
    i2c_dev.write_len = 2;
    first_transfer_check();
    return i2c_dev_write();
}

int i2c_read_byte(uint8_t addr, uint8_t reg, uint8_t *value) {
    i2c_dev.slave_addr = addr;
    write_data[0] = reg;
    i2c_dev.write_buf = write_data;
    i2c_dev.write_len = 1;
    read_data[0] = 0;
    i2c_dev.read_buf = read_data;
    i2c_dev.read_len = 1;
    first_transfer_check();
    const int status = i2c_dev_read();
    return settle(status, read_data[0], value);
}

void delay_1ms(uint32_t count) { usleep(static_cast<useconds_t>(count * 1000u)); }

void delay_10us(uint32_t count) { usleep(static_cast<useconds_t>(count * 10u)); }

}  // extern "C"

namespace rq57transport {

void node_path(int bus, char (&path)[kNodePathSize]) { std::snprintf(path, kNodePathSize, "/dev/i2c-%d", bus); }

RQ57_Func_Ptr_t callbacks() { return RQ57_Func_Ptr_t{i2c_write_byte, i2c_read_byte, delay_1ms, delay_10us}; }

int write_register(int fd, uint8_t addr, uint8_t reg, uint8_t value) {
    uint8_t data[2] = {reg, value};
    return write_on(fd, addr, data, sizeof data);
}

int read_register(int fd, uint8_t addr, uint8_t reg, uint8_t *value) {
    uint8_t byte = 0;
    const int status = read_on(fd, addr, &reg, 1, &byte, 1);
    return settle(status, byte, value);
}

int probe_address(int fd, uint8_t addr) {
    uint8_t byte = 0;
    i2c_msg msg = {addr, I2C_M_RD, 1, &byte};
    i2c_rdwr_ioctl_data request = {&msg, 1};
    if (ioctl(fd, I2C_RDWR, &request) >= 0) return 1;
    // Adapters report a missing acknowledgement as one or the other.
    return errno == ENXIO || errno == EREMOTEIO ? 0 : -(errno != 0 ? errno : EIO);
}

int choose_checked_bus(int bus) {
    char path[kNodePathSize];
    node_path(bus, path);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);  // the transport opens its own at the first transfer
    i2c_dev_set_bus(bus);
    return 0;
}

}  // namespace rq57transport

// The bridge's i2c-dev transport against the preloaded emulation of
// /dev/i2c-N: which node is opened and when, the exact messages of every
// ioctl, the sleeps, and the log lines and codes of failures. Each case runs
// in its own process, so the transport's module state starts fresh; the
// emulation reads its environment at the first /dev/i2c- open or sleep, so a
// case sets it before its first transfer.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rq57/rq57_regs.h"
#include "rq57/rq57sdk.h"

namespace {

// Gives each case its own trace file and a sensor that is ready at time 0. The cases check the
// transport through what it returns, what it logs and what the emulation wrote to that file.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOLOAD yields a handle only if the library is already in the process, so this fails
        // when it was not preloaded, and the case ends before it could touch a real bus.
        ASSERT_NE(dlopen("librq57sim_i2cdev.so", RTLD_NOLOAD | RTLD_LAZY), nullptr)
            << "run with LD_PRELOAD=librq57sim_i2cdev.so";
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        // Parameterised test names contain a '/', which would be read as a directory in the path
        // below.
        for (char &c : name)
            if (c == '/') c = '_';
        // The process id keeps cases that run in parallel out of each other's files.
        trace_path_ = ::testing::TempDir() + "rq57_transport_" + name + "_" + std::to_string(getpid()) + ".trace";
        // Cases compare the whole trace, so lines left by an earlier process with the same id must
        // go.
        std::remove(trace_path_.c_str());
        world("RQ57_SIM_TRACE", trace_path_.c_str());
        world("RQ57_SIM", "boot_ms=0");
    }
    void TearDown() override { std::remove(trace_path_.c_str()); }

    // Overwrites an existing value, so a case can replace the defaults that SetUp put in place.
    static void world(const char *name, const char *value) { setenv(name, value, 1); }

    // The trace without its time stamps.
    std::vector<std::string> trace() const {
        // A file that does not exist reads as an empty trace; this is how a case can check that
        // nothing was opened yet.
        std::vector<std::string> lines;
        std::ifstream in(trace_path_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(std::regex_replace(line, std::regex("^t=[0-9]+ "), ""));
        return lines;
    }

    // The trace with every descriptor number written as FD.
    std::vector<std::string> trace_fd() const {
        std::vector<std::string> lines = trace();
        // Descriptor numbers depend on what else the process has open, so they are masked wherever
        // only the order of requests matters.
        for (std::string &l : lines) l = std::regex_replace(l, std::regex("fd=[0-9]+"), "fd=FD");
        return lines;
    }

    // Runs `body` with stderr (where liblog writes) captured; returns the text.
    template <class Body>
    static std::string log_of(Body body) {
        ::testing::internal::CaptureStderr();
        body();
        return ::testing::internal::GetCapturedStderr();
    }

    // The log messages: "P TEXT" for each, P the priority letter.
    static std::vector<std::string> messages(const std::string &log) {
        // Matches the header in front of a message: tag, priority letter, date, time and two
        // numbers. The log is split at headers and not at line ends, because some messages carry a
        // newline of their own.
        static const std::regex header("RQ57 ([VDIWEF]) \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +\\d+ +\\d+ ");
        std::vector<std::string> out;
        std::vector<std::pair<size_t, size_t>> heads;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), header); it != std::sregex_iterator(); ++it)
            heads.emplace_back(it->position(), it->position() + it->length());
        for (size_t i = 0; i < heads.size(); ++i) {
            // A message runs up to the next header, or to the end of the log for the last one.
            size_t end = i + 1 < heads.size() ? heads[i + 1].first : log.size();
            std::string text = log.substr(heads[i].second, end - heads[i].second);
            // Only one newline is removed, so a message that ends in its own still shows it, as in
            // "rq57 is error\n".
            if (!text.empty() && text.back() == '\n') text.pop_back();  // liblog's own line end
            // The offset 5 skips "RQ57 " and lands on the priority letter.
            out.push_back(log.substr(heads[i].first + 5, 1) + " " + text);
        }
        return out;
    }

    std::string trace_path_;
};

TEST_F(Transport, OpensDefaultNodeAtTheFirstTransferOnly) {
    i2c_dev_set_bus(1);  // choosing a bus opens nothing
    // The check stands before the first transfer, so an open made by i2c_dev_set_bus itself would
    // show up here.
    EXPECT_TRUE(trace().empty());

    EXPECT_EQ(i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x01), 0);
    uint8_t v = 0;
    EXPECT_EQ(i2c_read_byte(0x55, RQ57_REG_BOOT_STATUS, &v), 0);
    EXPECT_EQ(v, 1);
    // A message is shown as address, flags, length and bytes in hex. Flag 0001 marks the read
    // half, so a register read is a one-byte write of the register number followed by a one-byte
    // read in the same request. The usleep belongs to the read; the write has none.
    const std::vector<std::string> expected = {
        "open /dev/i2c-1 fd=FD",
        "rdwr fd=FD msgs=1 [55 0000 2 3e01] -> 1",
        "rdwr fd=FD msgs=2 [55 0000 1 20] [55 0001 1 01] -> 2",
        "usleep 1000",
    };
    EXPECT_EQ(trace_fd(), expected);
}

TEST_F(Transport, WithoutSetBusNodeOneIsOpened) {
    uint8_t v = 0xAA;
    EXPECT_EQ(i2c_read_byte(0x55, RQ57_REG_BOOT_STATUS, &v), 0);
    // front() on an empty vector is undefined, so the case has to stop here if there is no trace.
    ASSERT_FALSE(trace().empty());
    EXPECT_EQ(trace_fd().front(), "open /dev/i2c-1 fd=FD");
}

TEST_F(Transport, LastBusBeforeTheFirstTransferIsTheOneOpened) {
    world("RQ57_SIM_BUS", "3,7");
    i2c_dev_set_bus(7);
    i2c_dev_set_bus(3);
    EXPECT_EQ(i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x00), 0);
    EXPECT_EQ(i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x01), 0);

    // Uses the unmasked trace, because the case also checks that both writes run on the very
    // descriptor that the open returned. Three lines in all mean that bus 7 was not opened.
    const std::vector<std::string> lines = trace();
    ASSERT_EQ(lines.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("open /dev/i2c-3 fd=([0-9]+)")));
    EXPECT_EQ(lines[1], "rdwr fd=" + m[1].str() + " msgs=1 [55 0000 2 3e00] -> 1");
    EXPECT_EQ(lines[2], "rdwr fd=" + m[1].str() + " msgs=1 [55 0000 2 3e01] -> 1");
}

// The bus chosen after transfers: which node each transfer goes to. A step
// is "bus N" (i2c_dev_set_bus) or "w" (one register write); the expected
// trace names descriptors by the node they were opened for (fd:N).
struct BusSwitch {
    // Doubles as the suffix of the test name, so only letters, digits and underscores are allowed.
    const char *name;
    const char *nodes;  // RQ57_SIM_BUS
    std::vector<std::string> steps;
    std::vector<std::string> expected;
};

// Without this, gtest would print the parameter as raw bytes in its messages.
void PrintTo(const BusSwitch &p, std::ostream *os) { *os << p.name; }

class TransportBusSwitch : public Transport, public ::testing::WithParamInterface<BusSwitch> {};

TEST_P(TransportBusSwitch, TransfersGoToTheChosenNode) {
    const BusSwitch &p = GetParam();
    world("RQ57_SIM_BUS", p.nodes);
    // Results of the writes are not checked here; a transfer that fails or goes elsewhere shows up
    // in the trace comparison. substr(4) drops "bus ", so "bus 3" selects 3.
    for (const std::string &step : p.steps) {
        if (step == "w")
            i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x00);
        else
            i2c_dev_set_bus(std::stoi(step.substr(4)));
    }
    // Descriptor numbers by the node whose open returned them.
    std::vector<std::string> lines = trace();
    // Pairs of descriptor number and node, in the order of the opens. A number handed out again
    // after a close would appear twice and the earlier pair would win; that does no harm in these
    // cases, where node 6 is the only one opened twice.
    std::vector<std::pair<std::string, std::string>> fds;
    const std::regex open_line("open /dev/i2c-([0-9]+) fd=([0-9]+)");
    for (const std::string &l : lines) {
        std::smatch m;
        if (std::regex_match(l, m, open_line)) fds.emplace_back(m[2].str(), m[1].str());
    }
    for (std::string &l : lines) {
        // The "( |$)" keeps fd=1 from matching the start of fd=12, and $1 puts the matched space
        // back. Writing "fd:" with a colon keeps a line already translated from matching a later
        // pair: if node 1 got descriptor 7, "fd=7 " becomes "fd:1 " and stays so.
        for (const auto &[fd, node] : fds) l = std::regex_replace(l, std::regex("fd=" + fd + "( |$)"), "fd:" + node + "$1");
    }
    EXPECT_EQ(lines, p.expected);
}

// The cases differ in when an open may appear: at the first transfer after a choice and only if
// the node has no descriptor yet. In ChoosingTwiceBeforeATransferOpensTheLast, bus 2 is chosen but
// gets no transfer, so its node must not occur in the trace.
INSTANTIATE_TEST_SUITE_P(
    Buses, TransportBusSwitch,
    ::testing::Values(
        BusSwitch{"SameBusAgainOpensNothing", "1", {"bus 1", "w", "bus 1", "w"},
                  {"open /dev/i2c-1 fd:1", "rdwr fd:1 msgs=1 [55 0000 2 3e00] -> 1",
                   "rdwr fd:1 msgs=1 [55 0000 2 3e00] -> 1"}},
        BusSwitch{"AnotherBusIsOpenedAtTheNextTransfer", "1,2", {"bus 1", "w", "bus 2", "w"},
                  {"open /dev/i2c-1 fd:1", "rdwr fd:1 msgs=1 [55 0000 2 3e00] -> 1", "open /dev/i2c-2 fd:2",
                   "rdwr fd:2 msgs=1 [55 0000 2 3e00] -> 1"}},
        BusSwitch{"ABusOpenedBeforeIsTakenFromTheTable", "1,2", {"bus 1", "w", "bus 2", "w", "bus 1", "w", "bus 2", "w"},
                  {"open /dev/i2c-1 fd:1", "rdwr fd:1 msgs=1 [55 0000 2 3e00] -> 1", "open /dev/i2c-2 fd:2",
                   "rdwr fd:2 msgs=1 [55 0000 2 3e00] -> 1", "rdwr fd:1 msgs=1 [55 0000 2 3e00] -> 1",
                   "rdwr fd:2 msgs=1 [55 0000 2 3e00] -> 1"}},
        BusSwitch{"ChoosingTwiceBeforeATransferOpensTheLast", "1,2,3", {"bus 1", "w", "bus 2", "bus 3", "w"},
                  {"open /dev/i2c-1 fd:1", "rdwr fd:1 msgs=1 [55 0000 2 3e00] -> 1", "open /dev/i2c-3 fd:3",
                   "rdwr fd:3 msgs=1 [55 0000 2 3e00] -> 1"}},
        // Five slots: the sixth node's descriptor is nobody else's, so
        // leaving it closes it, and coming back opens the node again.
        BusSwitch{"ANodeBeyondTheTableIsClosedWhenLeft", "1,2,3,4,5,6",
                  {"bus 1", "w", "bus 2", "w", "bus 3", "w", "bus 4", "w", "bus 5", "w", "bus 6", "w", "bus 1", "w",
                   "bus 6", "w"},
                  {"open /dev/i2c-1 fd:1", "rdwr fd:1 msgs=1 [55 0000 2 3e00] -> 1", "open /dev/i2c-2 fd:2",
                   "rdwr fd:2 msgs=1 [55 0000 2 3e00] -> 1", "open /dev/i2c-3 fd:3",
                   "rdwr fd:3 msgs=1 [55 0000 2 3e00] -> 1", "open /dev/i2c-4 fd:4",
                   "rdwr fd:4 msgs=1 [55 0000 2 3e00] -> 1", "open /dev/i2c-5 fd:5",
                   "rdwr fd:5 msgs=1 [55 0000 2 3e00] -> 1", "open /dev/i2c-6 fd:6",
                   "rdwr fd:6 msgs=1 [55 0000 2 3e00] -> 1", "close fd:6", "rdwr fd:1 msgs=1 [55 0000 2 3e00] -> 1",
                   "open /dev/i2c-6 fd:6", "rdwr fd:6 msgs=1 [55 0000 2 3e00] -> 1"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A node that failed to open is tried again at the first transfer after the
// next choice of a bus, the same one included; until then every request
// fails on the negative descriptor without another open.
TEST_F(Transport, NodeThatFailedToOpenIsTriedAgainAfterTheNextChoice) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "user-mode emulation answers an ioctl on a closed descriptor with ENOSYS, not EBADF";
#endif
    // Only node 1 exists, so choosing bus 7 makes the open fail.
    world("RQ57_SIM_BUS", "1");
    int missing = 0, again = 0, retried = 0, found = 0;
    const std::string log = log_of([&] {
        i2c_dev_set_bus(7);
        missing = i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x00);
        again = i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x00);
        // The same bus is chosen again on purpose: this choice is what permits another attempt to
        // open it.
        i2c_dev_set_bus(7);
        retried = i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x00);
        i2c_dev_set_bus(1);
        found = i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x01);
    });
    EXPECT_EQ(missing, EBADF);
    EXPECT_EQ(again, EBADF);
    EXPECT_EQ(retried, EBADF);
    EXPECT_EQ(found, 0);
    // Three writes go to bus 7 but only two opens appear, one for each choice. The errno 2 is
    // ENOENT. The requests on the negative descriptor leave no line in the trace.
    const std::vector<std::string> expected_trace = {"open /dev/i2c-7 errno=2", "open /dev/i2c-7 errno=2",
                                                     "open /dev/i2c-1 fd=FD", "rdwr fd=FD msgs=1 [55 0000 2 3e01] -> 1"};
    EXPECT_EQ(trace_fd(), expected_trace);
    const std::vector<std::string> open_failure = {
        "E i2c_bus_register, open failed(errno=No such file or directory)",
        "E i2c_dev_init, rq57 is error\n",
        "E i2c_dev_write, rq57's iic ioctl failed(errno=Bad file descriptor).\n",
    };
    // The first write logs the full failure, the second only the ioctl line because no open is
    // attempted, and the third the full failure again. That makes 3 + 1 + 3 messages, and the
    // successful write on bus 1 adds none.
    std::vector<std::string> expected_log = open_failure;
    expected_log.push_back(open_failure.back());
    expected_log.insert(expected_log.end(), open_failure.begin(), open_failure.end());
    EXPECT_EQ(messages(log), expected_log);
}

TEST_F(Transport, AnyIntMakesAFullPath) {
    // INT_MIN has the longest decimal form of an int, 11 characters with its sign, so a path
    // buffer that is too short would show here. The double hyphen in the expected path is the
    // prefix's own followed by the minus sign.
    world("RQ57_SIM_BUS", "-2147483648");
    i2c_dev_set_bus(INT_MIN);
    EXPECT_EQ(i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x00), 0);
    ASSERT_FALSE(trace().empty());
    EXPECT_EQ(trace_fd().front(), "open /dev/i2c--2147483648 fd=FD");
}

TEST_F(Transport, SetBusAllocatesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
#else
    i2c_dev_set_bus(1);
    // The baseline is taken after one call, so anything allocated once at first use does not
    // count. uordblks is the number of heap bytes in use; memory kept by the calls in the loop
    // would raise it.
    const size_t before = mallinfo2().uordblks;
    for (int bus = 0; bus < 10000; ++bus) i2c_dev_set_bus(bus);
    EXPECT_EQ(mallinfo2().uordblks, before);
#endif
}

TEST_F(Transport, ReadIsOneCombinedRequestThenOneMillisecond) {
    // The sensor boots after 5 ms here: the flag reads 0 first, 1 later.
    world("RQ57_SIM", "boot_ms=5");
    // The preset 0xAA shows that the 0 checked below was really delivered and not just left over.
    uint8_t v = 0xAA;
    EXPECT_EQ(i2c_read_byte(0x55, RQ57_REG_BOOT_STATUS, &v), 0);
    EXPECT_EQ(v, 0);
    // With the 1000 us sleep of the first read this comes to 6000 us, past the 5 ms boot time.
    delay_1ms(5);
    EXPECT_EQ(i2c_read_byte(0x55, RQ57_REG_BOOT_STATUS, &v), 0);
    EXPECT_EQ(v, 1);
    const std::vector<std::string> expected = {
        "open /dev/i2c-1 fd=FD",
        "rdwr fd=FD msgs=2 [55 0000 1 20] [55 0001 1 00] -> 2",
        "usleep 1000",
        "usleep 5000",
        "rdwr fd=FD msgs=2 [55 0000 1 20] [55 0001 1 01] -> 2",
        "usleep 1000",
    };
    EXPECT_EQ(trace_fd(), expected);
}

// The first byte on the wire is the register and the second the value: 4f89 is 0x89 written to
// register 0x4f. The exact comparison would also catch a sleep after a write.
TEST_F(Transport, WriteSendsRegisterThenValueWithoutSleeping) {
    EXPECT_EQ(i2c_write_byte(0x55, RQ57_REG_TOF_WRITE_ADDR, 0x89), 0);
    EXPECT_EQ(i2c_write_byte(0x55, RQ57_REG_TOF_WRITE_DATA, 0x07), 0);
    const std::vector<std::string> expected = {
        "open /dev/i2c-1 fd=FD",
        "rdwr fd=FD msgs=1 [55 0000 2 4f89] -> 1",
        "rdwr fd=FD msgs=1 [55 0000 2 5007] -> 1",
    };
    EXPECT_EQ(trace_fd(), expected);
}

// No open line is expected, since the delays need no bus.
TEST_F(Transport, DelaysSleepTheUnsigned32BitProduct) {
    delay_10us(3);
    delay_1ms(5);
    delay_10us(0);
    delay_1ms(0);
    // 5000000 * 1000 = 5000000000, less 2^32 = 4294967296, leaves 705032704.
    delay_1ms(5000000);    // 5e9 us wraps to 705032704
    delay_10us(500000000); // 5e9 us wraps likewise
    const std::vector<std::string> expected = {"usleep 30", "usleep 5000", "usleep 0", "usleep 0",
                                               "usleep 705032704", "usleep 705032704"};
    EXPECT_EQ(trace(), expected);
}

TEST_F(Transport, NodeThatCannotBeOpenedIsTriedOnceAndEveryTransferFails) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "user-mode emulation answers an ioctl on a closed descriptor with ENOSYS, not EBADF";
#endif
    // No bus is chosen in this case, so the transport falls back to node 1, which does not exist
    // in this world.
    world("RQ57_SIM_BUS", "2");  // no /dev/i2c-1
    uint8_t v = 0xAA;
    int write_status = 0, read_status = 0, second_status = 0;
    const std::string log = log_of([&] {
        write_status = i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x01);
        read_status = i2c_read_byte(0x55, RQ57_REG_BOOT_STATUS, &v);
        second_status = i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x00);
    });
    // The requests run on the negative descriptor: the kernel says EBADF.
    EXPECT_EQ(write_status, EBADF);
    EXPECT_EQ(read_status, EBADF);
    EXPECT_EQ(second_status, EBADF);
    // A failed read still overwrites the caller's byte, here 0xAA, with 0.
    EXPECT_EQ(v, 0);
    const std::vector<std::string> expected_log = {
        "E i2c_bus_register, open failed(errno=No such file or directory)",
        "E i2c_dev_init, rq57 is error\n",
        "E i2c_dev_write, rq57's iic ioctl failed(errno=Bad file descriptor).\n",
        "E i2c_dev_read, rq57's iic ioctl failed(errno=Bad file descriptor).\n",
        "E i2c_dev_write, rq57's iic ioctl failed(errno=Bad file descriptor).\n",
    };
    EXPECT_EQ(messages(log), expected_log);
    // Three failed transfers, yet one open: without a new choice of bus it is not repeated. The
    // single sleep comes from the read, which sleeps even when it fails.
    const std::vector<std::string> expected_trace = {"open /dev/i2c-1 errno=2", "usleep 1000"};
    EXPECT_EQ(trace(), expected_trace);
}

// One way for a request to fail, and the errno and text expected for it. The write and the read of
// the case must both fail in that way.
struct FailedRequest {
    const char *name;
    // Either "all" or the numbers of the requests that fail, counted from 0 and joined with
    // colons; null leaves the variable unset.
    const char *ioctl_fail;   // RQ57_SIM_IOCTL_FAIL
    const char *ioctl_errno;  // RQ57_SIM_IOCTL_ERRNO, or null
    const char *scene;        // RQ57_SIM
    int expected_errno;
    const char *errno_text;
};

void PrintTo(const FailedRequest &p, std::ostream *os) { *os << p.name; }

class TransportFailure : public Transport, public ::testing::WithParamInterface<FailedRequest> {};

// A failed request reports its errno, logs it, and a read still sleeps and
// delivers 0.
TEST_P(TransportFailure, IsLoggedAndReported) {
    const FailedRequest &p = GetParam();
    // setenv must not be given a null value, so a null field is skipped.
    if (p.ioctl_fail) world("RQ57_SIM_IOCTL_FAIL", p.ioctl_fail);
    if (p.ioctl_errno) world("RQ57_SIM_IOCTL_ERRNO", p.ioctl_errno);
    world("RQ57_SIM", p.scene);
    uint8_t v = 0xAA;
    int w = 0, r = 0;
    // The order matters: the write is request 0 and the read is request 1, which is what "0:1" in
    // the parameters refers to.
    const std::string log = log_of([&] {
        w = i2c_write_byte(0x55, RQ57_REG_MEAS_CTRL, 0x01);
        r = i2c_read_byte(0x55, RQ57_REG_BOOT_STATUS, &v);
    });
    EXPECT_EQ(w, p.expected_errno);
    EXPECT_EQ(r, p.expected_errno);
    EXPECT_EQ(v, 0);
    const std::string text = std::string("(errno=") + p.errno_text + ").\n";
    const std::vector<std::string> expected_log = {
        "E i2c_dev_write, rq57's iic ioctl failed" + text,
        "E i2c_dev_read, rq57's iic ioctl failed" + text,
    };
    EXPECT_EQ(messages(log), expected_log);
    const std::vector<std::string> lines = trace_fd();
    // The four lines are the open, the write, the read and the sleep. The count must be asserted
    // first because the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u);
    const std::string err = " -> errno=" + std::to_string(p.expected_errno);
    EXPECT_EQ(lines[1], "rdwr fd=FD msgs=1 [55 0000 2 3e01]" + err);
    // The read half shows no data byte after its length, because none arrived.
    EXPECT_EQ(lines[2], "rdwr fd=FD msgs=2 [55 0000 1 20] [55 0001 1 ]" + err);
    EXPECT_EQ(lines[3], "usleep 1000");
}

// The numbers given in the parameters are Linux errno values: 121 is EREMOTEIO and 71 is EPROTO.
// In the last case fail_at counts accesses of the sensor, and the write and the combined read are
// one access each, so 0 and 1 cover both.
INSTANTIATE_TEST_SUITE_P(
    Requests, TransportFailure,
    ::testing::Values(
        FailedRequest{"IoctlFails", "all", nullptr, "boot_ms=0", EIO, "Input/output error"},
        FailedRequest{"IoctlFailsWithChosenErrno", "0:1", "121", "boot_ms=0", EREMOTEIO, "Remote I/O error"},
        // A sensor at another address acknowledges nothing.
        FailedRequest{"NobodyAtTheAddress", nullptr, nullptr, "addr=0x29", ENXIO, "No such device or address"},
        // The device itself fails the access with the scene's code.
        FailedRequest{"DeviceFailsTheAccess", nullptr, nullptr, "fail_at=0:1,fail_code=71", EPROTO,
                      "Protocol error"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transport, RecoversAfterAFailedRequest) {
    // Only request 0 fails, with EIO because no other errno is set. The second read succeeds
    // without another i2c_dev_set_bus, so a failed request does not make the node unusable as a
    // failed open does.
    world("RQ57_SIM_IOCTL_FAIL", "0");
    uint8_t v = 0xAA;
    EXPECT_EQ(i2c_read_byte(0x55, RQ57_REG_BOOT_STATUS, &v), EIO);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(i2c_read_byte(0x55, RQ57_REG_BOOT_STATUS, &v), 0);
    EXPECT_EQ(v, 1);
}

}  // namespace

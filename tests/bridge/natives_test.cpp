// The JNI natives called from two threads at once, against the preloaded
// emulation of /dev/i2c-N. The natives that take no JNI argument run here
// without a VM. One lock is held for each native's whole run: the two
// transfers of each start or stop (read 0x3E, write it back with the run bit
// changed) never mix with another call's. In a ThreadSanitizer build the same
// case finds any unsynchronised access to the transport or the record.
#include <jni.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rq57/rq57_regs.h"
#include "rq57/rq57sdk.h"

namespace {

struct Access {
    bool read;
    int value;
};

// The accesses to direct register `reg` in the trace, from line `from` on.
std::vector<Access> accesses_of(const std::string &path, size_t from, uint8_t reg) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", reg);
    const std::regex read(std::string("rdwr fd=[0-9]+ msgs=2 \\[55 0000 1 ") + hex +
                          "\\] \\[55 0001 1 ([0-9a-f]{2})\\] -> 2");
    const std::regex write(std::string("rdwr fd=[0-9]+ msgs=1 \\[55 0000 2 ") + hex + "([0-9a-f]{2})\\] -> 1");
    std::vector<Access> out;
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (n < from) continue;
        std::smatch m;
        if (std::regex_search(line, m, read)) out.push_back({true, std::stoi(m[1].str(), nullptr, 16)});
        else if (std::regex_search(line, m, write)) out.push_back({false, std::stoi(m[1].str(), nullptr, 16)});
    }
    return out;
}

size_t line_count(const std::string &path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

TEST(Natives, StartAndStopFromTwoThreadsNeverInterleaveTheirTransfers) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "the user-mode emulator here stops at the first thread a program starts";
#endif
    ASSERT_NE(dlopen("librq57sim_i2cdev.so", RTLD_NOLOAD | RTLD_LAZY), nullptr)
        << "run with LD_PRELOAD=librq57sim_i2cdev.so";
    const std::string trace = ::testing::TempDir() + "rq57_natives_" + std::to_string(getpid()) + ".trace";
    std::remove(trace.c_str());
    setenv("RQ57_SIM_TRACE", trace.c_str(), 1);
    setenv("RQ57_SIM", "boot_ms=0", 1);

    ASSERT_EQ(RQ57Init(nullptr, nullptr, 1, 0), 0);
    const size_t from = line_count(trace);
    constexpr int kCalls = 1000;
    int start_failures = 0, stop_failures = 0;
    // Both threads are released together, so that their calls overlap.
    std::atomic<int> ready{0};
    auto wait_for_both = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread starter([&] {
        wait_for_both();
        for (int i = 0; i < kCalls; ++i) start_failures += RQ57StartMeasurement(nullptr, nullptr) != 0;
    });
    std::thread stopper([&] {
        wait_for_both();
        for (int i = 0; i < kCalls; ++i) stop_failures += RQ57StopMeasurement(nullptr, nullptr) != 0;
    });
    starter.join();
    stopper.join();
    EXPECT_EQ(start_failures, 0);
    EXPECT_EQ(stop_failures, 0);

    // Read, then the write of that byte with only the run bit changed.
    const std::vector<Access> a = accesses_of(trace, from, RQ57_REG_MEAS_CTRL);
    ASSERT_EQ(a.size(), 4u * kCalls);
    int mixed = 0;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        const bool pair = a[i].read && !a[i + 1].read && ((a[i].value ^ a[i + 1].value) & ~RQ57_MEAS_RUN) == 0;
        if (!pair) ++mixed;
    }
    EXPECT_EQ(mixed, 0) << "calls whose read and write of 0x3E were cut apart by another call";
    std::remove(trace.c_str());
}

}  // namespace

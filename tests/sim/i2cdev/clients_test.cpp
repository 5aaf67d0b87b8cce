// Debian's own I2C clients against the virtual RQ57: i2c-tools (i2cdetect,
// i2cget, i2cset, i2cdump, i2ctransfer), Python's smbus and smbus2, and
// `rq57 sim`. The test program runs with the emulation preloaded and its
// children inherit it; a session file lets a shell's commands share one sensor.
// A client that is not installed, or a run under user-mode emulation (the
// clients are the build machine's programs), skips.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    int status = -1;  // exit status, 128 + signal
    std::string out, err;
};

// Runs argv with `env` added, stdout and stderr captured.
Outcome run(const std::vector<std::string> &argv, const std::vector<std::pair<std::string, std::string>> &env = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
#ifdef __SANITIZE_ADDRESS__
        // The clients are no sanitizer builds: their own leaks at exit are not ours.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
#endif
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Outcome r;
    auto drain = [](int fd, std::string &to) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) to.append(buf, static_cast<size_t>(n));
        close(fd);
    };
    drain(out[0], r.out);
    drain(err[0], r.err);
    int status = 0;
    waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string installed(const std::string &name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Debian's interpreter: the one python3-smbus and python3-smbus2 install into.
constexpr const char *kPython = "/usr/bin/python3";

class Clients : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef RQ57_UNDER_EMULATION
        GTEST_SKIP() << "the clients are the build machine's programs; they cannot load the target's emulation";
#endif
        for (const char *var : {"RQ57_SIM", "RQ57_SIM_BUS", "RQ57_SIM_SESSION", "RQ57_SIM_DUMP", "RQ57_SIM_TRACE"})
            unsetenv(var);
        scratch_ = ::testing::TempDir() + "rq57_clients_" + std::to_string(getpid());
    }
    void TearDown() override {
        std::remove((scratch_ + ".session").c_str());
        std::remove((scratch_ + ".dump").c_str());
    }

    // The i2c-tools program, or a skip when the package is missing.
    std::string tool(const std::string &name) {
        const std::string path = installed(name);
        if (path.empty()) ADD_FAILURE() << name << " missing";
        return path;
    }
    static bool have(const char *name) { return !installed(name).empty(); }

    // `script` in one shell whose commands share one sensor.
    Outcome session(const std::string &script, const std::string &scene = "") {
        const std::string file = scratch_ + ".session";
        std::remove(file.c_str());
        std::vector<std::pair<std::string, std::string>> env = {{"RQ57_SIM_SESSION", file},
                                                                {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        if (!scene.empty()) env.emplace_back("RQ57_SIM", scene);
        return run({"/bin/sh", "-c", script}, env);
    }

    // The direct registers of node 1 as the model held them when the process ended.
    std::map<int, int> register_file() const {
        std::map<int, int> regs;
        std::ifstream in(scratch_ + ".dump");
        std::string kind;
        unsigned r = 0, v = 0;
        for (std::string line; std::getline(in, line);)
            if (std::sscanf(line.c_str(), "direct %x %x", &r, &v) == 2) regs[static_cast<int>(r)] = static_cast<int>(v);
        return regs;
    }

    std::string scratch_;
};

#define NEED(name) \
    if (!have(name)) GTEST_SKIP() << name << " is not installed (scripts/bootstrap installs i2c-tools)"

// The addresses i2cdetect reports as present: every cell that is not "--".
std::set<std::string> detected(const std::string &grid) {
    std::set<std::string> found;
    std::istringstream in(grid);
    std::string line;
    std::getline(in, line);  // the column header
    static const std::regex cell("[0-9a-f]{2}|UU");
    for (; std::getline(in, line);) {
        if (line.size() < 4) continue;
        const std::string cells = line.substr(4);
        for (auto it = std::sregex_iterator(cells.begin(), cells.end(), cell); it != std::sregex_iterator(); ++it)
            found.insert(it->str());
    }
    return found;
}

TEST_F(Clients, I2cdetectFindsTheSensorAndNothingElse) {
    NEED("i2cdetect");
    const Outcome scan = run({tool("i2cdetect"), "-y", "1"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(detected(scan.out), std::set<std::string>{"55"}) << scan.out;

    // The scan follows the model: a sensor strapped to 0x29 shows there, and all
    // of 0x03..0x77 can be probed with reads too.
    const Outcome moved = run({tool("i2cdetect"), "-y", "-r", "1"}, {{"RQ57_SIM", "addr=0x29"}});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(detected(moved.out), std::set<std::string>{"29"}) << moved.out;

    const Outcome funcs = run({tool("i2cdetect"), "-F", "1"});
    ASSERT_EQ(funcs.status, 0) << funcs.err;
    EXPECT_NE(funcs.out.find("I2C                              yes"), std::string::npos) << funcs.out;
    EXPECT_NE(funcs.out.find("SMBus Block Read                 no"), std::string::npos) << funcs.out;

    const Outcome missing = run({tool("i2cdetect"), "-y", "2"});
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("/dev/i2c-2"), std::string::npos) << missing.err;
}

// Several sensors: i2cdetect shows each at its address on its own node, and a
// sensor moved with i2cset at its new address only.
TEST_F(Clients, I2cdetectShowsEverySensorAndAMovedOneWhereItWent) {
    NEED("i2cdetect");
    NEED("i2cset");
    const Outcome three = run({tool("i2cdetect"), "-y", "1"}, {{"RQ57_SIM", "addr=0x55;addr=0x56;addr=0x29"}});
    ASSERT_EQ(three.status, 0) << three.err;
    EXPECT_EQ(detected(three.out), (std::set<std::string>{"29", "55", "56"})) << three.out;
    const std::vector<std::pair<std::string, std::string>> two_buses = {{"RQ57_SIM", "bus=1,addr=0x55;bus=3,addr=0x30"}};
    const Outcome other = run({tool("i2cdetect"), "-y", "3"}, two_buses);
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(detected(other.out), std::set<std::string>{"30"}) << other.out;

    const Outcome moved =
        session("i2cset -y 1 0x55 0x02 0x56 && i2cdetect -y 1 && i2cdetect -y 3", "bus=1,addr=0x55,boot_ms=0;bus=3,addr=0x55");
    ASSERT_EQ(moved.status, 0) << moved.err;
    const size_t second = moved.out.find("     0  1", 1);
    ASSERT_NE(second, std::string::npos) << moved.out;
    EXPECT_EQ(detected(moved.out.substr(0, second)), std::set<std::string>{"56"}) << moved.out;
    EXPECT_EQ(detected(moved.out.substr(second)), std::set<std::string>{"55"}) << "node 3's sensor stays";
}

#ifdef RQ57_TOOL
// The tool on one node of several reads what that sensor gives alone.
TEST_F(Clients, ToolOnOneNodeReadsAsThatSensorAlone) {
    const std::string sensor = "bus=3,addr=0x55,distance=300,seed=4,xtalk=10";
    auto readings = [](const std::string &csv) {
        // index, time, then distance, amplitude, exposure and status: the time goes.
        static const std::regex time_column(",[0-9.]+,");
        return std::regex_replace(csv, time_column, ",");
    };
    const std::vector<std::string> range = {RQ57_TOOL, "--bus", "3", "range", "-n", "4", "--format", "csv"};
    const Outcome alone = run(range, {{"RQ57_SIM", sensor}});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const Outcome among = run(range, {{"RQ57_SIM", "bus=1,addr=0x55,distance=800;" + sensor + ";bus=3,addr=0x56"}});
    ASSERT_EQ(among.status, 0) << among.err;
    EXPECT_EQ(readings(among.out), readings(alone.out));
    EXPECT_NE(alone.out.find(",300,"), std::string::npos) << alone.out;
}
#endif

// The buses `i2cdetect -l` lists as plain I2C adapters with the virtual name;
// a line that says "virtual" in any other way fails the test.
std::vector<std::string> virtual_adapters(const std::string &listing) {
    static const std::regex row(R"((i2c-[0-9]+)\ti2c +\trq57 virtual I2C adapter *\tI2C adapter)");
    std::vector<std::string> buses;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            buses.push_back(m[1]);
        else
            EXPECT_EQ(line.find("virtual"), std::string::npos) << line;
    }
    return buses;
}

// i2cdetect -l lists every emulated bus; the machine's own adapters, if any,
// stay listed beside them.
TEST_F(Clients, I2cdetectListsEachEmulatedBusAsVirtual) {
    NEED("i2cdetect");
    const Outcome list = run({tool("i2cdetect"), "-l"}, {{"RQ57_SIM_BUS", "1,4"}});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(virtual_adapters(list.out), (std::vector<std::string>{"i2c-1", "i2c-4"})) << list.out;
#ifdef RQ57_TOOL
    const Outcome sim = run({RQ57_TOOL, "sim", "--bus", "3", "--", tool("i2cdetect"), "-l"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    EXPECT_EQ(virtual_adapters(sim.out), std::vector<std::string>{"i2c-3"}) << sim.out;
#endif
}

TEST_F(Clients, I2cgetSeesTheBootFlagRiseAfterTheBootTime) {
    NEED("i2cget");
    const Outcome r = session("i2cget -y 1 0x55 0x20; sleep 0.004; i2cget -y 1 0x55 0x20; sleep 0.001; i2cget -y 1 0x55 0x20");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x00\n0x00\n0x01\n") << "the sensor boots 5 virtual ms after power-on";
}

// The node as ls and Python's os module see it before they open it.
TEST_F(Clients, ListingsAndStatSeeTheNodeAsACharacterDevice) {
    const Outcome ls = session("ls /dev | grep '^i2c-'; ls -l /dev/i2c-1 | cut -c1");
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.out, "i2c-1\nc\n");
    const char *script = R"(
import os, stat
st = os.stat("/dev/i2c-1")
print(os.path.exists("/dev/i2c-1"), stat.S_ISCHR(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev))
print([n for n in os.listdir("/dev") if n.startswith("i2c-")])
fd = os.open("/dev/i2c-1", os.O_RDWR)
print(stat.S_ISCHR(os.fstat(fd).st_mode))
)";
    const Outcome py = run({kPython, "-c", script});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "True True 89 1\n['i2c-1']\nTrue\n");
}

// Requests are counted in the session: the second i2cget's is the second SMBus request.
TEST_F(Clients, SceneFailsTheRequestItNamesAcrossTheSession) {
    NEED("i2cget");
    const Outcome r = session("for n in 1 2 3; do i2cget -y 1 0x55 0x20 || echo failed; done",
                              "boot_ms=0,fail_request=smbus@2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x01\nfailed\n0x01\n") << r.err;
}

TEST_F(Clients, I2csetThenI2cgetRoundTripAWritableRegister) {
    NEED("i2cset");
    NEED("i2cget");
    const Outcome r = session(
        "i2cset -y 1 0x55 0x41 0xa5 && i2cget -y 1 0x55 0x41 && "
        "i2cset -y 1 0x55 0x41 0x1234 w && i2cget -y 1 0x55 0x41 w && i2cget -y 1 0x55 0x42 && "
        "i2cset -y -r 1 0x55 0x41 0x3c",
        "boot_ms=0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0xa5\n0x1234\n0x12\nValue 0x3c written, readback matched\n");

    // Before the boot the sensor keeps nothing that is written.
    const Outcome early = session("i2cset -y 1 0x55 0x41 0xa5 && i2cget -y 1 0x55 0x41");
    ASSERT_EQ(early.status, 0) << early.err;
    EXPECT_EQ(early.out, "0x00\n");
}

// Parses i2cdump's byte table: register -> value.
std::map<int, int> dumped(const std::string &table) {
    std::map<int, int> regs;
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);
    for (; std::getline(in, line);) {
        unsigned row = 0;
        if (std::sscanf(line.c_str(), "%x:", &row) != 1) continue;
        std::istringstream cells(line.substr(4, 48));
        for (int col = 0; col < 16; ++col) {
            std::string cell;
            cells >> cell;
            regs[static_cast<int>(row) + col] = cell == "XX" ? -1 : std::stoi(cell, nullptr, 16);
        }
    }
    return regs;
}

TEST_F(Clients, I2cdumpAndI2ctransferAgreeWithTheRegisterFile) {
    NEED("i2cdump");
    NEED("i2ctransfer");
    const std::vector<std::pair<std::string, std::string>> env = {{"RQ57_SIM", "boot_ms=0,seed=3,fault=garbage"},
                                                                  {"RQ57_SIM_DUMP", scratch_ + ".dump"}};
    const Outcome dump = run({tool("i2cdump"), "-y", "1", "0x55", "b"}, env);
    ASSERT_EQ(dump.status, 0) << dump.err;
    const std::map<int, int> table = dumped(dump.out), file = register_file();
    ASSERT_EQ(table.size(), 256u) << dump.out;
    ASSERT_EQ(file.size(), 256u);
    EXPECT_EQ(table, file);

    const Outcome transfer = run({tool("i2ctransfer"), "-y", "1", "w1@0x55", "0x00", "r256"}, env);
    ASSERT_EQ(transfer.status, 0) << transfer.err;
    const std::map<int, int> after = register_file();
    std::istringstream bytes(transfer.out);
    std::string b;
    int reg = 0, mismatches = 0;
    for (; bytes >> b; ++reg) mismatches += std::stoi(b, nullptr, 16) != after.at(reg);
    EXPECT_EQ(reg, 256) << transfer.out;
    EXPECT_EQ(mismatches, 0) << transfer.out;
    // The garbage seed decides the contents: the two runs saw the same chip.
    EXPECT_EQ(after, file);
}

TEST_F(Clients, SmbusAndSmbus2ReadAndWriteTheSame) {
    if (run({kPython, "-c", "import smbus, smbus2"}).status != 0)
        GTEST_SKIP() << "python3-smbus or python3-smbus2 is not installed (scripts/bootstrap installs them)";
    const char *script = R"(
import smbus, smbus2
a, b = smbus.SMBus(1), smbus2.SMBus(1)
a.write_byte_data(0x55, 0x41, 0x5a); print(hex(b.read_byte_data(0x55, 0x41)))
b.write_byte_data(0x55, 0x41, 0xa5); print(hex(a.read_byte_data(0x55, 0x41)))
a.write_word_data(0x55, 0x41, 0x1234); print(hex(b.read_word_data(0x55, 0x41)))
b.write_i2c_block_data(0x55, 0x41, [7, 8]); print(a.read_i2c_block_data(0x55, 0x41, 2), b.read_i2c_block_data(0x55, 0x41, 2))
print(a.read_byte_data(0x55, 0x20), b.read_byte_data(0x55, 0x20))
for bus in (a, b):
    try:
        bus.read_byte_data(0x54, 0x20)
    except OSError as e:
        print(e.errno)
)";
    const Outcome r = run({kPython, "-c", script}, {{"RQ57_SIM", "boot_ms=0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x5a\n0xa5\n0x1234\n[7, 8] [7, 8]\n1 1\n6\n6\n") << "6: ENXIO, nobody at 0x54";
}

TEST_F(Clients, PythonClientThatOnlyUsesTimeSleepSeesTheBoot) {
    if (run({kPython, "-c", "import smbus2"}).status != 0) GTEST_SKIP() << "python3-smbus2 is not installed";
    const char *script = R"(
import time, smbus2
bus = smbus2.SMBus(1)
start = time.monotonic()
for polls in range(1, 2001):
    if bus.read_byte_data(0x55, 0x20) == 1:
        break
    time.sleep(0.001)
print(polls, time.monotonic() - start >= 0.005)
)";
    const Outcome r = run({kPython, "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    // Booted at 5 virtual ms: the sixth or seventh poll (each sleep rounds up to whole us).
    EXPECT_TRUE(r.out == "6 True\n" || r.out == "7 True\n") << r.out;
}

#ifdef RQ57_TOOL
TEST_F(Clients, RqSimRunsAnyProgramOnTheVirtualSensor) {
    NEED("i2cdetect");
    NEED("i2cget");
    const Outcome scan = run({RQ57_TOOL, "sim", "--bus", "3", "--sim", "addr=0x30", "--", tool("i2cdetect"), "-y", "3"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(detected(scan.out), std::set<std::string>{"30"}) << scan.out;
    // A scene list names its buses.
    const Outcome placed =
        run({RQ57_TOOL, "sim", "--sim", "bus=2,addr=0x30;bus=4,addr=0x31", "--", tool("i2cdetect"), "-y", "4"});
    ASSERT_EQ(placed.status, 0) << placed.err;
    EXPECT_EQ(detected(placed.out), std::set<std::string>{"31"}) << placed.out;

    const Outcome shared = run({RQ57_TOOL, "sim", "--", "/bin/sh", "-c",
                            "sleep 1; " + tool("i2cget") + " -y 1 0x55 0x20; exit 7"});
    EXPECT_EQ(shared.status, 7) << "the command's exit status";
    EXPECT_EQ(shared.out, "0x01\n") << shared.err;

    struct Bad {
        std::vector<std::string> args;
        const char *message;
    };
    const Bad bad[] = {
        {{"--bus", "01", "--", "true"}, "--bus"},
        {{"--bus", "1,1", "--", "true"}, "--bus"},
        {{"--bus", "1", "--sim", "bus=1;bus=3", "--", "true"}, "bus 3, which --bus does not list"},
        {{"--sim", "distanse=3", "--", "true"}, "distanse"},
        {{"--sim", "addr=0x55;fault=smoke", "--", "true"}, "sensor 2"},
        {{"--frobnicate", "--", "true"}, "--frobnicate"},
        {{"--"}, "COMMAND"},
    };
    for (const Bad &b : bad) {
        std::vector<std::string> argv = {RQ57_TOOL, "sim"};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        const Outcome r = run(argv);
        EXPECT_EQ(r.status, 2) << b.message;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(run({RQ57_TOOL, "sim", "--", "/nonexistent/program"}).status, 127);
}

// A signal sent to `rq57 sim` reaches COMMAND; rq57 waits for it, leaves no
// session behind and exits with its status.
TEST_F(Clients, RqSimPassesSignalsOnAndCleansUp) {
    const std::string tmp = ::testing::TempDir() + "rq57_sim_signals_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(ready[1], 1);
            setenv("TMPDIR", tmp.c_str(), 1);
            // The command says it runs, then waits; its trap ends it with status 3.
            execl(RQ57_TOOL, RQ57_TOOL, "sim", "--", "/bin/sh", "-c",
                  "trap 'exit 3' INT TERM HUP; echo up; while :; do /bin/sleep 0.05 </dev/null; done", nullptr);
            _exit(127);
        }
        close(ready[1]);
        char up[3] = {};
        ASSERT_EQ(read(ready[0], up, 3), 3);
        close(ready[0]);
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        const Outcome left = run({"/bin/ls", "-A", tmp});
        EXPECT_EQ(left.out, "") << "the session file stays";
    }
    rmdir(tmp.c_str());
}

// A client that polls a register without ever sleeping sees the sensor boot:
// each request takes its time on the bus.
TEST_F(Clients, BusyPollingClientSeesTheBoot) {
    if (run({kPython, "-c", "import smbus2"}).status != 0) GTEST_SKIP() << "python3-smbus2 is not installed";
    const char *script = R"(
import smbus2
bus = smbus2.SMBus(1)
polls = 1
while bus.read_byte_data(0x55, 0x20) != 1:
    polls += 1
print(polls)
)";
    const Outcome r = run({kPython, "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    // 97.5 us a byte-data read (39 clocks of 2.5 us): booted at 5 ms, the 53rd poll.
    EXPECT_EQ(r.out, "53\n");
}
#endif

}  // namespace

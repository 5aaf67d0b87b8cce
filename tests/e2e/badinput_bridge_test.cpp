// Bad input at the bridge: bus numbers at the ends of int, and a thousand
// inits in one process without memory growth. Each case runs the bridge's
// real init native (librq57sdk, loaded with dlopen) in a child process of
// this test with the i2c-dev emulation preloaded, so that no real bus node is
// ever opened and every child starts with the bridge's state at load.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its allocator is not malloc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The parent's own environment, which run_child filters and extends before handing it to the
// child.
extern char **environ;

namespace {

// Carries the child's command. Its presence alone makes g_child_done take the child path, so
// run_child drops any inherited copy before adding its own.
constexpr const char *kChildVar = "RQ57_HOSTILE_CHILD";
constexpr int kInits = 1000;

using InitFn = int (*)(void *env, void *thiz, int bus, int mode);

// Resolves the running binary's own directory, so the library paths don't depend on the working
// directory. readlink adds no terminator, hence the byte held back for it.
std::string exe_dir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

std::string emulation_path() { return exe_dir() + "/../sim/i2cdev/librq57sim_i2cdev.so"; }
std::string bridge_path() { return exe_dir() + "/../bridge/librq57sdk.so"; }

bool exists(const std::string &p) { return access(p.c_str(), R_OK) == 0; }

size_t bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// ---- the child's side: runs before main when asked to ----------------------
InitFn load_init() {
    // RTLD_NOW resolves every function symbol here, so an incomplete library ends the child with
    // 10 instead of failing in the middle of an init. The handle stays open because the returned
    // pointer leads into the library.
    void *sdk = dlopen(bridge_path().c_str(), RTLD_NOW);
    if (sdk == nullptr) {
        std::printf("dlopen failed: %s\n", dlerror());
        std::exit(10);
    }
    return reinterpret_cast<InitFn>(dlsym(sdk, "RQ57Init"));
}

// Runs one command and reports through stdout. The init status is printed, not returned, because
// an exit code keeps only 8 bits and -1 would arrive as 255. Nonzero exits mean the command could
// not run: 10 for no library, 11 for no symbol, 12 for an unknown command.
int child_main(const std::string &what) {
    const InitFn init = load_init();
    if (init == nullptr) return 11;
    if (what == "initloop") {
        // This init stays outside the measurement, so whatever is allocated only once is already
        // in the baseline. It still counts, giving 1001 inits in the printed line.
        int zeros = init(nullptr, nullptr, 1, 0) == 0;  // the first opens the bus
        const size_t before = bytes_in_use();
        for (int i = 0; i < kInits; ++i) zeros += init(nullptr, nullptr, 1, i & 1) == 0;
        const size_t after = bytes_in_use();
        std::printf("inits=%d zeros=%d before=%zu after=%zu\n", kInits + 1, zeros, before, after);
        return 0;
    }
    if (what.rfind("bus:", 0) == 0) {
        const int bus = std::atoi(what.c_str() + 4);
        std::printf("status=%d\n", init(nullptr, nullptr, bus, 0));
        return 0;
    }
    return 12;
}

// Dynamic initialisation does the dispatch: with the variable set, std::exit ends the process
// inside this initialiser and GoogleTest's main never runs in the child. Without it the value is
// just false and the tests proceed.
const bool g_child_done = [] {
    const char *what = std::getenv(kChildVar);
    if (what == nullptr) return false;
    const int rc = child_main(what);
    std::fflush(stdout);
    std::exit(rc);  // an ordinary exit, so that LeakSanitizer looks at the process
}();

// ---- the parent's side --------------------------------------------------------
// The sanitizer runtime must come first in the preload list of an ASan build.
std::string preload_list() {
    // The runtime's path is taken from this process's own mappings, so the child preloads the very
    // same file. With no libasan.so mapped, the list is the emulation alone.
    std::string list = emulation_path();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos) {
            list = line.substr(at) + ":" + list;
            break;
        }
    }
    return list;
}

struct ChildResult {
    // Stays -1 when the child could not be started.
    int exit_code = -1;
    std::string out, err;
};

// Starts this same binary again with a rebuilt environment and waits for it. Output goes to
// temporary files, not pipes, so a child that prints a lot can't block while the parent sits in
// waitpid.
ChildResult run_child(const std::string &what, const std::string &buses) {
    char out_path[] = "/tmp/rq57hostile-out-XXXXXX";
    char err_path[] = "/tmp/rq57hostile-err-XXXXXX";
    const int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string s(*e);
        // The RQ57_SIM prefix also covers RQ57_SIM_BUS, so no simulator setting from the outer
        // shell reaches the child.
        if (s.rfind("RQ57_SIM", 0) != 0 && s.rfind("LD_PRELOAD=", 0) != 0 && s.rfind(kChildVar, 0) != 0) env.push_back(s);
    }
    env.push_back("LD_PRELOAD=" + preload_list());
    env.push_back("RQ57_SIM_BUS=" + buses);
    env.push_back(std::string(kChildVar).append("=").append(what));
    std::vector<char *> envp;
    // These pointers lead into the strings of env, which must not change from here until the
    // spawn.
    for (std::string &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char *argv[] = {self.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
    pid_t pid = 0;
    ChildResult r;
    std::string exe(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal gives 128 plus its number, for example 134 for SIGABRT (6).
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(out_fd);
    close(err_fd);
    // Opens the file afresh by path, since the parent's descriptors share their offset with the
    // child's and would stand at the end of the output.
    auto slurp = [](const char *p) {
        std::ifstream f(p);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    unlink(out_path);
    unlink(err_path);
    return r;
}

std::string tail(const std::string &s) { return s.size() > 3000 ? "..." + s.substr(s.size() - 3000) : s; }

class BridgeChild : public testing::Test {
protected:
    void SetUp() override {
#ifdef RQ57_UNDER_EMULATION
        GTEST_SKIP() << "user-mode emulation cannot start a child of this program";
#endif
        if (!exists(emulation_path()) || !exists(bridge_path()))
            GTEST_SKIP() << "the bridge or the i2c-dev emulation is not built here";
    }
};

TEST_F(BridgeChild, AThousandInitsInOneProcessUseNoMoreMemory) {
    const ChildResult r = run_child("initloop", "1");
    ASSERT_EQ(r.exit_code, 0) << r.out << tail(r.err);
    int inits = 0, zeros = 0;
    unsigned long long before = 0, after = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "inits=%d zeros=%d before=%llu after=%llu", &inits, &zeros, &before, &after), 4)
        << r.out;
    std::printf("init x %d in one process: bytes in use %llu before the loop, %llu after\n", kInits, before, after);
    EXPECT_EQ(zeros, inits) << "every init on a healthy sensor succeeds";
    // Exact equality, with no tolerance: one block kept by a single init is enough to fail.
    EXPECT_EQ(after, before) << "the inits left memory behind";
}

class BusNumbers : public BridgeChild, public testing::WithParamInterface<int> {};

// Two children per number: one with that bus present, one with only bus 7. The second expects a
// missing node, so 7 must not join the parameter list.
TEST_P(BusNumbers, AnyIntNamesItsNodeOrFailsCleanly) {
    const int bus = GetParam();
    const ChildResult present = run_child("bus:" + std::to_string(bus), std::to_string(bus));
    ASSERT_EQ(present.exit_code, 0) << tail(present.err);
    EXPECT_EQ(present.out, "status=0\n") << "init on /dev/i2c-" << bus << tail(present.err);

    const ChildResult absent = run_child("bus:" + std::to_string(bus), "7");
    ASSERT_EQ(absent.exit_code, 0) << tail(absent.err);
    EXPECT_EQ(absent.out, "status=-1\n") << "init on a missing /dev/i2c-" << bus;
    EXPECT_NE(absent.err.find("open failed"), std::string::npos) << tail(absent.err);
    EXPECT_NE(absent.err.find("RQ57 boot error"), std::string::npos) << tail(absent.err);
}

INSTANTIATE_TEST_SUITE_P(Bridge, BusNumbers, testing::Values(INT_MIN, -1, 0, INT_MAX),
                         [](const testing::TestParamInfo<int> &info) {
                             // Test names may hold only letters, digits and underscores, so -1
                             // becomes minus_1. INT_MIN is picked out first because negating it
                             // would overflow int.
                             return info.param == INT_MIN ? std::string("int_min")
                                    : info.param == INT_MAX ? std::string("int_max")
                                    : info.param < 0        ? "minus_" + std::to_string(-info.param)
                                                            : std::to_string(info.param);
                         });

}  // namespace

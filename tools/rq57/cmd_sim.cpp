// cmd_sim.cpp - rq57 sim [--bus N[,N...]] [--sim SCENE] -- COMMAND...
//
// Runs any program on the virtual RQ57: COMMAND starts with the i2c-dev
// emulation preloaded, /dev/i2c-N (default 1) answering with the sensor at
// 0x55, or with the sensors of a scene list on the buses it names, and every
// process it starts shares those sensors and their virtual clock through a
// session file that lives as long as the command. The exit
// status is COMMAND's (128 + the signal that ended it; 127 when it cannot be
// started).
//
// The emulation library is looked for next to the tool, in the install tree's
// library directory, and, for the tool of the build tree, where the build put
// it; never in the working directory or a path from the environment.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "commands.h"
#include "failure.h"
#include "rq57sim/sim.h"

namespace rq57tool {
namespace {

constexpr const char *kLibrary = "librq57sim_i2cdev.so";
constexpr const char *kUsage = "usage: rq57 sim [--bus N[,N...]] [--sim KEY=VALUE,...[;...]] -- COMMAND [ARG...]";

Failure usage(const std::string &what) { return Failure(what + " (rq57 sim --help)", kExitUsage); }

std::string own_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool is_file(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string find_library() {
    const std::string self = own_path();
    const std::string dir = self.substr(0, self.rfind('/'));
    std::vector<std::string> candidates;
    if (!self.empty()) {
        candidates.push_back(dir + "/" + kLibrary);
#ifdef RQ57_LIBDIR
        candidates.push_back(dir + "/../" RQ57_LIBDIR "/" + kLibrary);
#endif
    }
#if defined(RQ57_BUILD_TOOL) && defined(RQ57_BUILD_EMULATION)
    if (self == RQ57_BUILD_TOOL) candidates.push_back(RQ57_BUILD_EMULATION);
#endif
    for (const std::string &c : candidates) {
        if (!is_file(c)) continue;
        char real[PATH_MAX];
        if (realpath(c.c_str(), real) == nullptr) continue;
        const std::string path(real);
        // LD_PRELOAD splits its list at colons and spaces.
        if (path.find_first_of(": \t\n") != std::string::npos)
            throw Failure("sim: the emulation library's path " + path + " cannot go into LD_PRELOAD");
        return path;
    }
    throw Failure(std::string("sim: ") + kLibrary + " is neither next to the tool nor in the install tree's library directory");
}

// A node number as the kernel writes it: 0 or more, no sign, no leading zeros.
bool node_number(const std::string &text) {
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

struct Options {
    std::string bus;  // empty: the buses the scene names, else 1
    std::vector<std::string> buses;
    bool have_scene = false;
    std::string scene;
    std::vector<rq57sim::Placement> sensors;
    char **command = nullptr;
};

Options parse(int argc, char **argv) {
    Options o;
    int i = 1;
    auto value = [&](const std::string_view arg, const char *name) -> std::string {
        const std::string_view flag(name);
        if (arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=')
            return std::string(arg.substr(flag.size() + 1));
        if (i + 1 >= argc) throw usage(std::string("sim: ") + name + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf("%s\n\nRuns COMMAND with /dev/i2c-N (default 1) emulated over the virtual RQ57 at 0x55,\n"
                        "for example: rq57 sim -- i2cdetect -y 1. Every process COMMAND starts shares the\n"
                        "sensors and their virtual clock: sleeps take no real time. A scene list places\n"
                        "several sensors (without --bus, on the buses it names); a sensor keeps an address\n"
                        "it is moved to until COMMAND ends.\nScene keys:\n%s%s",
                        kUsage, rq57sim::scene_help().c_str(), rq57sim::scene_list_help().c_str());
            std::exit(0);
        }
        if (arg == "--bus" || arg.substr(0, 6) == "--bus=") {
            o.bus = value(arg, "--bus");
            o.buses.clear();
            for (size_t at = 0;;) {
                const size_t comma = o.bus.find(',', at);
                const std::string n = o.bus.substr(at, comma == std::string::npos ? comma : comma - at);
                if (!node_number(n) || std::find(o.buses.begin(), o.buses.end(), n) != o.buses.end())
                    throw usage("sim: --bus: '" + o.bus + "' is not a bus number (0 or more) or a list of distinct ones");
                o.buses.push_back(n);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (arg == "--sim" || arg.substr(0, 6) == "--sim=") {
            o.scene = value(arg, "--sim");
            o.have_scene = true;
            std::string error;
            if (!rq57sim::parse_scene_list(o.scene, rq57sim::Scene{}, o.sensors, error))
                throw usage("sim: --sim: " + error);
        } else if (!arg.empty() && arg[0] == '-') {
            throw usage("sim: unknown option " + std::string(arg));
        } else {
            break;  // the command itself
        }
    }
    if (i >= argc) throw usage("sim: no COMMAND to run");
    for (const rq57sim::Placement &p : o.sensors) {
        const std::string n = std::to_string(p.bus);
        if (p.bus != rq57sim::kAnyBus && !o.buses.empty() && std::find(o.buses.begin(), o.buses.end(), n) == o.buses.end())
            throw usage("sim: --sim places a sensor on bus " + n + ", which --bus does not list");
    }
    o.command = argv + i;
    return o;
}

volatile sig_atomic_t g_command = 0;  // COMMAND's process, while it runs

void pass_on(int sig, siginfo_t *info, void *) {
    const bool from_terminal = info != nullptr && info->si_code == SI_KERNEL;
    if (g_command > 0 && !from_terminal) kill(static_cast<pid_t>(g_command), sig);
}

// The session file every process of the command shares; removed afterwards.
std::string make_session() {
    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/rq57sim-session-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw Failure("sim: cannot make a session file in " + path.substr(0, path.rfind('/')) + ": " + std::strerror(errno));
    close(fd);
    return path;
}

}  // namespace

int cmd_sim(int argc, char **argv) {
    const Options o = parse(argc, argv);
    const std::string library = find_library();
    const std::string session = make_session();

    const char *preload = std::getenv("LD_PRELOAD");
    const std::string preload_list = preload != nullptr && preload[0] != '\0' ? std::string(preload) + ":" + library : library;
    setenv("LD_PRELOAD", preload_list.c_str(), 1);
    const bool placed = !o.sensors.empty() && o.sensors.front().bus != rq57sim::kAnyBus;
    if (!o.bus.empty())
        setenv("RQ57_SIM_BUS", o.bus.c_str(), 1);
    else if (placed)
        unsetenv("RQ57_SIM_BUS");
    else
        setenv("RQ57_SIM_BUS", "1", 1);
    setenv("RQ57_SIM_SESSION", session.c_str(), 1);
    if (o.have_scene) setenv("RQ57_SIM", o.scene.c_str(), 1);

    // A signal from the terminal reaches COMMAND by itself; one sent to rq57 alone
    // (kill, a service manager) is passed on. Either way rq57 waits for COMMAND,
    // removes the session and exits with COMMAND's status.
    struct sigaction pass{}, old_int{}, old_term{}, old_hup{}, ignore{}, old_quit{};
    pass.sa_sigaction = pass_on;
    pass.sa_flags = SA_SIGINFO;
    sigemptyset(&pass.sa_mask);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &pass, &old_int);
    sigaction(SIGTERM, &pass, &old_term);
    sigaction(SIGHUP, &pass, &old_hup);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigset_t held{}, before{};
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &before);  // until g_command names the child
    const pid_t child = fork();
    if (child == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
        sigaction(SIGHUP, &old_hup, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        execvp(o.command[0], o.command);
        std::fprintf(stderr, "rq57: sim: %s: %s\n", o.command[0], std::strerror(errno));
        _exit(errno == ENOENT ? 127 : 126);
    }
    g_command = child;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    pid_t done = -1;
    if (child > 0) {
        while ((done = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    const int err = errno;
    g_command = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    unlink(session.c_str());
    if (child < 0) throw Failure(std::string("sim: cannot start ") + o.command[0] + ": " + std::strerror(err));
    if (done < 0) throw Failure(std::string("sim: lost ") + o.command[0] + ": " + std::strerror(err));
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

namespace {
const Registration sim_command{{"sim", "run any program on the virtual RQ57 at /dev/i2c-N (rq57 sim -- i2cdetect -y 1)",
                                90, nullptr, cmd_sim}};
}  // namespace

}  // namespace rq57tool

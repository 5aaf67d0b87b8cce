// tool_runner.cpp - fork, exec, two pipes and a poll loop.
#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace clitest {
namespace {

// A running tool and the read ends of its two pipes. An end set to -1 is closed: poll skips it, so
// pump can be called again on the same Child.
struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
};

// stdout into a pipe, or onto `stdout_path` when one is given; as the user
// `as_user` (uid and gid) when it is not -1.
Child spawn(const std::vector<std::string> &args, const Env &env, const std::string &stdout_path = "",
            int as_user = -1) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // The file has to exist already, as it is opened without O_CREAT. The codes 125 to 127
        // mark a child that failed before the tool ran.
        if (stdout_path.empty()) {
            dup2(out[1], STDOUT_FILENO);
        } else {
            const int fd = open(stdout_path.c_str(), O_WRONLY);
            if (fd < 0) _exit(126);
            dup2(fd, STDOUT_FILENO);
        }
        dup2(err[1], STDERR_FILENO);
        // A tool that reads stdin gets end of file at once instead of waiting on the test runner's
        // input.
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        // An ignored signal stays ignored across exec, so the default is set here whatever the
        // test runner uses.
        signal(SIGPIPE, SIG_DFL);
        // Groups and gid go first: once setuid has given up root, the process may no longer change
        // them.
        if (as_user >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(as_user)) != 0 ||
                             setuid(static_cast<uid_t>(as_user)) != 0))
            _exit(125);
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> argv;
        // execv takes pointers to writable characters, hence the copies; they stay alive until
        // exec replaces the process.
        std::string tool = RQ57_TOOL_PATH;
        argv.push_back(tool.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    // The parent has to drop its write ends, or read would never report end of file after the tool
    // exits.
    close(out[1]);
    close(err[1]);
    return Child{pid, out[0], err[0]};
}

// Reads both pipes until `stop` says so or both are closed.
template <class Stop>
void pump(Child &c, Result &r, Stop stop) {
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    char buf[4096];
    // The stop test runs before each poll, and a read takes up to 4096 bytes, so r can hold more
    // than the caller waited for.
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !stop()) {
        if (poll(fds, 2, 30000) <= 0) break;  // a hung tool fails the test, not the suite
        for (auto &f : fds) {
            // A closed writer may show up as POLLHUP without POLLIN; the read then returns 0 and
            // the end is retired.
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                close(f.fd);
                if (&f == &fds[0]) c.out = -1;
                if (&f == &fds[1]) c.err = -1;
                f.fd = -1;
                continue;
            }
            (&f == &fds[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
}

// Reaps the child and returns its exit code, or 128 plus the signal that killed it, as shells do:
// SIGTERM (15) gives 143. wait4 is used because it also reports this one child's peak memory.
int wait_for(pid_t pid, long *max_rss_kb = nullptr) {
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (max_rss_kb != nullptr) *max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads to the end before waiting; a tool blocked on a full pipe would never exit.
void drain(Child &c, Result &r) {
    pump(c, r, [] { return false; });
    r.exit_code = wait_for(c.pid, &r.max_rss_kb);
}

// Counts newlines, so a line still being written does not count: "a\nb" is 1.
unsigned line_count(const std::string &s) { return static_cast<unsigned>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

Result run_tool(const std::vector<std::string> &args, const Env &env) {
    Child c = spawn(args, env);
    Result r;
    drain(c, r);
    return r;
}

Result run_tool_as(int user, const std::vector<std::string> &args, const Env &env) {
    Child c = spawn(args, env, "", user);
    Result r;
    drain(c, r);
    return r;
}

Result run_tool_to(const std::string &stdout_path, const std::vector<std::string> &args, const Env &env) {
    Child c = spawn(args, env, stdout_path);
    Result r;
    drain(c, r);
    return r;
}

Result run_and_signal(const std::vector<std::string> &args, unsigned lines, int sig, const Env &env) {
    Child c = spawn(args, env);
    Result r;
    // Returns early if the tool closes both pipes first. The signal is still sent to the right
    // process, since the pid is not reaped until drain.
    pump(c, r, [&] { return line_count(r.out) >= lines; });
    kill(c.pid, sig);
    drain(c, r);
    return r;
}

Result run_and_close_stdout(const std::vector<std::string> &args, unsigned lines, const Env &env) {
    Child c = spawn(args, env);
    Result r;
    pump(c, r, [&] { return line_count(r.out) >= lines; });
    // With the only read end gone, the tool's next write to stdout raises SIGPIPE or fails with
    // EPIPE.
    if (c.out >= 0) close(c.out);
    c.out = -1;
    // Only stderr is left to read.
    pollfd fd = {c.err, POLLIN, 0};
    char buf[4096];
    while (c.err >= 0 && poll(&fd, 1, 30000) > 0) {
        const ssize_t n = read(c.err, buf, sizeof buf);
        if (n <= 0) break;
        r.err.append(buf, static_cast<size_t>(n));
    }
    if (c.err >= 0) close(c.err);
    r.exit_code = wait_for(c.pid);
    return r;
}

// Runs the tool with its trace going into a fifo, so that the reader controls how far it gets.
// `ready` sees the whole trace so far; `trace` ends up with what came after the signal too.
Result run_and_signal_at_trace(const std::vector<std::string> &args, const std::string &fifo,
                               const std::function<bool(const std::string &)> &ready, int sig, std::string &trace) {
    // The fifo must exist before the tool starts and opens it by name.
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    std::vector<std::string> all = {"--trace", fifo};
    all.insert(all.end(), args.begin(), args.end());
    Child c = spawn(all, {});
    // Blocks until the tool opens the trace for writing.
    const int in = open(fifo.c_str(), O_RDONLY);
    if (in < 0) throw std::runtime_error("open fifo");
    char buf[4096];
    trace.clear();
    bool signalled = false;
    Result r;
    pollfd fds[3] = {{in, POLLIN, 0}, {c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    std::string *sinks[3] = {&trace, &r.out, &r.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        // Sent once only. Reading goes on afterwards, which frees a tool blocked on the full fifo
        // so it can clean up and exit.
        if (!signalled && ready(trace)) {
            // Let the tool fill the pipe and block inside the work, then stop it.
            usleep(20000);
            kill(c.pid, sig);
            signalled = true;
        }
        if (poll(fds, 3, 30000) <= 0) break;
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                continue;
            }
            sinks[i]->append(buf, static_cast<size_t>(n));
        }
    }
    r.exit_code = wait_for(c.pid);
    return r;
}

// Environment that preloads the i2c-dev emulation into the tool alone, as spawn sets it after the
// fork. The ASan option is needed because its runtime otherwise refuses to start behind another
// preloaded library.
Env emulation(const std::string &scene, const std::string &buses) {
    return Env{{"LD_PRELOAD", RQ57_I2CDEV_PRELOAD},
               {"RQ57_SIM", scene},
               {"RQ57_SIM_BUS", buses},
               {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Keeps empty fields, so columns stay in place: "3,0.2,,0" gives four fields with the third empty.
// Quotes have no special meaning.
std::vector<std::string> csv_fields(const std::string &line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t comma = line.find(',', from);
        out.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rq57cli.XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in place, so pattern is the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Both numbers become two lower-case hex digits: reg 0x3e with value 2 looks for " W 55 3e 02".
bool trace_has_write(const std::string &trace, unsigned reg, unsigned value) {
    char needle[32];
    std::snprintf(needle, sizeof needle, " W 55 %02x %02x", reg, value);
    return contains(trace, needle);
}

// First value byte of each write to reg that is not marked FAIL, in trace order, so back() is the
// last one that took effect.
std::vector<unsigned> trace_writes(const std::string &trace, unsigned reg) {
    char needle[32];
    std::snprintf(needle, sizeof needle, " W 55 %02x ", reg);
    std::vector<unsigned> out;
    for (size_t at = trace.find(needle); at != std::string::npos; at = trace.find(needle, at + 1)) {
        const size_t eol = trace.find('\n', at);
        const std::string line = trace.substr(at, eol - at);
        // The needle is 9 characters long (" W 55 3e "), so the value's two hex digits start at
        // offset 9.
        if (!contains(line, "FAIL")) out.push_back(static_cast<unsigned>(std::stoul(line.substr(9, 2), nullptr, 16)));
    }
    return out;
}

// Offset of the line that writes `step` to 0x50 directly after a write of 0x89 to 0x4f, or npos. A
// write to 0x50 without that line before it does not count.
size_t dll_step_write(const std::string &trace, unsigned step) {
    char value[16];
    std::snprintf(value, sizeof value, " W 55 50 %02x", step);
    for (size_t at = trace.find(" W 55 4f 89"); at != std::string::npos; at = trace.find(" W 55 4f 89", at + 1)) {
        const size_t next = trace.find('\n', at);
        // Both lines must be complete, since the trace may be searched while it is still arriving
        // in pieces.
        if (next == std::string::npos) return std::string::npos;
        const size_t eol = trace.find('\n', next + 1);
        if (eol == std::string::npos) return std::string::npos;
        if (contains(trace.substr(next + 1, eol - next - 1), value)) return next + 1;
    }
    return std::string::npos;
}

}  // namespace clitest

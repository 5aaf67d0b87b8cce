// tool_runner.h - runs the built rq57 binary as a subprocess and captures
// what it prints.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace clitest {

struct Result {
    int exit_code = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long max_rss_kb = 0;  // the tool's peak resident memory
};

using Env = std::map<std::string, std::string>;

// Runs rq57 with `args` (and extra environment variables); waits for it.
Result run_tool(const std::vector<std::string> &args, const Env &env = {});
// The same as the ordinary user `user` (uid and gid; the caller must be root).
Result run_tool_as(int user, const std::vector<std::string> &args, const Env &env = {});
// The same with stdout on the file `stdout_path` (e.g. /dev/full); out stays empty.
Result run_tool_to(const std::string &stdout_path, const std::vector<std::string> &args, const Env &env = {});

// Starts rq57, waits until its stdout holds `lines` lines, sends `sig`, and
// collects the rest.
Result run_and_signal(const std::vector<std::string> &args, unsigned lines, int sig, const Env &env = {});
inline Result run_and_interrupt(const std::vector<std::string> &args, unsigned lines) {
    return run_and_signal(args, lines, 2 /* SIGINT */, {});
}
// Starts rq57, waits until its stdout holds `lines` lines, then closes the
// reading end of stdout, as `| head` does, and collects stderr.
Result run_and_close_stdout(const std::vector<std::string> &args, unsigned lines, const Env &env = {});

// Runs rq57 with its --trace going into a FIFO that the test reads. When the
// trace read so far satisfies `ready`, reading pauses: the tool can run on
// only as far as the pipe's buffer and its own take it, then blocks. `sig` is
// sent, and the rest of the trace and the output are collected. `trace`
// receives the whole trace.
Result run_and_signal_at_trace(const std::vector<std::string> &args, const std::string &fifo,
                               const std::function<bool(const std::string &trace)> &ready, int sig,
                               std::string &trace);

// The environment that puts the i2c-dev emulation under the tool: /dev/i2c-N
// for each of `buses`, each with a virtual sensor looking at `scene`.
Env emulation(const std::string &scene, const std::string &buses = "1");

// Lines of a text, without their line feeds; no empty last line.
std::vector<std::string> lines_of(const std::string &text);
// Fields of one CSV line (an empty field too).
std::vector<std::string> csv_fields(const std::string &line);
bool contains(const std::string &text, const std::string &what);

// A fresh directory under the test's temporary folder, removed at exit.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;  // names in the directory

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// --trace lines: writes of `value` to direct register `reg`, and the values
// written to `reg` in order.
bool trace_has_write(const std::string &trace, unsigned reg, unsigned value);
std::vector<unsigned> trace_writes(const std::string &trace, unsigned reg);
// Where the trace writes DLL step `step` to TOF 0x89 (the mailbox address
// 0x89 to 0x4F, then the value to 0x50 on the next line), or npos.
size_t dll_step_write(const std::string &trace, unsigned step);

}  // namespace clitest

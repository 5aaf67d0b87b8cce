// tool_runner.h - runs the built rq57 binary as a subprocess and captures
// what it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace clitest {

struct Result {
    int exit_code = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    double seconds = 0;  // wall time
};

using Env = std::map<std::string, std::string>;

// Runs rq57 with `args` (and extra environment variables); waits for it.
Result run_tool(const std::vector<std::string> &args, const Env &env = {});

// Starts rq57, waits until its stdout holds `lines` lines, sends SIGINT,
// and collects the rest.
Result run_and_interrupt(const std::vector<std::string> &args, unsigned lines);

// Lines of a text, without their line feeds; no empty last line.
std::vector<std::string> lines_of(const std::string &text);
// Fields of one CSV line.
std::vector<std::string> csv_fields(const std::string &line);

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

}  // namespace clitest

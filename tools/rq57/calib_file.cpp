// calib_file.cpp - the host's block files with the tool's failures.
#include "calib_file.h"

#include "failure.h"

namespace rq57tool {
namespace {

// Turns a host file result into the tool's exception and never returns, so callers need no path
// after it. An empty name counts as a usage error; other problems give the general failure status.
[[noreturn]] void fail(const rq57host::FileResult &r, const std::string &path) {
    char text[rq57host::kFileTextSize];
    std::string what = rq57host::file_problem_text(r, path.c_str(), text, sizeof text);
    if (r.problem == rq57host::FileProblem::ReadOnly) what += "; --force replaces it";
    throw Failure(what, r.problem == rq57host::FileProblem::EmptyName ? kExitUsage : kExitFailure);
}

}  // namespace

CalibBlock read_block_file(const std::string &path) {
    CalibBlock block{};
    if (const rq57host::FileResult r = rq57host::read_block_file(path.c_str(), block.data()); !r.ok()) fail(r, path);
    return block;
}

BlockFileWriter::BlockFileWriter(const std::string &path, bool force) : path_(path) {
    // A throw here means no writer object exists, so commit() can only follow a successful
    // prepare().
    if (const rq57host::FileResult r = writer_.prepare(path.c_str(), force); !r.ok()) fail(r, path);
}

void BlockFileWriter::commit(const CalibBlock &block) {
    if (const rq57host::FileResult r = writer_.commit(block.data()); !r.ok()) fail(r, path_);
}

}  // namespace rq57tool

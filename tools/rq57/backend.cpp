// backend.cpp - the tool's link, its trace file and its pauses.
#include "backend.h"

#include <cerrno>
#include <cstring>

#include "failure.h"
#include "rq57transport/bus.h"
#include "signals.h"
#include "transport_log.h"

namespace rq57tool {

TraceFile::TraceFile(const std::string &path) : path_(path) {
    // An empty path leaves file_ null: open() is then false, sim() keeps tracing off and close()
    // returns at once.
    if (path.empty()) return;
    // The e in the mode (a glibc extension) sets close-on-exec, so a child process does not
    // inherit the trace; w empties an earlier file of that name.
    file_ = std::fopen(path.c_str(), "we");
    if (file_ == nullptr) throw Failure("--trace " + path + ": " + std::strerror(errno), kExitUsage);
}

// Closes the file when an exception or early exit skipped close(); an error here has nowhere to go
// and is dropped.
TraceFile::~TraceFile() {
    if (file_ != nullptr) std::fclose(file_);
}

// A static function with a context pointer, because the trace sink is a plain callback. The first
// failure is kept for close() to report, and later entries are dropped.
void TraceFile::write(const rq57sim::TraceEntry &e, void *context) {
    auto *self = static_cast<TraceFile *>(context);
    if (self->error_ != 0) return;
    char line[rq57sim::kTraceLineMax];
    const std::size_t n = rq57sim::format_trace_line(e, line);
    // A short write that left errno at 0 is recorded as EIO, since error_ == 0 means no failure.
    if (std::fwrite(line, 1, n, self->file_) != n) self->error_ = errno != 0 ? errno : EIO;
}

void TraceFile::close() {
    if (file_ == nullptr) return;
    std::FILE *f = file_;
    // Cleared before anything can throw, so neither the destructor nor a second close() closes the
    // stream again.
    file_ = nullptr;
    if (std::fflush(f) != 0 && error_ == 0) error_ = errno;
    if (std::fclose(f) != 0 && error_ == 0) error_ = errno;
    if (error_ != 0) throw Failure("--trace " + path_ + ": " + std::strerror(error_));
}

std::unique_ptr<Backend> Backend::sim(const rq57sim::Scene &scene, const std::string &trace_path) {
    std::unique_ptr<Backend> b(new Backend(trace_path));
    rq57transport::SimOptions options;
    options.tracing = b->trace_.open();
    options.trace_sink = &TraceFile::write;
    // The sink keeps the address of trace_. That holds because the Backend lives on the heap, and
    // because trace_ is declared before link_ and so is destroyed after it.
    options.trace_context = &b->trace_;
    b->link_ = rq57transport::Link::open_sim(scene, options);
    return b;
}

std::unique_ptr<Backend> Backend::bus(int bus, bool bind_core) {
    int error = 0;
    std::unique_ptr<Backend> b(new Backend(""));
    b->link_ = rq57transport::Link::open_bus(bus, kTransportLogLines, error, bind_core);
    if (!b->link_) throw Failure(rq57transport::node_name(bus) + ": " + std::strerror(error));
    set_transport_log_node(b->link_->name());
    return b;
}

std::unique_ptr<Backend> Backend::board(std::shared_ptr<rq57transport::SimBoard> board, long bus, uint8_t addr,
                                        TraceFile *trace) {
    std::unique_ptr<Backend> b(new Backend(""));
    rq57transport::SimOptions options;
    options.bind_core = false;
    options.tracing = trace != nullptr && trace->open();
    options.trace_sink = &TraceFile::write;
    options.trace_context = trace;
    b->link_ = rq57transport::Link::open_board(std::move(board), bus, options);
    b->board_addr_ = addr;
    return b;
}

// Looks the sensor up at each call: without a board the link answers, with one the bus is searched
// for board_addr_, and null means that no sensor there has it.
rq57sim::Sensor *Backend::sensor() {
    rq57transport::SimBoard *board = link_->board();
    if (board == nullptr) return link_->sensor();
    rq57sim::Bus &bus = board->board.bus(link_->board_bus());
    for (size_t i = 0; i < bus.size(); ++i)
        if (bus.sensor(i).scene().addr == board_addr_) return &bus.sensor(i);
    return nullptr;
}

void Backend::pause_us(uint64_t us) {
    // A stop signal ends the pause; the caller looks at the flag.
    link_->pause_us(us, [] { return StopSignals::caught() == 0; });
}

void Backend::finish() {
    // Tracing stops before the file closes, since TraceFile::write would otherwise be handed a
    // null stream.
    if (rq57sim::Sensor *s = sensor()) s->set_tracing(false);
    trace_.close();
}

}  // namespace rq57tool

// progress.cpp - the bar and the plain lines.
#include "progress.h"

#include <unistd.h>

namespace rq57tool {
namespace {
constexpr int kBarWidth = 30;
}

Progress::Progress(std::string title) : Progress(std::move(title), isatty(STDERR_FILENO) == 1, stderr) {}

Progress::Progress(std::string title, bool terminal, std::FILE *out)
    : title_(std::move(title)), terminal_(terminal), out_(out) {}

Progress::~Progress() {
    if (open_line_) std::fputc('\n', out_);
}

void Progress::finish(const std::string &label) {
    draw(100, ~0u - 1, label);
    if (open_line_) std::fputc('\n', out_);
    open_line_ = false;
}

void Progress::draw(int percent, unsigned stage, const std::string &label) {
    last_percent_ = percent;
    last_stage_ = stage;
    if (!terminal_) {
        // Two stages may share a label (a restart of the same step): one line.
        if (label == last_label_) return;
        last_label_ = label;
        std::fprintf(out_, "%s: %s\n", title_.c_str(), label.c_str());
        std::fflush(out_);
        return;
    }
    last_label_ = label;
    const int filled = percent * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    // \r back to the start, \033[K clears what a longer label left.
    std::fprintf(out_, "\r%s [%s] %3d%%  %s\033[K", title_.c_str(), bar.c_str(), percent, label.c_str());
    std::fflush(out_);
    open_line_ = true;
}

}  // namespace rq57tool

// progress.cpp - the bar and the plain lines.
#include "progress.h"

#include <unistd.h>

#include <algorithm>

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

void Progress::update(double fraction, const std::string &label) {
    const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
    // Redraw only what a reader can see change.
    if (percent == last_percent_ && label == last_label_) return;
    if (!terminal_ && label == last_label_) return;
    draw(percent, label);
}

void Progress::finish(const std::string &label) {
    draw(100, label);
    if (open_line_) std::fputc('\n', out_);
    open_line_ = false;
}

void Progress::draw(int percent, const std::string &label) {
    last_percent_ = percent;
    last_label_ = label;
    if (!terminal_) {
        std::fprintf(out_, "%s: %s\n", title_.c_str(), label.c_str());
        std::fflush(out_);
        return;
    }
    const int filled = percent * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    // \r back to the start, \033[K clears what a longer label left.
    std::fprintf(out_, "\r%s [%s] %3d%%  %s\033[K", title_.c_str(), bar.c_str(), percent, label.c_str());
    std::fflush(out_);
    open_line_ = true;
}

}  // namespace rq57tool

// progress.h - progress of long work on stderr, so stdout stays machine-readable.
//
// On a terminal: one bar redrawn in place, "drnu [#######.......]  47%  sweep step 8/16".
// Otherwise: a plain line each time the stage changes, "drnu: sweep step 8/16".
// The caller names its stage by a number and builds the label only when the
// display changes, so a bus observer may call update() on every access.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace rq57tool {

class Progress {
public:
    // Draws a bar when stderr is a terminal.
    explicit Progress(std::string title);
    Progress(std::string title, bool terminal, std::FILE *out);
    ~Progress();  // ends the bar's line if finish() was not called

    // fraction 0..1 of the whole job; `stage` identifies the label that
    // `label()` would build.
    template <class Label>
    void update(double fraction, unsigned stage, Label &&label) {
        const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
        if (stage == last_stage_ && (!terminal_ || percent == last_percent_)) return;
        draw(percent, stage, label());
    }
    void finish(const std::string &label);

private:
    void draw(int percent, unsigned stage, const std::string &label);

    std::string title_;
    bool terminal_;
    std::FILE *out_;
    int last_percent_ = -1;
    unsigned last_stage_ = ~0u;
    std::string last_label_;
    bool open_line_ = false;
};

}  // namespace rq57tool

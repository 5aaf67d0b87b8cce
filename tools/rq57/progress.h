// progress.h - progress of long work on stderr, so stdout stays machine-readable.
//
// On a terminal: one bar redrawn in place, "drnu [#######.......]  47%  sweep 8/16".
// Otherwise: a plain line each time the stage label changes, "drnu: sweep 8/16".
#pragma once

#include <cstdio>
#include <string>

namespace rq57tool {

class Progress {
public:
    // Draws on a terminal when stderr is one.
    explicit Progress(std::string title);
    Progress(std::string title, bool terminal, std::FILE *out);
    ~Progress();  // ends the bar's line if finish() was not called

    // fraction 0..1 of the whole job; label names the stage.
    void update(double fraction, const std::string &label);
    void finish(const std::string &label);

private:
    void draw(int percent, const std::string &label);

    std::string title_;
    bool terminal_;
    std::FILE *out_;
    int last_percent_ = -1;
    std::string last_label_;
    bool open_line_ = false;
};

}  // namespace rq57tool

// command.cpp - the list of registered commands, and the parsers their
// arguments share.
#include "command.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace rq57tool {
namespace {

// Keeps the list of commands that static Registration objects fill before main(), and turns
// argument text into checked values. registered_commands() hands out a sorted copy of the list, so
// callers cannot disturb it. The parsers return a value that passed their checks or throw a
// Failure with exit status 2 naming the option; files_per_sensor() leaves the splitting to
// list_items().
std::vector<CommandEntry> &entries() {
    // Built on the first call, so a Registration can append whatever order the files' statics are
    // initialised in.
    static std::vector<CommandEntry> list;  // filled before main() by each command's Registration
    return list;
}

// The command path of `cmd` from below the top: "calib save".
std::string path_of(const CLI::App &cmd) {
    std::string path = cmd.get_name();
    // Stops below the parentless top, so "rq57" is left out: the path grows from "save" to "calib
    // save".
    for (const CLI::App *p = cmd.get_parent(); p != nullptr && p->get_parent() != nullptr; p = p->get_parent())
        path = p->get_name() + " " + path;
    return path;
}

}  // namespace

Registration::Registration(const CommandEntry &entry) { entries().push_back(entry); }

std::vector<CommandEntry> registered_commands() {
    std::vector<CommandEntry> list = entries();
    std::stable_sort(list.begin(), list.end(), [](const CommandEntry &a, const CommandEntry &b) { return a.order < b.order; });
    return list;
}

CLI::App &chosen_subcommand(CLI::App &cmd) {
    const auto subs = cmd.get_subcommands();
    if (!subs.empty()) return *subs.front();
    std::string names;
    // Without a filter get_subcommands() gives the parsed ones; this filter accepts all that are
    // declared.
    for (const CLI::App *sub : cmd.get_subcommands([](const CLI::App *) { return true; }))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    const std::string path = path_of(cmd);
    Failure f = usage_failure(path + ": a subcommand is required");
    f.usage = "usage: rq57 " + path + " {" + names + "} ...  (rq57 " + path + " --help)";
    throw f;
}

std::vector<std::string> list_items(const std::string &text, const std::string &option, const char *what) {
    std::vector<std::string> items;
    for (size_t at = 0;;) {
        // A missing comma counts as the end of the text: "1,2" gives "1" and "2", and "1," gives
        // "1" and an empty item.
        const size_t comma = std::min(text.find(',', at), text.size());
        items.push_back(text.substr(at, comma - at));
        if (comma == text.size()) break;
        at = comma + 1;
    }
    // An empty text comes back as one empty item and passes here; both number parsers refuse it.
    for (const std::string &item : items)
        if (item.empty() && items.size() > 1)
            throw Failure(option + ": '" + text + "' has an empty " + what + " in its list", kExitUsage);
    return items;
}

std::vector<std::string> files_per_sensor(const std::string &text, const std::string &option, size_t sensors) {
    std::vector<std::string> files{text};
    // For one sensor the text is not split, so its file name may contain a comma.
    if (sensors > 1) files = list_items(text, option, "file");
    if (files.size() != sensors)
        throw Failure(option + " names " + std::to_string(files.size()) + " block file" + (files.size() == 1 ? "" : "s") +
                          " for " + std::to_string(sensors) +
                          " sensors: a block belongs to one sensor, so name one file per sensor, in their order",
                      kExitUsage);
    return files;
}

unsigned parse_number(const std::string &text, unsigned max, const std::string &option) {
    char *end = nullptr;
    // strtoul() sets errno on overflow but never clears it, so an older error would look like a
    // bad number.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v > max || text[0] == '-' || text[0] == '+' ||
        text[0] == ' ')
        throw Failure(option + ": '" + text + "' is not a number from 0 to " + std::to_string(max) +
                          " (decimal or 0x hex)",
                      kExitUsage);
    return static_cast<unsigned>(v);
}

uint64_t parse_decimal(const std::string &text, uint64_t min, uint64_t max, const std::string &option) {
    uint64_t v = 0;
    const char *first = text.data(), *last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, v, 10);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    // On overflow from_chars() leaves v at 0 and tells only through ec, so the range test alone
    // would not catch it.
    if (!digits || ec != std::errc() || end != last || v < min || v > max)
        throw Failure(option + ": '" + text + "' is not a whole decimal number from " + std::to_string(min) +
                          " to " + std::to_string(max),
                      kExitUsage);
    return v;
}

}  // namespace rq57tool

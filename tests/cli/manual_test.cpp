// manual_test.cpp - the manual page and the bash completion cover every
// command, option and scene key the tool accepts, as its own help lists them.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tool_runner.h"

using namespace clitest;

namespace {

// The names under a heading of CLI11's help ("Options:", "Subcommands:"):
// the first word of each indented line, split at commas.
std::vector<std::string> listed(const std::string &help, const std::string &heading) {
    std::vector<std::string> names;
    bool in = false;
    for (const std::string &line : lines_of(help)) {
        if (line == heading) {
            in = true;
            continue;
        }
        if (in && (line.empty() || line[0] != ' ')) in = false;
        if (!in || line.size() < 3 || line[2] == ' ') continue;
        std::string first = line.substr(2, line.find(' ', 2) - 2);
        for (size_t at = 0; at <= first.size();) {
            const size_t comma = std::min(first.find(',', at), first.size());
            names.push_back(first.substr(at, comma - at));
            at = comma + 1;
        }
    }
    return names;
}

struct Accepted {
    std::set<std::string> commands, options, keys;
};

// Every command path, walked from rq57 --help down.
void walk(const std::vector<std::string> &path, Accepted &a) {
    auto args = path;
    args.push_back("--help");
    const Result r = run_tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string &o : listed(r.out, "Options:")) a.options.insert(o);
    for (const std::string &sub : listed(r.out, "Subcommands:")) {
        a.commands.insert(sub);
        if (sub == "sim") continue;  // its own command line: below
        auto deeper = path;
        deeper.push_back(sub);
        walk(deeper, a);
    }
}

Accepted accepted() {
    Accepted a;
    walk({}, a);
    // rq57 sim reads its own options: those of its usage line.
    const Result sim = run_tool({"sim", "--help"});
    for (const std::string &o : {std::string("--bus"), std::string("--sim")}) {
        EXPECT_TRUE(contains(sim.out, "[" + o + " ")) << sim.out;
        a.options.insert(o);
    }
    const Result keys = run_tool({"--sim", "help"});
    for (const std::string &line : lines_of(keys.out))
        if (line.size() > 2 && line.substr(0, 2) == "  " && line[2] != ' ') a.keys.insert(line.substr(2, line.find(' ', 2) - 2));
    return a;
}

// The manual's text with troff's escaped minus signs as plain ones and
// without font changes.
std::string manual() {
    std::string text = read_file(RQ57_MANUAL);
    for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
    return std::regex_replace(text, std::regex(R"(\\f[BIRP])"), " ");
}

bool has_word(const std::string &text, const std::string &word) {
    const std::regex re("(^|[^-A-Za-z0-9_])" + std::regex_replace(word, std::regex("[-]"), "\\-") +
                        "($|[^-A-Za-z0-9_])");
    return std::regex_search(text, re);
}

}  // namespace

TEST(Manual, NamesEveryCommandOptionAndSceneKey) {
    const Accepted a = accepted();
    ASSERT_GT(a.options.size(), 20u);
    ASSERT_TRUE(a.keys.count("distance") && a.keys.count("never_boot"));
    const std::string page = manual();
    for (const auto *set : {&a.commands, &a.options, &a.keys})
        for (const std::string &name : *set) EXPECT_TRUE(has_word(page, name)) << name << " is not in rq57(1)";
    for (const char *section : {".SH COMMANDS", ".SH SCENE KEYS", ".SH FILES", ".SH ENVIRONMENT", ".SH EXIT STATUS",
                                ".SH EXAMPLES"})
        EXPECT_TRUE(contains(page, section)) << section;
    // groff reads it without a warning.
    std::FILE *p = popen("groff -man -Tutf8 -ww -z " RQ57_MANUAL " 2>&1", "r");
    ASSERT_NE(p, nullptr);
    std::string warnings;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) warnings += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(warnings, "");
}

TEST(Completion, OffersEveryCommandOptionAndSceneKey) {
    const Accepted a = accepted();
    const std::string script = read_file(RQ57_COMPLETION);
    for (const auto *set : {&a.commands, &a.options})
        for (const std::string &name : *set) EXPECT_TRUE(has_word(script, name)) << name << " is not completed";
    for (const std::string &key : a.keys) EXPECT_TRUE(has_word(script, key)) << key << " is not completed";

    // Run as bash runs it: the words offered at a few points of a command line.
    const struct { const char *line; const char *offered; } cases[] = {
        {"rq57 \"\"", "doctor"},
        {"rq57 range --f", "--fast"},
        {"rq57 calibrate \"\"", "steplsb"},
        {"rq57 calibrate drnu --", "--box-mm"},
        {"rq57 --sim distance=5,ref", "distance=5,reflectivity="},
        {"rq57 --sim fault=never", "fault=never_boot"},
        {"rq57 --sim \"addr=0x55;bu\"", "addr=0x55;bus="},
        {"rq57 --sim \"addr=0x55;fault=gray_never+o;fault=otp\"", "addr=0x55;fault=gray_never+o;fault=otp_busy"},
        {"rq57 doctor --format \"\"", "json"},
    };
    for (const auto &c : cases) {
        const std::string command = std::string("bash -c 'source ") + RQ57_COMPLETION +
                                    "; COMP_WORDS=(" + c.line + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _rq57; "
                                    "printf \"%s\\n\" \"${COMPREPLY[@]}\"' 2>&1";
        std::FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
        EXPECT_TRUE(contains("\n" + out, std::string("\n") + c.offered + "\n")) << c.line << " offers:\n" << out;
    }
}

// cmd_calib.cpp - the calibration block: shown, saved to a file, loaded from one.
#include <cstdio>

#include "calib_text.h"
#include "command.h"
#include "commands.h"
#include "output.h"

namespace rq57tool {

int cmd_calib_show(Session &s) {
    bring_up(s, false);
    std::printf("calibration block from %s (96 bytes, %u MHz):\n%s", s.block_source().c_str(), s.dev.freq_mhz,
                describe_block(block_of(s.dev), s.dev.freq_mhz).c_str());
    return 0;
}

int cmd_calib_show_file(const std::string &path) {
    const CalibBlock block = read_block_file(path);
    std::printf("calibration block %s (96 bytes):\n%s", path.c_str(), describe_block(block, 0).c_str());
    return 0;
}

int cmd_calib_save(Session &s, const std::string &path, bool force) {
    // A target that cannot take the block is refused before any bus traffic.
    BlockFileWriter out(path, force);
    bring_up(s, false);  // a failed bring-up or block read leaves the file as it was
    out.commit(block_of(s.dev));
    note_saved(path);
    std::printf("calibration block from %s written to %s\n", s.block_source().c_str(), path.c_str());
    return 0;
}

int cmd_calib_load(Session &s, const std::string &path) {
    // A file of the wrong size is refused before any bus traffic.
    const CalibBlock block = read_block_file(path);
    bring_up(s, false);
    send_block(s, block, path);
    std::printf("calibration block from %s sent to the sensor\n", path.c_str());
    // The crosstalk value is the host's, not the chip's: it is gone with this process.
    if (block_u32(block, RQ57_CALIB_OFS_XT_AMP_VAL) != 0)
        std::fprintf(stderr, "note: the crosstalk value stays on the host; give --calib %s (or RQ57_CALIB) to "
                             "every later run to have it\n", path.c_str());
    return 0;
}

namespace {

struct CalibCommand : Command {
    std::string file;
    CLI::App *show = nullptr, *save = nullptr, *load = nullptr;

    void declare(CLI::App &cmd) override {
        show = cmd.add_subcommand("show", "decode every field (of the block in use, or of FILE)");
        show->add_option("FILE", file, "a block file to decode instead")->type_name("");
        save = cmd.add_subcommand("save", "write the block in use to FILE (atomically)");
        save->add_option("FILE", file, "block file")->required()->type_name("");
        load = cmd.add_subcommand("load", "send the block in FILE (exactly 96 bytes) to the sensor");
        load->add_option("FILE", file, "block file")->required()->type_name("");
    }

    Plan plan(CLI::App &cmd, const Globals &g) override {
        CLI::App &which = chosen_subcommand(cmd);
        Plan p;
        if (&which == show && show->count("FILE") > 0) {
            p.alone = [this] { return cmd_calib_show_file(file); };
            p.uses_stored_block = false;
        } else if (&which == show) {
            p.on_sensor = cmd_calib_show;
            p.several = true;  // each in turn
        } else if (&which == save) {
            p.on_sensor = [this, force = g.force](Session &s) { return cmd_calib_save(s, file, force); };
        } else {
            p.on_sensor = [this](Session &s) { return cmd_calib_load(s, file); };
            p.uses_stored_block = false;
        }
        return p;
    }
};

const Registration calib_command{{"calib", "the 96-byte calibration block", 40, make_command<CalibCommand>}};

}  // namespace

}  // namespace rq57tool

// block_file.h - the 96-byte calibration block as a file of its raw bytes (the
// bytes the Java application stores): read whole, and replaced only through a
// rename, so a file is either the whole old block or the whole new one.
//
// A file is replaced only where the user could have written it in place: the
// target's permission is honoured, and `force` overrides only a read-only file
// the user owns. The replacement keeps the old file's owner, group and mode; a
// file whose owner could not be kept is left alone. A device node, FIFO, socket
// or folder is refused before anything is opened for reading or writing, so
// nothing waits on it. No temporary file outlives a call: it exists only inside
// commit(), with the stop signals held until it is renamed or removed.
//
// No allocation and no exceptions, like the rest of the host layer.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>

#include "rq57/rq57.h"

namespace rq57host {

enum class FileProblem : uint8_t {
    None,
    EmptyName,     // no file was named
    System,        // the system refused: `err` holds its errno
    NotRegular,    // a device node, FIFO, socket or folder
    WrongSize,     // not 96 bytes: `size` holds how many, -1 for more than 96
    ReadOnly,      // the user's own file is write-protected; `force` replaces it
    OwnerNotKept,  // another owner or group that this user cannot give a new file
};

struct FileResult {
    FileProblem problem = FileProblem::None;
    int err = 0;
    long size = 0;

    bool ok() const { return problem == FileProblem::None; }
};

// Room for any message of file_problem_text: a path and its reason.
constexpr size_t kFileTextSize = PATH_MAX + 160;

// "PATH: reason" in `out` (always terminated, cut to `size`); returns `out`.
// EmptyName gives "an empty file name".
const char *file_problem_text(const FileResult &result, const char *path, char *out, size_t size);

// The whole block from `path` into `block` (96 bytes); `block` is untouched
// unless the result is ok.
FileResult read_block_file(const char *path, uint8_t *block);

// A block file about to be replaced. prepare() settles where the bytes go
// before any work is done: a symlink is followed to its target, which must be a
// regular file or a missing name in an existing folder, writable by the rules
// above; a probe file made and removed at once proves the folder writable and
// the owner keepable. commit() writes the block to a temporary file beside the
// target, gives it the old file's owner, group and mode, flushes it, renames it
// over the target and flushes the folder.
class BlockFileWriter {
public:
    FileResult prepare(const char *path, bool force = false);
    FileResult commit(const uint8_t *block);
    const char *target() const { return target_; }

private:
    char target_[PATH_MAX] = {};  // the path with symlinks followed
    bool prepared_ = false;
    bool exists_ = false;
    unsigned mode_ = 0;
    unsigned uid_ = 0, gid_ = 0;
};

}  // namespace rq57host

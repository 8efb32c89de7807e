#pragma once

#include "scratch_dir.h"

#include <string>

// A run under another user ID cannot reach a build tree whose clone lies in
// a directory of mode 0700 (a home directory, a mktemp -d). A world_copy is a
// directory of its own below /tmp that every user can search, removed with
// the object; what such a run needs is copied into it first:
//
//     testsupport::world_copy world;
//     std::string program = world.add(testsupport::bin_path("dropkeep"));
//     // run `program` with setuid() in in_child
namespace testsupport {

struct world_copy {
    scratch_dir scratch{"world_copy"};
    std::string dir = scratch.path; // empty when it could not be made (a test failure)

    world_copy();

    // Copies the file or directory tree `from` to `name` below dir (by
    // default the last component of `from`), making parent directories as
    // needed. Everything copied is readable by all, and directories and
    // files that anyone could run are searchable and runnable by all.
    // Returns the copy's path; a failed copy is a test failure.
    std::string add(const std::string &from, const std::string &name = "");
};

} // namespace testsupport

#pragma once

#include <string>

// A directory of one test's own below /tmp, removed with all it holds when
// the object goes. A fixture keeps one as a member:
//
//     testsupport::scratch_dir scratch{"mktemp_test"};
//     // scratch.path + "/file" in the test
namespace testsupport {

struct scratch_dir {
    std::string path; // empty when it could not be made (a test failure)

    // The directory's name is `prefix`, a dot and six random characters.
    explicit scratch_dir(const std::string &prefix);
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
};

} // namespace testsupport

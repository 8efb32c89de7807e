/*
 * Makes a uniquely named directory on construction and deletes the whole tree on destruction, with
 * path carrying the outcome between them.
 */
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace testsupport {

scratch_dir::scratch_dir(const std::string &prefix)
{
    const std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return;
    }
    path = name.data();
}

scratch_dir::~scratch_dir()
{
    if (!path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

} // namespace testsupport

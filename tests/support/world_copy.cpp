/*
 * Copies files into a scratch directory and widens the permissions of each copy and of the
 * directories leading to it, so that another user can reach them.
 */
#include "world_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Readable by all; searchable and runnable by all where the owner may.
void open_to_all(const fs::path &path)
{
    struct stat st {};
    // chmod follows links, so a link is skipped to leave its target's mode alone.
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return;
    mode_t mode = st.st_mode & 07777;
    mode |= 0444;
    // A file of mode 0640 becomes 0644, and one of 0700 becomes 0755.
    if (S_ISDIR(st.st_mode) || (mode & 0100) != 0)
        mode |= 0111;
    chmod(path.c_str(), mode);
}

} // namespace

world_copy::world_copy()
{
    // mkdtemp creates the directory with mode 0700, which would shut other users out.
    if (!dir.empty())
        open_to_all(dir);
}

std::string world_copy::add(const std::string &from, const std::string &name)
{
    if (dir.empty()) {
        ADD_FAILURE() << "no directory to copy " << from << " to";
        return "";
    }
    const fs::path to = fs::path(dir) / (name.empty() ? fs::path(from).filename() : fs::path(name));
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    if (!error)
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) {
        ADD_FAILURE() << "copying " << from << " to " << to << ": " << error.message();
        return to.string();
    }
    // For the name "a/b/f" this opens a/b, then a, and stops at dir, which the constructor has
    // opened.
    for (fs::path parent = to.parent_path(); parent.string().size() > dir.size();
         parent = parent.parent_path())
        open_to_all(parent);
    open_to_all(to);
    if (fs::is_directory(to))
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(to))
            open_to_all(entry.path());
    return to.string();
}

} // namespace testsupport

#include "libc/std/tempnam.h"

#include "libc/quv/quv_paths.h"
#include "libc/std/mktemp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace libc {

namespace {

constexpr size_t NAME_SIZE = 512;
constexpr char DEFAULT_PREFIX[] = "tmp.";
constexpr char DRIVE_C_TEMP[] = "//C/temp";
constexpr char LAST_RESORT[] = "/";

// Formats the candidate name for a directory, with exactly one "/" between
// directory and prefix. An empty directory has no last character to choose
// the separator by and is skipped, and so is a name that would not fit in the
// buffer: the buffer is never written past.
bool format_name(char *name, const char *dir, const char *pfx)
{
    if (dir == nullptr || *dir == '\0')
        return false;
    const char *separator = dir[std::strlen(dir) - 1] == '/' ? "" : "/";
    int n = std::snprintf(name, NAME_SIZE, "%s%s%sXXXXXX", dir, separator, pfx);
    if (n < 0 || static_cast<size_t>(n) >= NAME_SIZE) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

} // namespace

char *tempnam(const char *dir, const char *pfx)
{
    char *name = static_cast<char *>(std::malloc(NAME_SIZE));
    if (name == nullptr)
        return nullptr;
    if (pfx == nullptr)
        pfx = DEFAULT_PREFIX;

    // A set-user-ID or set-group-ID caller does not take its directory from
    // the environment of whoever started it.
    if (format_name(name, secure_getenv("TMPDIR"), pfx) && libc::mktemp(name) != nullptr)
        return name;
    if (format_name(name, dir, pfx) && libc::mktemp(name) != nullptr)
        return name;
    char *root_tmp = quv_root_path_alloc("/tmp");
    if (root_tmp != nullptr) {
        bool formatted = format_name(name, root_tmp, pfx);
        std::free(root_tmp);
        if (formatted && libc::mktemp(name) != nullptr)
            return name;
    }
    if (format_name(name, DRIVE_C_TEMP, pfx) && libc::mktemp(name) != nullptr)
        return name;
    // "/" ends in a slash, so its name takes no separator either.
    if (format_name(name, LAST_RESORT, pfx) && libc::mktemp(name) != nullptr)
        return name;

    // Releasing the buffer must not hide why the last candidate failed.
    int saved_errno = errno;
    std::free(name);
    errno = saved_errno;
    return nullptr;
}

} // namespace libc

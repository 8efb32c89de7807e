// Registry stand-in: the registry root "\Registry" is a directory, each key a
// subdirectory and each value a file holding its decimal type code, a newline
// and then the value's data bytes verbatim.
#include "host/getreg.h"
#include "host/getreg_paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

constexpr char REGISTRY_PREFIX[] = "\\Registry\\";
// An install into the prefix the build was configured for keeps its registry
// where GNUInstallDirs puts that prefix's configuration (INSTALL_REGISTRY; for
// /opt/quvtools, /etc/opt/quvtools/registry); the build tree and an install
// into any other prefix keep it beside their bin directory.
constexpr char DEFAULT_SUBDIR[] = "/../etc/quv/registry";

// The program's directory is the configured bin directory when both name the
// same directory, so that a symbolic link on the way (/opt on another disk)
// does not send an installed program to the wrong registry.
bool in_install_bindir(const char *dir)
{
    if (INSTALL_BINDIR[0] == '\0')
        return false;
    struct stat here, there;
    return stat(dir, &here) == 0 && stat(INSTALL_BINDIR, &there) == 0 &&
           here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

// 0 with path in dir, or ENAMETOOLONG when it does not fit.
int copy_path(char *dir, size_t size, const char *path)
{
    size_t len = std::strlen(path);
    if (len >= size)
        return ENAMETOOLONG;
    std::memcpy(dir, path, len + 1);
    return 0;
}

// The directory standing for "\Registry". A set-user-ID or set-group-ID
// process trusts nothing its caller chose: not the environment, and not the
// directory it was started from, which a hard link can make the caller's
// own. It takes the registry of the install it was built for, or none.
// 0, or the error that the lookup fails with.
int registry_dir(char *dir, size_t size)
{
    if (getauxval(AT_SECURE) != 0)
        return INSTALL_REGISTRY[0] == '\0' ? ENOENT : copy_path(dir, size, INSTALL_REGISTRY);
    const char *env = secure_getenv("QUV_REGISTRY");
    if (env != nullptr && *env != '\0')
        return copy_path(dir, size, env);
    ssize_t len = readlink("/proc/self/exe", dir, size);
    if (len <= 0 || static_cast<size_t>(len) >= size)
        return ENAMETOOLONG;
    dir[len] = '\0';
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr)
        return ENAMETOOLONG;
    *slash = '\0';
    if (in_install_bindir(dir))
        return copy_path(dir, size, INSTALL_REGISTRY);
    if (static_cast<size_t>(slash - dir) + sizeof DEFAULT_SUBDIR > size)
        return ENAMETOOLONG;
    std::strcpy(slash, DEFAULT_SUBDIR);
    return 0;
}

// Appends the components of a registry path below dir as "/A/B/.../Value".
// Empty, "." and ".." components are refused so that a path never leaves the
// registry directory, and so is "/" inside a component.
bool append_components(char *file, size_t size, const char *path)
{
    size_t len = std::strlen(file);
    const char *p = path;
    for (;;) {
        const char *end = std::strchr(p, '\\');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (std::memchr(p, '/', n) != nullptr)
            return false;
        if (len + 1 + n >= size)
            return false;
        file[len++] = '/';
        std::memcpy(file + len, p, n);
        len += n;
        file[len] = '\0';
        if (end == nullptr)
            return true;
        p = end + 1;
    }
}

// Reads up to size bytes, stopping early only at the end of the file.
ssize_t read_fully(int fd, char *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The type line: one or more decimal digits that fit in 32 bits, then "\n".
// It is read a byte at a time so that the data that follows stays unread.
bool read_type(int fd, uint32_t *type)
{
    uint64_t value = 0;
    int digits = 0;
    for (;;) {
        char c;
        if (read_fully(fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            break;
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return false;
        ++digits;
    }
    if (digits == 0)
        return false;
    *type = static_cast<uint32_t>(value);
    return true;
}

int read_value(const char *path, uint32_t *type, void *buffer, uint32_t *size)
{
    if (path == nullptr || type == nullptr || size == nullptr || (buffer == nullptr && *size != 0))
        return EINVAL;
    if (std::strncmp(path, REGISTRY_PREFIX, sizeof REGISTRY_PREFIX - 1) != 0)
        return ENOENT;

    char file[PATH_MAX];
    if (int failed = registry_dir(file, sizeof file); failed != 0)
        return failed;
    if (!append_components(file, sizeof file, path + sizeof REGISTRY_PREFIX - 1))
        return ENOENT;

    // Non-blocking, so that a FIFO in the registry cannot hang the reader.
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    uint32_t value_type = 0;
    int result = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_type(fd, &value_type)) {
        result = EIO;
    } else {
        // The data may fill the buffer exactly; one byte more is too long. A
        // value known to be too long is refused before the buffer is touched.
        off_t start = lseek(fd, 0, SEEK_CUR);
        char *data = static_cast<char *>(buffer);
        ssize_t n = -1;
        char extra;
        if (start < 0 || st.st_size - start > static_cast<off_t>(*size))
            result = ENOSPC;
        else if ((n = read_fully(fd, data, *size)) < 0)
            result = EIO;
        else if (read_fully(fd, &extra, 1) != 0)
            result = ENOSPC;
        else {
            *type = value_type;
            *size = static_cast<uint32_t>(n);
        }
    }
    close(fd);
    return result;
}

} // namespace

// The failure code is the result; errno is left as the caller had it, so a
// lookup never disturbs an error that the caller is about to report.
int getreg(const char *path, uint32_t *type, void *buffer, uint32_t *size)
{
    int saved_errno = errno;
    int result = read_value(path, type, buffer, size);
    errno = saved_errno;
    return result;
}

} // namespace host

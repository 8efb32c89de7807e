#include "libc/quv/quv_paths.h"

#include "host/getreg.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace libc {

namespace {

constexpr char INSTALL_ROOT_VALUE[] =
    "\\Registry\\Machine\\SOFTWARE\\Vestorin\\Tarmel\\InstallRoot";
constexpr uint32_t STRING_TYPE = 1;

// A NUL first byte means that no lookup has succeeded yet.
char install_root_cache[QUV_PATH_SIZE];
char translation_buffer[QUV_PATH_SIZE];

// Stands in for the root when there is none, so that translated paths fall
// back to the host's own.
constexpr char NO_ROOT[] = "/";

const char *skip_slashes(const char *path)
{
    while (*path == '/')
        ++path;
    return path;
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

long quv_read_reg_string(const char *path, char *buf, size_t size)
{
    uint32_t type = 0;
    uint32_t count = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    if (host::getreg(path, &type, buf, &count) != 0)
        return -2;
    if (type != STRING_TYPE)
        return -1;
    if (count % 2 != 0)
        return count;
    // A non-zero high byte means a character above U+00FF or text that is
    // 8-bit already; either way the data is taken byte for byte.
    for (uint32_t i = 1; i < count; i += 2)
        if (buf[i] != '\0')
            return count;
    for (uint32_t i = 0; i < count / 2; ++i)
        buf[i] = buf[2 * i];
    return count / 2;
}

char *quv_install_root()
{
    if (install_root_cache[0] != '\0')
        return install_root_cache;
    long n = quv_read_reg_string(INSTALL_ROOT_VALUE, install_root_cache, sizeof install_root_cache);
    size_t len = n > 0 ? strnlen(install_root_cache, static_cast<size_t>(n)) : 0;
    // The "/" and the terminator must fit in the cache; a root that would not
    // is no root at all, and a failed lookup leaves the cache empty so that
    // the next use reads the registry again.
    if (len == 0 || len >= sizeof install_root_cache - 1) {
        install_root_cache[0] = '\0';
        return nullptr;
    }
    if (install_root_cache[len - 1] != '/')
        install_root_cache[len++] = '/';
    install_root_cache[len] = '\0';
    return install_root_cache;
}

char *quv_root_path(const char *path, char *buf, size_t size)
{
    if (buf == nullptr) {
        buf = translation_buffer;
        size = sizeof translation_buffer;
    }
    if (size == 0)
        return buf;
    const char *root = quv_install_root();
    if (root == nullptr)
        root = NO_ROOT;
    size_t len = 0;
    for (const char *p = root; *p != '\0' && len < size - 1; ++p)
        buf[len++] = *p;
    for (const char *p = skip_slashes(path); *p != '\0' && len < size - 1; ++p)
        buf[len++] = *p;
    buf[len] = '\0';
    return buf;
}

char *quv_root_path_alloc(const char *path)
{
    const char *rest = skip_slashes(path);
    const char *root = quv_install_root();
    if (root == nullptr)
        return nullptr;
    size_t root_len = std::strlen(root);
    size_t rest_len = std::strlen(rest);
    char *result = static_cast<char *>(std::malloc(root_len + rest_len + 1));
    if (result == nullptr)
        return nullptr;
    std::memcpy(result, root, root_len);
    std::memcpy(result + root_len, rest, rest_len + 1);
    return result;
}

void quv_drive_path(char *src, char *dst)
{
    bool drive =
        std::isalpha(static_cast<unsigned char>(src[0])) && src[1] == ':' && is_separator(src[2]);
    if (!drive && dst == nullptr) {
        for (char *p = src; *p != '\0'; ++p)
            if (*p == '\\')
                *p = '/';
        return;
    }
    char *out = dst != nullptr ? dst : src;
    size_t skip = drive ? 3 : 0;
    size_t shift = drive ? 4 : 0;
    char letter = drive ? static_cast<char>(std::toupper(static_cast<unsigned char>(src[0]))) : 0;
    // Copied from the terminator backwards and the prefix written last, since
    // the output grows by one character and may be src itself.
    size_t len = std::strlen(src);
    for (size_t i = len + 1; i-- > skip;) {
        char c = src[i];
        out[i - skip + shift] = c == '\\' ? '/' : c;
    }
    if (drive) {
        out[0] = '/';
        out[1] = '/';
        out[2] = letter;
        out[3] = '/';
    }
}

#ifdef QUV_FUZZING
void quv_paths_reset()
{
    install_root_cache[0] = '\0';
}
#endif

} // namespace libc

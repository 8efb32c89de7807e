#pragma once

#include <cstddef>

// Install-root path translation: absolute paths of the system's own files are
// rebased under the directory that the host's registry names.
namespace libc {

// Size of the install-root cache and of the translation buffer.
constexpr size_t QUV_PATH_SIZE = 512;

// Returns -2 when the value cannot be read, -1 when it is not a string, or
// the length in bytes of the 8-bit text left in buf.
long quv_read_reg_string(const char *path, char *buf, size_t size);

// The install root, ending in "/", or null when there is none.
char *quv_install_root();

// Root followed by path without its leading slashes, in buf (or the static
// translation buffer when buf is null); cut to size - 1 characters.
char *quv_root_path(const char *path, char *buf, size_t size);

// The same in newly allocated memory; null when there is no install root.
char *quv_root_path_alloc(const char *path);

// "c:\dir" becomes "//C/dir"; backslashes become slashes.
void quv_drive_path(char *src, char *dst);

#ifdef QUV_FUZZING
// Only the fuzz build looks the install root up more than once per process.
void quv_paths_reset();
#endif

} // namespace libc

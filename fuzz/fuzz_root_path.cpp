// Rebasing arbitrary paths under arbitrary install roots, and the drive-path
// conversion. Input: one byte for the buffer size, the root up to a NUL, then
// the path. Buffers are allocated to their exact sizes, so the sanitizer
// catches any write past them.
#include "libc/quv/quv_paths.h"
#include "registry_fixture.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string expected_drive_path(const std::string &src)
{
    // A drive needs all three characters, so "c:\a" becomes "//C/a" while "c:" stays as it is. The
    // casts keep bytes above 127 from reaching isalpha and toupper as negative values.
    bool drive = src.size() >= 3 && std::isalpha(static_cast<unsigned char>(src[0])) &&
                 src[1] == ':' && (src[2] == '/' || src[2] == '\\');
    std::string result =
        drive ? std::string("//") +
                    static_cast<char>(std::toupper(static_cast<unsigned char>(src[0]))) + "/" +
                    src.substr(3)
              : src;
    // Backslashes turn into slashes in paths without a drive too: "a\b" gives "a/b".
    for (char &c : result)
        if (c == '\\')
            c = '/';
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Ranges from 1 to 256, so there is always room for the NUL and buffer_size - 1 cannot wrap.
    size_t buffer_size = data[0] + 1;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t split = rest.find('\0');
    if (split == std::string::npos)
        return 0;
    std::string root = rest.substr(0, split);
    std::string path = rest.substr(split + 1);
    // The path is passed on as a C string, so the model must also end at the first NUL.
    path = path.substr(0, path.find('\0'));

    // Type code 1 marks a string value; the root's bytes follow the newline.
    std::string value = "1\n" + root;
    fuzz::write_value_file(value.data(), value.size());
    // Comes after the write and before any lookup, so that the root comes from this input's file.
    libc::quv_paths_reset();

    std::string expected_root = root;
    // An empty root, or one of 511 bytes or more, counts as none, and the path is then expected
    // under "/".
    bool has_root = !root.empty() && root.size() < 511;
    if (has_root && root.back() != '/')
        expected_root += '/';
    // Leading slashes are dropped before joining: root "/opt" and path "//a/b" give "/opt/a/b".
    size_t first = path.find_first_not_of('/');
    std::string tail = first == std::string::npos ? "" : path.substr(first);
    std::string expected = (has_root ? expected_root : "/") + tail;

    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    char *result = libc::quv_root_path(path.c_str(), buffer.get(), buffer_size);
    // A short buffer must hold the longest prefix that fits: with buffer_size 5, "/opt/a" comes
    // back as "/opt".
    if (result != buffer.get() || expected.compare(0, buffer_size - 1, result) != 0 ||
        std::strlen(result) != std::min(expected.size(), buffer_size - 1))
        std::abort();

    // With a null buffer, only the first 511 characters of the result are expected.
    char *translated = libc::quv_root_path(path.c_str(), nullptr, 0);
    if (expected.compare(0, 511, translated) != 0)
        std::abort();

    std::unique_ptr<char, decltype(&std::free)> allocated(libc::quv_root_path_alloc(path.c_str()),
                                                          &std::free);
    // The allocating form must return null exactly when there is no usable root, and otherwise the
    // whole path uncut.
    if (has_root != (allocated != nullptr) || (allocated && expected != allocated.get()))
        std::abort();

    // In place, in a buffer of exactly strlen + 2 bytes, and into a separate one.
    std::string drive_expected = expected_drive_path(path);
    // Conversion adds at most one character ("c:/x" to "//C/x"), which with the NUL makes two
    // extra bytes.
    std::unique_ptr<char[]> in_place(new char[path.size() + 2]);
    std::memcpy(in_place.get(), path.c_str(), path.size() + 1);
    libc::quv_drive_path(in_place.get(), nullptr);
    std::unique_ptr<char[]> copy(new char[path.size() + 2]);
    std::unique_ptr<char[]> source(new char[path.size() + 1]);
    std::memcpy(source.get(), path.c_str(), path.size() + 1);
    libc::quv_drive_path(source.get(), copy.get());
    if (drive_expected != in_place.get() || drive_expected != copy.get() || path != source.get())
        std::abort();
    return 0;
}

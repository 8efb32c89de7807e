// Reading the install root from arbitrary registry value files: the input is
// the whole file. The narrowing is checked against the raw data getreg gives.
#include "host/getreg.h"
#include "libc/quv/quv_paths.h"
#include "registry_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char VALUE_PATH[] = "\\Registry\\Machine\\SOFTWARE\\Vestorin\\Tarmel\\InstallRoot";

// What the narrowed text must be, from the bytes as stored.
std::string narrowed(const unsigned char *raw, uint32_t count)
{
    bool wide = count % 2 == 0;
    for (uint32_t i = 1; wide && i < count; i += 2)
        wide = raw[i] == 0;
    std::string text;
    for (uint32_t i = 0; i < count; i += wide ? 2 : 1)
        text.push_back(static_cast<char>(raw[i]));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::write_value_file(data, size);

    unsigned char raw[512];
    uint32_t type = 0, count = sizeof raw;
    int raw_result = host::getreg(VALUE_PATH, &type, raw, &count);

    char buf[512];
    long length = libc::quv_read_reg_string(VALUE_PATH, buf, sizeof buf);
    if (raw_result != 0) {
        if (length != -2)
            std::abort();
    } else if (type != 1) {
        if (length != -1)
            std::abort();
    } else {
        std::string expected = narrowed(raw, count);
        if (length != static_cast<long>(expected.size()) ||
            std::memcmp(buf, expected.data(), expected.size()) != 0)
            std::abort();
    }

    libc::quv_paths_reset();
    const char *root = libc::quv_install_root();
    if (root != nullptr) {
        size_t root_length = std::strlen(root);
        if (root_length == 0 || root_length >= 512 || root[root_length - 1] != '/' || length <= 0)
            std::abort();
        // The root is the value's text up to its first NUL, with one "/" added when it lacks one.
        std::string text(buf, static_cast<size_t>(length));
        text = text.substr(0, text.find('\0'));
        if (text.back() != '/')
            text += '/';
        if (text != root)
            std::abort();
    } else if (length > 0 && buf[0] != '\0' && strnlen(buf, static_cast<size_t>(length)) < 511) {
        std::abort();
    }
    return 0;
}
